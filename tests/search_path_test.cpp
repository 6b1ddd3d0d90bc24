#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/settings.h"
#include "input/search_path.h"
#include "support/recorder.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
// The separator open_on_path puts between a directory and the name; expected names are built with
// it because they are compared as exact text.
const std::string SEP = "\\";
#else
const std::string SEP = "/";
#endif

// A name that does not open in the working directory.
const std::string PROBE = "sonivera-search-probe.bin";

class SearchPath : public ::testing::Test {
protected:
    // The list of directories outlives a test object, so it is emptied on both sides: nothing left
    // by earlier code gets in, and nothing added here gets out.
    void SetUp() override { clear_search_path(); }
    void TearDown() override { clear_search_path(); }

    // The names open_on_path tried, from its trace messages.
    std::vector<std::string> tried() const {
        std::vector<std::string> names;
        const std::string prefix = "Trying to open ";
        // rfind with position 0 can match just at the start, so this is a "begins with" test; the
        // rest of the text is the name that was tried, in order of trying.
        for (const RecordedMessage& m : scope.recorder.messages)
            if (m.text.rfind(prefix, 0) == 0) {
                EXPECT_EQ(m.kind, MSG_INFO);
                EXPECT_EQ(m.level, LEVEL_DEBUG);
                names.push_back(m.text.substr(prefix.size()));
            }
        return names;
    }

    // Collects error texts in order and checks on the way that each was sent at the normal level.
    std::vector<std::string> errors() const {
        std::vector<std::string> found;
        for (const RecordedMessage& m : scope.recorder.messages)
            if (m.kind == MSG_ERROR) {
                EXPECT_EQ(m.level, LEVEL_NORMAL);
                found.push_back(m.text);
            }
        return found;
    }

    // A directory inside the test's directory holding PROBE with one byte.
    std::string directory_with_probe(const std::string& name, char content) const {
        // The path comes back without a trailing separator. The single byte differs between
        // directories, so reading it tells which copy was opened.
        const std::string path = dir.file(name);
        std::filesystem::create_directory(path);
        dir.write(name + "/" + PROBE, std::string(1, content));
        return path;
    }

    // The first byte of what `stream` holds; closes it.
    static int first_byte(FILE* stream) {
        // The byte has to be read before the stream is closed; an empty file would give EOF, which
        // equals none of the expected letters.
        const int c = std::fgetc(stream);
        close_input(stream);
        return c;
    }

    RecordingScope scope;
    TempDir dir;
};

TEST_F(SearchPath, NamelessFileTriesNothing) {
    // The cast gives both elements the type const char*, without which the braced list has no
    // common type to deduce.
    for (const char* name : {"", static_cast<const char*>(nullptr)}) {
        scope.recorder.messages.clear();
        EXPECT_EQ(open_on_path(name, OPEN_REPORT_ALL), nullptr);
        EXPECT_EQ(errors(), std::vector<std::string>{"Attempted to open nameless file."});
        EXPECT_TRUE(tried().empty());
    }
}

TEST_F(SearchPath, NameThatOpensUnchangedIsNotSearched) {
    // The directory is on the path, yet the list of tried names holds just the direct one: the
    // search begins after the plain name has failed.
    add_search_directory(directory_with_probe("a", 'a').c_str());
    dir.write("direct.bin", std::string("d"));
    const std::string direct = dir.file("direct.bin");
    FILE* stream = open_on_path(direct.c_str(), OPEN_REPORT_ALL);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(first_byte(stream), 'd');
    EXPECT_EQ(tried(), std::vector<std::string>{direct});
    EXPECT_EQ(std::string(last_opened_name), direct);
}

TEST_F(SearchPath, DirectoryAddedLastIsSearchedFirst) {
    const std::string a = directory_with_probe("a", 'a');
    const std::string b = directory_with_probe("b", 'b');
    add_search_directory(a.c_str());
    add_search_directory(b.c_str());
    FILE* stream = open_on_path(PROBE.c_str(), OPEN_REPORT_ALL);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(first_byte(stream), 'b');
    EXPECT_EQ(tried(), (std::vector<std::string>{PROBE, b + SEP + PROBE}));
    EXPECT_EQ(std::string(last_opened_name), b + SEP + PROBE);

    // With b's copy gone the same search goes on to a, the directory added earlier. A file missing
    // on the way is no error at this level, so the error list stays empty.
    std::filesystem::remove(b + SEP + PROBE);
    scope.recorder.messages.clear();
    stream = open_on_path(PROBE.c_str(), OPEN_REPORT_ERRORS);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(first_byte(stream), 'a');
    EXPECT_EQ(tried(), (std::vector<std::string>{PROBE, b + SEP + PROBE, a + SEP + PROBE}));
    EXPECT_TRUE(errors().empty());
}

