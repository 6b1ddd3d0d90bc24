#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/sha256.h"

namespace {

struct DigestCase {
    std::string input;
    size_t repeat;
    const char* digest;
};

std::vector<uint8_t> repeated(const std::string& text, size_t times) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < times; ++i) bytes.insert(bytes.end(), text.begin(), text.end());
    return bytes;
}

// The standard's test vectors: the padding fits the last block, needs a block
// of its own, and many blocks come before it.
TEST(Sha256Test, GivesTheStandardDigests) {
    const DigestCase cases[] = {
        {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"a", 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const DigestCase& c : cases)
        EXPECT_EQ(sha256_hex(repeated(c.input, c.repeat)), c.digest) << c.input.substr(0, 10) << " x " << c.repeat;
}

}  // namespace
