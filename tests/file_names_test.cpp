// File names are UTF-8 inside the program and reach the system whole: a name
// beyond the ANSI code page is created, found, opened along the search path,
// written as an output file and removed.
#include "input/file_names.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "input/search_path.h"
#include "output/file_output.h"
#include "support/recorder.h"

namespace {

// Greek, Japanese, a letter with a diacritic and one beyond the first 65536.
const char* const NAMES[] = {"\xCE\xA9mega_\xE6\x97\xA5\xE6\x9C\xAC.mid", "caf\xC3\xA9.mid", "\xF0\x9F\x8E\xB5.mid"};

}  // namespace

TEST(FileNames, EveryNameIsCreatedReadAndRemovedWhole) {
    TempDir dir;
    for (const char* name : NAMES) {
        const std::string path = dir.file(name);
        FILE* out = open_named_file(path.c_str(), "wb");
        ASSERT_NE(out, nullptr) << name;
        std::fputs(name, out);
        std::fclose(out);
        // The system holds it under exactly that name.
        bool listed = false;
        for (const auto& entry : std::filesystem::directory_iterator(path_of_name(dir.path())))
            listed = listed || name_of_path(entry.path().filename()) == name;
        EXPECT_TRUE(listed) << name;
        EXPECT_EQ(read_file_bytes(path).size(), std::string(name).size()) << name;
        EXPECT_EQ(remove_named_file(path.c_str()), 0) << name;
        EXPECT_FALSE(std::filesystem::exists(path_of_name(path))) << name;
    }
}

TEST(FileNames, TheSearchPathOpensThem) {
    RecordingScope scope;
    TempDir dir;
    for (const char* name : NAMES) {
        dir.write(name, std::string("MThd"));
        FILE* in = open_on_path(dir.file(name).c_str(), OPEN_REPORT_ALL);
        ASSERT_NE(in, nullptr) << name;
        close_input(in);
    }
}

TEST(FileNames, AnOutputFileTakesItsName) {
    RecordingScope scope;
    TempDir dir;
    const OutputMode saved = wav_output_mode;
    for (const char* name : NAMES) {
        const std::string path = dir.file(std::string(name) + ".wav");
        wav_output_mode.file_name = path.c_str();
        ASSERT_EQ(wav_output_mode.open(), 0) << name;
        wav_output_mode.close();
        EXPECT_EQ(read_file_bytes(path).size(), 44u) << name;
        EXPECT_TRUE(scope.recorder.messages.empty()) << scope.recorder.messages[0].text;
    }
    wav_output_mode = saved;
}

#ifdef _WIN32
TEST(FileNames, WideFormIsTheSameText) {
    EXPECT_EQ(wide_of_name(NAMES[0]), std::wstring(L"\u03A9mega_\u65E5\u672C.mid"));
    EXPECT_EQ(name_of_wide(wide_of_name(NAMES[2])), NAMES[2]);
    EXPECT_EQ(wide_of_name(NAMES[2]).size(), 6u);  // a surrogate pair and ".mid"
}
#endif