TEST_F(SearchPath, DirectoryTextIsCopied) {
    const std::string a = directory_with_probe("a", 'a');
    std::string text = a;
    add_search_directory(text.c_str());
    // Overwrites the caller's text in place at the same length. Had the path kept the pointer, it
    // would now look in a directory named "zzz..." and find nothing.
    text.assign(text.size(), 'z');
    FILE* stream = open_on_path(PROBE.c_str(), OPEN_SILENT);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(first_byte(stream), 'a');
}

TEST_F(SearchPath, SeparatorsAreNotDoubledAndEmptyDirectoryRetriesTheName) {
    // Expected in reverse order of adding, so the empty directory comes last; joined without a
    // separator it gives the bare name, which is therefore tried twice.
    add_search_directory("");
    add_search_directory(("nowhere" + SEP).c_str());
    add_search_directory("elsewhere");
#ifdef _WIN32
    add_search_directory("slashed/");
#else
    add_search_directory("back\\");
#endif
    EXPECT_EQ(open_on_path(PROBE.c_str(), OPEN_REPORT_ERRORS), nullptr);
    std::vector<std::string> expected = {PROBE};
#ifdef _WIN32
    expected.push_back("slashed/" + PROBE);  // '/' also ends a directory here
#else
    expected.push_back("back\\/" + PROBE);  // a backslash is an ordinary character here
#endif
    expected.push_back("elsewhere" + SEP + PROBE);
    expected.push_back("nowhere" + SEP + PROBE);
    expected.push_back(PROBE);
    EXPECT_EQ(tried(), expected);
}

TEST_F(SearchPath, NameBeginningWithSeparatorIsTriedOnceUnchanged) {
    // This directory does hold the probe, so a search that joined it with the rooted name would
    // add a second attempt to the list.
    add_search_directory(directory_with_probe("a", 'a').c_str());
    std::vector<std::string> rooted = {SEP + PROBE};
#ifdef _WIN32
    rooted.push_back("/" + PROBE);
#endif
    for (const std::string& name : rooted) {
        scope.recorder.messages.clear();
        EXPECT_EQ(open_on_path(name.c_str(), OPEN_REPORT_ERRORS), nullptr);
        EXPECT_EQ(tried(), std::vector<std::string>{name});
    }
}

TEST_F(SearchPath, MissingEverywhereReportsAsTheLevelAsks) {
    add_search_directory(dir.path().c_str());
    struct Level {
        int32_t level;
        bool reported;
    };
    // Level 7 lies beyond the named levels and reports like OPEN_REPORT_ALL.
    for (const Level& c : {Level{OPEN_SILENT, false}, Level{OPEN_REPORT_ERRORS, false},
                           Level{OPEN_REPORT_ALL, true}, Level{7, true}}) {
        SCOPED_TRACE(c.level);
        scope.recorder.messages.clear();
        // Filled beforehand to show that a failed search empties the name and does not merely
        // leave it alone.
        std::strcpy(last_opened_name, "stale");
        EXPECT_EQ(open_on_path(PROBE.c_str(), c.level), nullptr);
        EXPECT_STREQ(last_opened_name, "");
        EXPECT_EQ(tried().size(), 2u);
        // The one error carries the name as it was asked for, not the last candidate with its
        // directory.
        const std::vector<std::string> expected =
            c.reported ? std::vector<std::string>{PROBE + ": " + std::strerror(ENOENT)} : std::vector<std::string>{};
        EXPECT_EQ(errors(), expected);
    }
}

TEST_F(SearchPath, OverlongCandidateIsLeftOutNotCut) {
    // Joined, this makes 1000 + 1 + 30 = 1031 characters. Added last, it would be tried first; its
    // candidate is dropped and the search still goes on to the next directory.
    const std::string long_directory(1000, 'd');
    const std::string name(30, 'n');
    add_search_directory(dir.path().c_str());
    add_search_directory(long_directory.c_str());
    EXPECT_EQ(open_on_path(name.c_str(), OPEN_REPORT_ERRORS), nullptr);
    EXPECT_EQ(tried(), (std::vector<std::string>{name, dir.path() + SEP + name}));

    // A name longer than the buffer is cut to what the buffer holds.
    scope.recorder.messages.clear();
    // At the silent level a failure does not end the search, so a single attempt means neither
    // directory's candidate was tried.
    const std::string huge(5000, 'h');
    EXPECT_EQ(open_on_path(huge.c_str(), OPEN_SILENT), nullptr);
    EXPECT_STREQ(last_opened_name, "");
    EXPECT_EQ(tried().size(), 1u);
}

