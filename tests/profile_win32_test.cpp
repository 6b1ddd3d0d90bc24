// The system's profile service and the portable profile read the settings
// file alike, and a rewrite through the service keeps the file whole or leaves
// it as it was. Windows only.
#ifdef _WIN32
#include "win/profile_win32.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/recorder.h"

namespace {

// The lines mix CRLF and bare LF endings, blanks inside the section brackets and around key and
// value, a quoted value and an empty one. Voices stands in [Other] too and Amplification only in
// [Later], so a reader that overlooks a section's bounds gives a different text.
const char* const LAYOUT =
    "; comment line\r\n"
    "[Other]\r\nVoices=1\r\n"
    "[ sonivera95 ]\r\n"
    "  voices =  64  \r\n"
    "CfgFileName=\"C:\\with blanks\\a.cfg\"\n"
    "Empty=\r\n"
    "Long=0123456789abcdef\r\n"
    "[Later]\r\nAmplification=20\r\n";

// Reads one key and checks that the returned count is the length of the text before its
// terminator. The default "none" lets a missing key be told from one with an empty value.
std::string read_with(ProfileFile& profile, const char* key, int32_t size) {
    std::vector<char> buffer(size_t(size) + 1, '#');
    const int32_t count = profile.read(key, "none", buffer.data(), size);
    const std::string text(buffer.data());
    EXPECT_EQ(size_t(count), text.size()) << key;
    return text;
}

TEST(PrivateProfile, ReadsTheLayoutAsThePortableProfileDoes) {
    TempDir dir;
    dir.write("Sonivera95.ini", std::string(LAYOUT));
    PrivateProfileFile service{dir.file("Sonivera95.ini"), "Sonivera95"};
    IniTextFile portable{dir.file("Sonivera95.ini"), "Sonivera95"};
    // The file spells the key "voices", so the first two keys test matching without regard to
    // case. At size 8 the 16 characters of Long cannot fit, which compares how the two readers cut
    // a value.
    for (const char* key : {"Voices", "VOICES", "CfgFileName", "Empty", "Long", "Amplification", "Missing"})
        for (int32_t size : {64, 8, 1}) EXPECT_EQ(read_with(service, key, size), read_with(portable, key, size)) << key;
}

TEST(PrivateProfile, RewriteKeepsTheOtherKeysAndReadsBackAlike) {
    TempDir dir;
    dir.write("Sonivera95.ini", std::string(LAYOUT));
    PrivateProfileFile service{dir.file("Sonivera95.ini"), "Sonivera95"};
    std::string error;
    ASSERT_TRUE(service.write({{"Voices", "32"}, {"PlayRate", "44100"}, {"DefaultInst", ""}}, error)) << error;
    EXPECT_FALSE(std::filesystem::exists(dir.file("Sonivera95.ini.new")));
    IniTextFile portable{dir.file("Sonivera95.ini"), "Sonivera95"};
    const std::vector<std::pair<const char*, const char*>> expected = {
        {"Voices", "32"}, {"PlayRate", "44100"}, {"DefaultInst", ""}, {"Long", "0123456789abcdef"},
        {"CfgFileName", "C:\\with blanks\\a.cfg"}};
    // Long and CfgFileName were not passed to write, so they show that untouched keys survive.
    // DefaultInst must come back empty, not as "none".
    for (const auto& [key, value] : expected) {
        EXPECT_EQ(read_with(portable, key, 64), value) << key;
        EXPECT_EQ(read_with(service, key, 64), value) << key;
    }
    IniTextFile other{dir.file("Sonivera95.ini"), "Other"};
    EXPECT_EQ(read_with(other, "Voices", 64), "1");
}

TEST(PrivateProfile, CreatesAMissingFile) {
    TempDir dir;
    PrivateProfileFile service{dir.file("Sonivera95.ini"), "Sonivera95"};
    std::string error;
    ASSERT_TRUE(service.write({{"CfgFileName", "sonivera.cfg"}, {"Voices", "128"}}, error)) << error;
    IniTextFile portable{dir.file("Sonivera95.ini"), "Sonivera95"};
    EXPECT_EQ(read_with(portable, "CfgFileName", 64), "sonivera.cfg");
    EXPECT_EQ(read_with(portable, "Voices", 64), "128");
}

TEST(PrivateProfile, FailedRewriteLeavesTheOldFile) {
    TempDir dir;
    dir.write("Sonivera95.ini", std::string(LAYOUT));
    // A directory that already has the new file's name keeps write from creating that file, which
    // forces the failure.
    std::filesystem::create_directory(dir.file("Sonivera95.ini.new"));
    PrivateProfileFile service{dir.file("Sonivera95.ini"), "Sonivera95"};
    std::string error;
    EXPECT_FALSE(service.write({{"Voices", "32"}}, error));
    EXPECT_FALSE(error.empty());
    const std::vector<uint8_t> bytes = read_file_bytes(dir.file("Sonivera95.ini"));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), LAYOUT);
}

}  // namespace
#endif
