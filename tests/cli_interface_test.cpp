// The program's control interfaces: message filtering, the status line, stop
// requests, the per-song time limit, and the keys of the terminal interface.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "interfaces/stderr_interface.h"
#include "interfaces/terminal.h"
#include "interfaces/terminal_interface.h"
#include "support/recorder.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

#ifndef _WIN32
// Sends standard error into a file while alive; `text` returns what arrived.
class StderrCapture {
public:
    // Works on descriptor 2 itself, so it also catches output that does not pass through the
    // stderr stream. The flush sends earlier text to its old place first. Closing f is fine
    // because descriptor 2 is by then a second handle on the same file.
    explicit StderrCapture(const std::string& path) : path_(path) {
        std::fflush(stderr);
        saved_ = dup(2);
        FILE* f = std::fopen(path.c_str(), "wb");
        dup2(fileno(f), 2);
        std::fclose(f);
    }
    ~StderrCapture() { restore(); }
    // Ends the capture, since the file is complete only after the flush in restore. Anything
    // printed after this call goes to the real standard error again.
    std::string text() {
        restore();
        std::vector<uint8_t> bytes = read_file_bytes(path_);
        return std::string(bytes.begin(), bytes.end());
    }

private:
    // Runs at most once: saved_ is -1 afterwards, so the destructor does nothing after text. The
    // flush must come before dup2, or buffered text would land on the real standard error and be
    // missing from the file.
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    std::string path_;
    int saved_ = -1;
};

// Installs the stderr interface for one test and puts the previous one back.
class StderrInterfaceTest : public ::testing::Test {
protected:
    // current_interface is a global, so a test that left its own in place would change the ones
    // that run after it.
    void SetUp() override { saved_ = current_interface; }
    // The status line is cleared while the test's interface is still installed, so that no
    // remembered line is carried into the next test.
    void TearDown() override {
        clear_status_line();
        current_interface = saved_;
    }
    TempDir dir;
    // Fixes the rate at 44100, which the progress tests use to turn seconds into sample counts.
    RecordingScope scope{44100};
    ControlInterface* saved_ = nullptr;
};

// At verbosity 0 normal text passes while verbose and noisy messages do not. At -1 normal
// information is dropped too, and at 2 noisy messages appear. Errors and fatal messages get
// through whatever their level.
TEST_F(StderrInterfaceTest, MessagesAreFilteredByVerbosityErrorsAlwaysShown) {
    StderrCapture capture(dir.file("err.txt"));
    install_stderr_interface(0, false);
    current_interface->message(MSG_INFO, LEVEL_VERBOSE, "hidden info %d", 1);
    current_interface->message(MSG_ERROR, LEVEL_TRACE, "shown error %d", 2);
    current_interface->message(MSG_TEXT, LEVEL_NORMAL, "shown text %s", "x");
    current_interface->message(MSG_WARNING, LEVEL_NOISY, "hidden warning");
    install_stderr_interface(-1, false);
    current_interface->message(MSG_INFO, LEVEL_NORMAL, "hidden when quiet");
    current_interface->message(MSG_FATAL, LEVEL_NORMAL, "fatal when quiet");
    install_stderr_interface(2, false);
    current_interface->message(MSG_INFO, LEVEL_NOISY, "noisy at two");
    EXPECT_EQ(capture.text(), "shown error 2\nshown text x\nfatal when quiet\nnoisy at two\n");
}

TEST_F(StderrInterfaceTest, LongMessagesAreCutNotOverrun) {
    StderrCapture capture(dir.file("err.txt"));
    install_stderr_interface(0, false);
    // Three times the limit, passed through %s so that the formatting itself has to cut it. What
    // arrives may be at most MESSAGE_MAX + 1 characters, the line end included.
    std::string huge(3 * MESSAGE_MAX, 'a');
    current_interface->message(MSG_ERROR, LEVEL_NORMAL, "%s", huge.c_str());
    std::string text = capture.text();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_LT(text.size(), static_cast<size_t>(MESSAGE_MAX + 2));
}

