// SHA-256 digests, for the golden renders: a render is known by the digest of
// its bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The digest of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(const std::vector<uint8_t>& bytes);
