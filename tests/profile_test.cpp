// The settings file's text layout as the portable profile reads and rewrites
// it: what the system's profile service finds in a file, the same is found here.
#include "win/profile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/recorder.h"

namespace {

// Goes through raw bytes, so the comparisons below see the exact CR LF line ends.
std::string read_text_file(const std::string& path) {
    const std::vector<uint8_t> bytes = read_file_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}

class ProfileTest : public ::testing::Test {
protected:
    TempDir dir;
    // Declared after the folder because its path is built from it. The file itself does not exist
    // until a test or a write makes it.
    IniTextFile profile{dir.file("Sonivera95.ini"), "Sonivera95"};

    // Offers the profile only size bytes of a buffer that is 8 longer and filled with '#', so a
    // write past the end shows in the first spare byte. The returned count must be the text's
    // length without its terminator.
    std::string read(const char* key, const char* fallback = "none", int32_t size = 64) {
        std::vector<char> buffer(size_t(size) + 8, '#');
        const int32_t count = profile.read(key, fallback, buffer.data(), size);
        const std::string text(buffer.data());
        EXPECT_EQ(size_t(count), text.size()) << key;
        EXPECT_EQ(buffer[size_t(size)], '#') << key << ": written past the buffer";
        return text;
    }
};

// The section header differs from the asked name in case and has blanks inside the brackets, yet
// it still matches. PlayRate and Amplification also stand in neighbouring sections, where finding
// them would be wrong.
TEST_F(ProfileTest, FindsKeysOfItsSectionOnly) {
    dir.write("Sonivera95.ini",
              "; comment line\r\n"
              "[Other]\r\nVoices=1\r\nPlayRate=8000\r\n"
              "[ sonivera95 ]\r\n"
              "  voices =  64  \r\n"
              "CfgFileName=\"C:\\with blanks\\a.cfg\"\n"
              "; Amplification=10\r\n"
              "Empty=\r\n"
              "[Later]\r\nAmplification=20\r\n");
    struct Case {
        const char* key;
        const char* expected;
    };
    const Case cases[] = {
        {"Voices", "64"},                            // any case, blanks trimmed, LF or CR LF
        {"VOICES", "64"},
        {"CfgFileName", "C:\\with blanks\\a.cfg"},   // quotes taken off
        {"PlayRate", "none"},                        // only in another section
        {"Amplification", "none"},                   // a comment, then another section
        {"Empty", ""},                               // present but empty: no fallback
    };
    for (const Case& c : cases) EXPECT_EQ(read(c.key), c.expected) << c.key;
}

TEST_F(ProfileTest, MissingFileGivesTheFallback) { EXPECT_EQ(read("Voices", "128"), "128"); }

// The size includes the terminator: 10 leaves room for 9 characters, and 1 for none. A fallback
// that is too long is cut in the same way as a value from the file.
TEST_F(ProfileTest, LongValuesAreCutToTheBuffer) {
    dir.write("Sonivera95.ini", "[Sonivera95]\r\nCfgFileName=" + std::string(100, 'x') + "\r\n");
    EXPECT_EQ(read("CfgFileName", "", 10), std::string(9, 'x'));
    EXPECT_EQ(read("Missing", std::string(50, 'y').c_str(), 10), std::string(9, 'y'));
    EXPECT_EQ(read("CfgFileName", "", 1), "");
}

// Keys found in the section keep their line, whatever order the pairs come in, but take the
// spelling of the pair: "Voices=64" becomes "voices=32". Stereo is new and goes after the
// section's last key, ahead of the blank line that parts it from the next section.
TEST_F(ProfileTest, WriteReplacesInPlaceAndKeepsTheRest) {
    dir.write("Sonivera95.ini",
              "[Other]\r\nVoices=1\r\n"
              "[Sonivera95]\r\n; kept\r\nVoices=64\r\nPlayRate=8000\r\n\r\n"
              "[Later]\r\nX=2\r\n");
    std::string error;
    ASSERT_TRUE(profile.write({{"PlayRate", "44100"}, {"Stereo", "0"}, {"voices", "32"}}, error)) << error;
    EXPECT_EQ(read_text_file(profile.path()),
              "[Other]\r\nVoices=1\r\n"
              "[Sonivera95]\r\n; kept\r\nvoices=32\r\nPlayRate=44100\r\nStereo=0\r\n\r\n"
              "[Later]\r\nX=2\r\n");
    // The new text is built under this name, which must not be left behind after a successful
    // write.
    EXPECT_FALSE(std::filesystem::exists(profile.path() + ".new"));
}

// Starts with no file at all. A pair with an empty value is still written as a line of its own.
TEST_F(ProfileTest, WriteCreatesTheFileAndTheSection) {
    std::string error;
    ASSERT_TRUE(profile.write({{"CfgFileName", "a b.cfg"}, {"DefaultInst", ""}}, error)) << error;
    EXPECT_EQ(read_text_file(profile.path()), "[Sonivera95]\r\nCfgFileName=a b.cfg\r\nDefaultInst=\r\n");
    EXPECT_EQ(read("CfgFileName"), "a b.cfg");
}

TEST_F(ProfileTest, FailedWriteLeavesTheOldFileWhole) {
    const std::string old_text = "[Sonivera95]\r\nVoices=64\r\nPlayRate=8000\r\n";
    dir.write("Sonivera95.ini", old_text);
    // The new file cannot be made where a folder of its name stands.
    std::filesystem::create_directory(profile.path() + ".new");
    std::string error;
    EXPECT_FALSE(profile.write({{"Voices", "32"}}, error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(read_text_file(profile.path()), old_text);
}

// A write creates a missing file but not a missing folder; it returns false and fills in the error
// text.
TEST_F(ProfileTest, WriteIntoAMissingFolderFails) {
    IniTextFile nowhere{dir.file("missing/Sonivera95.ini"), "Sonivera95"};
    std::string error;
    EXPECT_FALSE(nowhere.write({{"Voices", "32"}}, error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