#ifndef _WIN32
// A regular file used as a directory fails with "not a directory", which is not
// a missing file. (Permissions would not do: the tests may run as root.)
TEST_F(SearchPath, OtherFailureStopsTheSearchUnlessSilent) {
    const std::string a = directory_with_probe("a", 'a');
    dir.write("plain", std::string("x"));
    const std::string plain = dir.file("plain");
    // The plain file is added last and so is met first; a, which holds the probe, is reached only
    // if the search survives the failure.
    add_search_directory(a.c_str());
    add_search_directory(plain.c_str());
    const std::string blocked = plain + SEP + PROBE;
    const std::string expected_error = blocked + ": " + std::strerror(ENOTDIR);

    for (int32_t level : {OPEN_REPORT_ERRORS, OPEN_REPORT_ALL}) {
        scope.recorder.messages.clear();
        EXPECT_EQ(open_on_path(PROBE.c_str(), level), nullptr);
        EXPECT_EQ(tried(), (std::vector<std::string>{PROBE, blocked}));
        EXPECT_EQ(errors(), std::vector<std::string>{expected_error});
    }

    // The silent level passes over the same failure and finds the copy in a.
    scope.recorder.messages.clear();
    FILE* stream = open_on_path(PROBE.c_str(), OPEN_SILENT);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(first_byte(stream), 'a');
    EXPECT_TRUE(errors().empty());

    // The same failure on the name itself ends it before the search.
    scope.recorder.messages.clear();
    EXPECT_EQ(open_on_path(blocked.c_str(), OPEN_REPORT_ERRORS), nullptr);
    EXPECT_EQ(tried(), std::vector<std::string>{blocked});
    EXPECT_EQ(errors(), std::vector<std::string>{expected_error});
}
#endif

// ---- skip_input ------------------------------------------------------------

TEST_F(SearchPath, SkipPastTheEndReportsEveryShortPiece) {
    dir.write("short.bin", std::string(100, 's'));
    const std::string path = dir.file("short.bin");
    FILE* stream = open_on_path(path.c_str(), OPEN_REPORT_ALL);
    ASSERT_NE(stream, nullptr);
    scope.recorder.messages.clear();
    // The three errors fit pieces of 1024 bytes: 3000 is 1024 + 1024 + 952, the first piece finds
    // 100 bytes and the other two find none. Running out of data does not end the loop early.
    skip_input(stream, 3000);
    const std::vector<std::string> found = errors();
    ASSERT_EQ(found.size(), 3u);
    for (const std::string& text : found) EXPECT_EQ(text.rfind(path + ": skip: ", 0), 0u) << text;
    EXPECT_EQ(std::fgetc(stream), EOF);
    close_input(stream);
}

TEST_F(SearchPath, SkipConsumesExactlyTheCount) {
    std::string data;
    for (int i = 0; i < 4000; ++i) data.push_back(static_cast<char>('A' + i % 26));
    dir.write("long.bin", data);
    FILE* stream = open_on_path(dir.file("long.bin").c_str(), OPEN_REPORT_ALL);
    ASSERT_NE(stream, nullptr);
    // Counts of nothing, one byte, and one below, at and above 1024, taken one after another on
    // the same stream.
    for (uint32_t count : {0u, 1u, 1023u, 1024u, 1025u}) {
        const long before = std::ftell(stream);
        skip_input(stream, count);
        EXPECT_EQ(std::ftell(stream), before + static_cast<long>(count));
    }
    // The counts add up to 3073, inside the 4000 bytes; 3073 % 26 is 5, so the next byte is 'F'.
    EXPECT_EQ(std::fgetc(stream), data[1 + 1023 + 1024 + 1025]);
    close_input(stream);
    EXPECT_TRUE(errors().empty());
}