// "status one" has ten characters, so it is erased by a return, ten blanks and another return.
// When "st" replaces it, eight blanks cover the rest and the line is written again, which leaves
// the cursor right after the text.
TEST_F(StderrInterfaceTest, MessagePrintsAboveTheStatusLineAndRedrawsIt) {
    StderrCapture capture(dir.file("err.txt"));
    install_stderr_interface(0, false);
    show_status_line("status one");
    current_interface->message(MSG_ERROR, LEVEL_NORMAL, "problem");
    show_status_line("st");
    clear_status_line();
    // Erasing writes blanks over the old line; a shorter line pads over the rest.
    EXPECT_EQ(capture.text(),
              "\rstatus one"
              "\r          \r"
              "problem\n"
              "\rstatus one"
              "\rst        \rst"
              "\r  \r");
}

// Times are given in samples: 44100 * 100 is 100 seconds, shown as 1:40, and 44100 * 25 is a
// quarter of that, shown as 25% and 0:25.
TEST_F(StderrInterfaceTest, ProgressLineShowsNamePercentAndTimes) {
    StderrCapture capture(dir.file("err.txt"));
    install_stderr_interface(0, true);
    begin_song_timing();
    current_interface->file_name("song.mid");
    current_interface->total_time(44100 * 100);
    current_interface->current_time(44100 * 25);
    clear_status_line();
    std::string text = capture.text();
    EXPECT_NE(text.find("song.mid"), std::string::npos) << text;
    EXPECT_NE(text.find(" 25%"), std::string::npos) << text;
    EXPECT_NE(text.find("0:25 / 1:40"), std::string::npos) << text;
    EXPECT_NE(text.find("x"), std::string::npos) << text;
}

// Makes the same calls as the test above with progress switched off, and not a single byte may
// come out, not even a carriage return.
TEST_F(StderrInterfaceTest, NoProgressLineWhenNotAsked) {
    StderrCapture capture(dir.file("err.txt"));
    install_stderr_interface(0, false);
    begin_song_timing();
    current_interface->file_name("song.mid");
    current_interface->total_time(44100 * 100);
    current_interface->current_time(44100 * 25);
    EXPECT_EQ(capture.text(), "");
}
#endif

// Uses no StderrCapture, so unlike the tests above it is built on Windows as well. The interface
// is saved and restored by hand; the checks are EXPECT and not ASSERT, so a failed one cannot skip
// the last line.
TEST(StderrInterfaceStop, SongEndAsksForTheNextFileUntilTheNextSong) {
    RecordingScope scope(44100);
    ControlInterface* saved = current_interface;
    install_stderr_interface(0, false);
    begin_song_timing();
    int32_t value = 0;
    EXPECT_EQ(current_interface->read(&value), CMD_NONE);
    EXPECT_FALSE(song_end_requested());
    request_song_end();
    EXPECT_EQ(current_interface->read(&value), CMD_NEXT);
    EXPECT_EQ(current_interface->read(&value), CMD_NEXT);  // asked until the song is gone
    EXPECT_TRUE(song_end_requested());
    // The request stays set however often it is read, so the start of a song has to clear it.
    // Otherwise one request would skip each song that follows.
    begin_song_timing();  // the next song starts afresh
    EXPECT_FALSE(song_end_requested());
    EXPECT_EQ(current_interface->read(&value), CMD_NONE);
    current_interface = saved;
}

TEST(TerminalKeys, KeysGiveTheirCommands) {
    struct Case {
        int32_t key;
        int32_t command;
        // Seeks are given in samples, so 5 * rate is 110250 at 22050 Hz, or five seconds. The
        // amount is positive in both directions, because the command itself says which way to go.
        int32_t value;  // -999: value untouched
    };
    const int32_t rate = 22050;
    const Case cases[] = {
        {'q', CMD_QUIT, -999},
        {'n', CMD_NEXT, -999},
        {'p', CMD_PREVIOUS_FILE, -999},
        {KEY_RIGHT, CMD_FORWARD, 5 * rate},
        {KEY_LEFT, CMD_BACK, 5 * rate},
        {'+', CMD_VOLUME, 10},
        {'-', CMD_VOLUME, -10},
        {'x', CMD_NONE, -999},
        {KEY_UP, CMD_NONE, -999},
    };
    for (const Case& c : cases) {
        // Set again for each key, so that a key without a value can be told from one that wrote a
        // value, and nothing remains from the key before.
        int32_t value = -999;
        EXPECT_EQ(command_for_key(c.key, rate, &value), c.command) << c.key;
        EXPECT_EQ(value, c.value) << c.key;
    }
}

}  // namespace
