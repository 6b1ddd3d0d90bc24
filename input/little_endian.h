// Little-endian fields of file data, read byte by byte so that the result does
// not depend on the machine's own order or on the field's alignment.
//
// Threads: pure functions, any thread.
#pragma once

#include <cstdint>

inline uint16_t le16_at(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }

inline uint32_t le32_at(const uint8_t* bytes) {
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

// A two's-complement 32-bit field.
inline int32_t le32_signed_at(const uint8_t* bytes) { return static_cast<int32_t>(le32_at(bytes)); }