#ifndef _WIN32
TEST_F(SearchPath, SkipWorksWhereSeekingCannot) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::string data;
    for (int i = 0; i < 2000; ++i) data.push_back(static_cast<char>(i % 251));
    // Nothing reads yet, so the pipe itself has to hold all 2000 bytes or this write would block.
    ASSERT_EQ(write(ends[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    // With the write end closed, a reader that runs past the data meets the end of the stream
    // instead of waiting.
    close(ends[1]);
    FILE* stream = fdopen(ends[0], "rb");
    ASSERT_NE(stream, nullptr);
    skip_input(stream, 1500);
    // 1500 % 251 is 245, which is negative where char is signed, while fgetc returns 0 to 255;
    // hence the cast.
    EXPECT_EQ(std::fgetc(stream), static_cast<unsigned char>(data[1500]));
    std::fclose(stream);
    EXPECT_TRUE(errors().empty());
}
#endif

// ---- alloc_or_exit ---------------------------------------------------------

size_t requested = 0;
// Handed out for requests of whatever size, so a test can ask for a gigabyte without reserving it.
// Only 16 bytes are real: the result may be compared but not filled.
alignas(16) unsigned char fake_block[16];
void* fake_allocator(size_t size) {
    requested = size;
    return fake_block;
}
void* failing_allocator(size_t) { return nullptr; }

// Puts in an allocator for the life of the object.
class AllocatorScope {
public:
    // set_block_allocator returns the allocator it replaces, which the destructor puts back;
    // scopes may nest if they end in reverse order.
    explicit AllocatorScope(BlockAllocator allocator) : saved_(set_block_allocator(allocator)) {}
    ~AllocatorScope() { set_block_allocator(saved_); }
    // A copy would put the saved allocator back a second time, possibly after another had been
    // installed.
    AllocatorScope(const AllocatorScope&) = delete;
    AllocatorScope& operator=(const AllocatorScope&) = delete;

private:
    BlockAllocator saved_;
};

TEST(AllocOrExit, RequestOfExactlyTheLimitIsMade) {
    AllocatorScope fake(fake_allocator);
    // Reset first, so the size seen below must come from this call. The limit is 1024 * 1024 *
    // 1024 bytes and is itself allowed.
    requested = 0;
    EXPECT_EQ(alloc_or_exit(ALLOCATION_LIMIT), fake_block);
    EXPECT_EQ(requested, 1073741824u);
}

TEST(AllocOrExit, ZeroBytesIsNoFailure) {
    AllocatorScope fake(fake_allocator);
    EXPECT_EQ(alloc_or_exit(0), fake_block);
}

TEST(AllocOrExit, ReturnsUsableMemory) {
    // Runs on the allocator in force by default, whose blocks are given back with free.
    auto* block = static_cast<unsigned char*>(alloc_or_exit(4096));
    ASSERT_NE(block, nullptr);
    std::memset(block, 0x5A, 4096);
    EXPECT_EQ(block[4095], 0x5A);
    std::free(block);
}

// The fatal path, seen from outside: messages and shutdown steps go to stderr.
int32_t stderr_message(int32_t kind, int32_t, const char* format, ...) {
    char text[MESSAGE_MAX];
    va_list args;
    va_start(args, format);
    format_message(text, sizeof text, format, args);
    va_end(args);
    // The kind is printed in brackets so that the patterns below can check it as well as the text.
    std::fprintf(stderr, "[%d] %s\n", kind, text);
    return 0;
}
void note_interface_close() { std::fprintf(stderr, "interface closed\n"); }
void note_output_purge() { std::fprintf(stderr, "output purged\n"); }
void note_output_close() { std::fprintf(stderr, "output closed\n"); }

// Filled by position, so the entries must follow the field order; just the close and message
// functions are given.
ControlInterface stderr_interface = {
    "stderr", 'e', 0, 0, 0, nullptr, nullptr, note_interface_close, nullptr, stderr_message,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr,
};
OutputMode noting_output = {
    22050, 6, -1, {0, 0, 0, 0, 0}, "noting", 'n', nullptr,
    nullptr, note_output_close, nullptr, nullptr, note_output_purge,
};

// Meant for the child process of a death test: it replaces the global interface, output and
// allocator and restores none of them, because the process ends in alloc_or_exit.
void allocate_with_noting_outlets(uint32_t size, BlockAllocator allocator) {
    current_interface = &stderr_interface;
    current_output = &noting_output;
    set_block_allocator(allocator);
    alloc_or_exit(size);
}

TEST(AllocOrExitDeathTest, OneByteOverTheLimitEndsTheProgram) {
    // The allocator here would succeed, so the size check alone ends the program. The pattern also
    // fixes the order of shutdown: interface closed, output purged, output closed, exit code 10.
    EXPECT_EXIT(allocate_with_noting_outlets(ALLOCATION_LIMIT + 1, fake_allocator), ::testing::ExitedWithCode(10),
                "\\[3\\] Strange, I feel like allocating 1073741825 bytes\\. This must be a bug\\.\n"
                "interface closed\noutput purged\noutput closed\n");
}

TEST(AllocOrExitDeathTest, FailedAllocationEndsTheProgram) {
    EXPECT_EXIT(allocate_with_noting_outlets(100, failing_allocator), ::testing::ExitedWithCode(10),
                "\\[3\\] Sorry\\. Couldn't malloc 100 bytes\\.\n"
                "interface closed\noutput purged\noutput closed\n");
}

TEST(AllocOrExitDeathTest, LargestRequestIsReportedWithoutWrapping) {
    // The largest 32-bit count: printed as signed it would read -1, and with anything added to it
    // it would wrap to a small, allowed size.
    EXPECT_EXIT(allocate_with_noting_outlets(4294967295u, fake_allocator), ::testing::ExitedWithCode(10),
                "allocating 4294967295 bytes");
}

}  // namespace
