// libFuzzer target: the input bytes are one settings file, read key by key
// through the portable profile with buffers of several sizes, rewritten with
// new and existing keys, and read again: the rewrite must keep what it wrote.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "win/profile.h"

namespace {

const std::string& settings_path() {
    static const std::string path =
        fuzz_support::make_private_input_path("sonivera_profile_fuzz", "Sonivera95.ini");
    return path;
}

const char* const KEYS[] = {"CfgFileName", "PlayRate", "Voices", "DefaultInst", "x"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    if (!fuzz_support::write_input_file(settings_path(), data, size)) return 0;
    fuzz_support::remove_at_exit(settings_path() + ".new");
    IniTextFile profile(settings_path(), "Sonivera95");
    for (const char* key : KEYS)
        for (int32_t buffer_size : {1, 2, 8, 64}) {
            std::vector<char> buffer(size_t(buffer_size) + 1, '#');
            const int32_t count = profile.read(key, "fallback", buffer.data(), buffer_size);
            if (count < 0 || count > buffer_size - 1 || buffer[size_t(buffer_size)] != '#' ||
                std::strlen(buffer.data()) != size_t(count))
                std::abort();
        }
    const std::vector<ProfileEntry> entries = {{"Voices", "32"}, {"NewKey", "new value"}, {"CfgFileName", ""}};
    std::string error;
    if (!profile.write(entries, error)) return 0;
    for (const ProfileEntry& entry : entries) {
        char text[64];
        profile.read(entry.key.c_str(), "missing", text, sizeof text);
        if (entry.value != text) std::abort();
    }
    return 0;
}
