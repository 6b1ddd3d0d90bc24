// The temporary folders every file test builds on: they must lie where the
// test run says (a Wine run maps its folder to a drive letter), keep bytes
// exactly as written on every platform, and vanish afterwards.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/recorder.h"

namespace fs = std::filesystem;

TEST(TestTempDir, LiesInTheFolderTheRunNames) {
    const char* base = std::getenv("SONIVERA_TEST_TMP");
    const fs::path root = base ? fs::path(base) : fs::temp_directory_path();
    TempDir dir;
    dir.write("probe.txt", std::string("x"));
    // Found by listing the folder rather than by comparing path spellings,
    // which differ between a drive-letter path and what the runtime reports.
    const fs::path name = fs::path(dir.path()).filename();
    bool found = false;
    for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
        found = found || (entry.path().filename() == name && fs::exists(entry.path() / "probe.txt"));
    }
    EXPECT_TRUE(found) << dir.path() << " is not in " << root.string();
}

TEST(TestTempDir, KeepsBinaryBytesUnchanged) {
    // CR LF, a lone LF, Ctrl-Z and NUL are what a text-mode stream would alter.
    const std::vector<uint8_t> bytes = {'M', 'T', 0x0D, 0x0A, 0x0A, 0x1A, 0x00, 0xFF, 0x0D};
    TempDir dir;
    dir.write("data.bin", bytes);
    EXPECT_EQ(read_file_bytes(dir.file("data.bin")), bytes);
    EXPECT_EQ(fs::file_size(dir.file("data.bin")), bytes.size());

    dir.write("text.cfg", std::string("bank 0\r\n\n0 a.pat\n"));
    EXPECT_EQ(fs::file_size(dir.file("text.cfg")), 17u);
}

TEST(TestTempDir, EachIsFreshAndRemovedWithItsFiles) {
    std::string first_path;
    {
        TempDir first;
        TempDir second;
        first_path = first.path();
        EXPECT_NE(first.path(), second.path());
        EXPECT_TRUE(fs::is_empty(first.path()));
        first.write("a.mid", std::vector<uint8_t>{1, 2, 3});
        fs::create_directory(first.file("nested"));
        first.write("nested/b.pat", std::string("x"));
    }
    EXPECT_FALSE(fs::exists(first_path));
}
