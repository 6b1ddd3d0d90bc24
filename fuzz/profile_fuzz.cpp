// libFuzzer target: the input bytes are one settings file, read from memory as
// the portable profile reads its file: key by key with buffers of several
// sizes, rewritten with new and existing keys, and read again from the text the
// rewrite gives: the rewrite must keep what it wrote.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "win/profile.h"

namespace {

const char* const SECTION = "Sonivera95";
const char* const KEYS[] = {"CfgFileName", "PlayRate", "Voices", "DefaultInst", "x"};

std::vector<std::string> lines_of(const uint8_t* data, size_t size) {
    FILE* stream = fuzz_support::stream_of(data, size);
    if (!stream) return {};
    std::vector<std::string> lines = read_profile_lines(stream);
    std::fclose(stream);
    return lines;
}

void check_reads(const std::vector<std::string>& lines) {
    for (const char* key : KEYS)
        for (int32_t buffer_size : {1, 2, 8, 64}) {
            std::vector<char> buffer(size_t(buffer_size) + 1, '#');
            const int32_t count = profile_value(lines, SECTION, key, "fallback", buffer.data(), buffer_size);
            if (count < 0 || count > buffer_size - 1 || buffer[size_t(buffer_size)] != '#' ||
                std::strlen(buffer.data()) != size_t(count))
                std::abort();
        }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    std::vector<std::string> lines = lines_of(data, size);
    check_reads(lines);
    const std::vector<ProfileEntry> entries = {{"Voices", "32"}, {"NewKey", "new value"}, {"CfgFileName", ""}};
    set_profile_entries(lines, SECTION, entries);
    const std::string text = profile_text(lines);
    const std::vector<std::string> reread = lines_of(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    for (const ProfileEntry& entry : entries) {
        char value[64];
        profile_value(reread, SECTION, entry.key.c_str(), "missing", value, sizeof value);
        if (entry.value != value) std::abort();
    }
    return 0;
}
