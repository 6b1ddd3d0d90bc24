// The window program's control interface: its record, the message filter and
// line buffer, the one-slot command store, the shown times and the pause gate.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "instruments/config_file.h"
#include "interfaces/gui_interface.h"
#include "interfaces/print_to_stream.h"
#include "support/recorder.h"
#include "win/window_hooks.h"

namespace {

struct WindowCalls {
    std::vector<std::string> lines;
    int32_t captions = 0;
    int32_t status_lines = 0;
    int32_t created = 0;
    int32_t destroyed = 0;
};

// The hook lambdas capture nothing, so they reach the running test's record through this pointer.
// It is set before the hooks go in and cleared after they come out.
WindowCalls* calls = nullptr;

class GuiInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        calls = &window;
        window_hooks.append_message = [](const char* text) { calls->lines.emplace_back(text); };
        window_hooks.update_caption = [] { ++calls->captions; };
        window_hooks.draw_status_line = [] { ++calls->status_lines; };
        window_hooks.create_message_window = [] { ++calls->created; };
        window_hooks.destroy_message_window = [] { ++calls->destroyed; };
        install_gui_interface(&record);
        // Code that looks up the current interface then finds the record whose verbosity the tests
        // change.
        current_interface = &record;
        clear_store();
        // The shown times are globals that outlive a test, so each test starts from 0:00.
        shown_minutes = shown_seconds = total_minutes = total_seconds = 0;
    }
    void TearDown() override {
        // The gate opens first, because clear_store reads through gui_read, which waits while the
        // gate is held.
        release_play_thread();
        clear_store();
        send_standard_streams_to(nullptr);
        // The hooks are replaced before calls becomes null, as the lambdas dereference it.
        window_hooks = WindowHooks{};
        calls = nullptr;
    }
    // Empties the slot by reading until nothing is left. The amplification is reset last, since a
    // volume command fetched on the way can leave it at the slider's value.
    static void clear_store() {
        int32_t value = 0;
        while (gui_read(&value) != CMD_NONE) {
        }
        set_applied_amplification(0);
    }

    // At this rate 22050 frames are one second, which the seek and time tests rely on.
    RecordingScope scope{22050};  // restores the interface and output afterwards
    ControlInterface record{};
    WindowCalls window;
};

TEST_F(GuiInterfaceTest, InstallFillsEveryFieldAndClearsTheRest) {
    ControlInterface r;
    // A field the installer skipped would keep this nonzero pattern, so the checks for 0 and
    // nullptr below cannot pass by luck.
    std::memset(&r, 0x5A, sizeof r);
    install_gui_interface(&r);
    EXPECT_STREQ(r.id_name, "hf interface");
    EXPECT_EQ(r.id_letter, 'w');
    EXPECT_EQ(r.verbosity, 1);
    EXPECT_EQ(r.trace_playing, 0);
    EXPECT_EQ(r.opened, 0);
    EXPECT_EQ(r.open, gui_open);
    EXPECT_EQ(r.pass_playing_list, nullptr);
    EXPECT_EQ(r.close, gui_close);
    EXPECT_EQ(r.read, gui_read);
    EXPECT_EQ(r.message, gui_message);
    EXPECT_EQ(r.file_name, gui_file_name);
    EXPECT_EQ(r.total_time, gui_total_time);
    EXPECT_EQ(r.current_time, gui_current_time);
    // The display slots the window does not use do nothing, and are callable.
    r.refresh();
    r.reset();
    r.note(1);
    r.master_volume(100);
    r.program(0, 1);
    r.volume(0, 1);
    r.expression(0, 1);
    r.panning(0, 1);
    r.sustain(0, 1);
    r.pitch_bend(0, 1);
    EXPECT_TRUE(window.lines.empty());
    // Both counters only ever go up, so a sum of 0 means that neither hook ran.
    EXPECT_EQ(window.status_lines + window.captions, 0);
}

TEST_F(GuiInterfaceTest, OpenCreatesAndCloseDestroysTheMessageWindow) {
    EXPECT_EQ(record.open(1, 2), 0);
    EXPECT_EQ(window.created, 1);
    EXPECT_EQ(window.destroyed, 0);
    record.close();
    EXPECT_EQ(window.destroyed, 1);
}

TEST_F(GuiInterfaceTest, VerbosityFiltersInfoWarningAndTextOnly) {
    struct Case {
        int32_t verbosity, kind, level;
        bool shown;
    };
    // At verbosity 1 a warning shows at LEVEL_VERBOSE but not at LEVEL_NOISY, while errors and
    // fatal messages show even at verbosity 0 and LEVEL_TRACE.
    const Case cases[] = {
        {0, MSG_INFO, LEVEL_VERBOSE, false}, {0, MSG_ERROR, LEVEL_TRACE, true}, {0, MSG_TEXT, LEVEL_NORMAL, true},
        {1, MSG_WARNING, LEVEL_VERBOSE, true}, {1, MSG_WARNING, LEVEL_NOISY, false}, {0, MSG_FATAL, LEVEL_TRACE, true},
        {1, MSG_TEXT, LEVEL_NOISY, false},
    };
    for (const Case& c : cases) {
        window.lines.clear();
        record.verbosity = c.verbosity;
        // The result is 0 whether the message is shown or dropped.
        EXPECT_EQ(record.message(c.kind, c.level, "kind %d level %d", c.kind, c.level), 0);
        if (c.shown) {
            ASSERT_EQ(window.lines.size(), 1u) << c.kind << " " << c.level;
            EXPECT_EQ(window.lines[0], "kind " + std::to_string(c.kind) + " level " + std::to_string(c.level) + "\r\n");
        } else {
            EXPECT_TRUE(window.lines.empty()) << c.kind << " " << c.level;
        }
    }
}

TEST_F(GuiInterfaceTest, TwoMessagesGiveTwoLines) {
    record.message(MSG_INFO, LEVEL_NORMAL, "%s", "first");
    record.message(MSG_ERROR, LEVEL_NORMAL, "second %d", 2);
    EXPECT_EQ(window.lines, (std::vector<std::string>{"first\r\n", "second 2\r\n"}));
}

TEST_F(GuiInterfaceTest, MessageLongerThanTheLineBufferIsCut) {
    // Three times the buffer, so the text alone overflows it before any line ending is added.
    std::string long_text(3 * MESSAGE_LINE_BYTES, 'x');
    record.message(MSG_ERROR, LEVEL_NORMAL, "%s", long_text.c_str());
    ASSERT_EQ(window.lines.size(), 1u);
    const std::string& line = window.lines[0];
    // One byte of the buffer goes to the terminating zero. The line ending survives the cut, which
    // leaves MESSAGE_LINE_BYTES - 3 characters of text.
    EXPECT_EQ(line.size(), static_cast<size_t>(MESSAGE_LINE_BYTES - 1));
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
    // The first character other than x is the carriage return, so nothing stray stands before the
    // line ending.
    EXPECT_EQ(line.find_first_not_of('x'), line.size() - 2);
}

TEST_F(GuiInterfaceTest, StandardStreamTextBecomesVerboseInfo) {
    record.verbosity = 1;
    // This text ends in a newline and the next does not, yet both come out with exactly one
    // "\r\n".
    print_to_stream(stderr, "%s: line %d: trouble\n", "a.cfg", 3);
    print_to_stream(stdout, "%s", "out");
    EXPECT_EQ(window.lines, (std::vector<std::string>{"a.cfg: line 3: trouble\r\n", "out\r\n"}));
    window.lines.clear();
    record.verbosity = 0;
    print_to_stream(stderr, "%s", "hidden\n");
    EXPECT_TRUE(window.lines.empty());
}

TEST_F(GuiInterfaceTest, OtherStreamsStillGetTheirText) {
    TempDir dir;
    std::string path = dir.file("text.txt");
    // Binary mode keeps "\n" as one byte on Windows too, as the comparison below expects.
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    print_to_stream(file, "%d and %s\n", 7, "more");
    std::fclose(file);
    std::vector<uint8_t> bytes = read_file_bytes(path);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "7 and more\n");
    EXPECT_TRUE(window.lines.empty());
}

TEST_F(GuiInterfaceTest, ConfigurationErrorsReachTheMessageWindowFromVerbosityOne) {
    TempDir dir;
    dir.write("bad.cfg", "dir\n");
    std::string name = dir.file("bad.cfg");
    for (int32_t verbosity : {0, 1}) {
        window.lines.clear();
        record.verbosity = verbosity;
        read_config_file(name.c_str());
        if (verbosity == 0) {
            EXPECT_TRUE(window.lines.empty());
        } else {
            ASSERT_FALSE(window.lines.empty());
            EXPECT_EQ(window.lines[0], name + ": line 1: No directory given\r\n");
        }
    }
}

// The slot holds one command, so a second request before the read adds nothing: the value is 22050
// frames, not 44100.
TEST_F(GuiInterfaceTest, TwoForwardRequestsGiveOneCommandWorthOneSecond) {
    store_command(CMD_FORWARD);
    store_command(CMD_FORWARD);
    int32_t value = -7;
    EXPECT_EQ(record.read(&value), CMD_FORWARD);
    EXPECT_EQ(value, 22050);
    // The value -7 is a marker: a read that finds no command must leave it alone.
    value = -7;
    EXPECT_EQ(record.read(&value), CMD_NONE);
    EXPECT_EQ(value, -7);
    store_command(CMD_BACK);
    EXPECT_EQ(record.read(&value), CMD_BACK);
    // Going back also gives a positive count; the direction lies in the command code.
    EXPECT_EQ(value, 22050);
}

TEST_F(GuiInterfaceTest, NewerCommandReplacesOneNotFetched) {
    store_command(CMD_NEXT);
    store_command(CMD_QUIT);
    int32_t value = -7;
    EXPECT_EQ(record.read(&value), CMD_QUIT);
    // A command without an argument leaves the caller's value untouched.
    EXPECT_EQ(value, -7);
    EXPECT_EQ(record.read(&value), CMD_NONE);
}

TEST_F(GuiInterfaceTest, SliderChangeWhileNothingPlaysWaitsForTheNextRead) {
    set_applied_amplification(45);
    store_volume_change(100);
    EXPECT_EQ(pending_command, CMD_VOLUME);
    // The change is relative to the amplification already applied: 100 - 45 = 55.
    EXPECT_EQ(pending_volume_delta, 55);
    int32_t value = 0;
    EXPECT_EQ(record.read(&value), CMD_VOLUME);
    EXPECT_EQ(value, 55);
    EXPECT_EQ(applied_amplification, 100);
    EXPECT_EQ(pending_volume_delta, 0);
    EXPECT_EQ(record.read(&value), CMD_NONE);
    // Back to where it was: no change, no command.
    store_volume_change(100);
    EXPECT_EQ(pending_command, CMD_NONE);
}

// Forgetting a command that is not the stored one must leave the slot as it is.
TEST_F(GuiInterfaceTest, ForgetDropsOnlyThatCommand) {
    store_command(CMD_NEXT);
    forget_command(CMD_QUIT);
    EXPECT_EQ(pending_command, CMD_NEXT);
    forget_command(CMD_NEXT);
    EXPECT_EQ(pending_command, CMD_NONE);
}

TEST_F(GuiInterfaceTest, CurrentTimeRedrawsOnlyWhenTheShownSecondChanges) {
    // 64 seconds, shown as 1:04.
    record.current_time(22050 * 64);
    ASSERT_EQ(shown_minutes, 1);
    ASSERT_EQ(shown_seconds, 4);
    // Only redraws from here on count, whatever the first call caused.
    window.status_lines = 0;
    record.current_time(22050 * 65);
    EXPECT_EQ(window.status_lines, 1);
    EXPECT_EQ(shown_minutes, 1);
    EXPECT_EQ(shown_seconds, 5);
    // 4096 frames are about 0.19 s, so the time is still within second 65 and nothing is redrawn.
    record.current_time(22050 * 65 + 4096);
    EXPECT_EQ(window.status_lines, 1);
    // A jump backwards changes the shown second too, so it redraws.
    record.current_time(0);
    EXPECT_EQ(window.status_lines, 2);
    EXPECT_EQ(shown_minutes * 60 + shown_seconds, 0);
}

TEST_F(GuiInterfaceTest, TotalTimeIsStoredWithoutARedraw) {
    // 192 seconds are 3:12; the 100 frames left over are dropped.
    record.total_time(22050 * 192 + 100);
    EXPECT_EQ(total_minutes, 3);
    EXPECT_EQ(total_seconds, 12);
    record.total_time(0);
    EXPECT_EQ(total_minutes, 0);
    EXPECT_EQ(total_seconds, 0);
    EXPECT_EQ(window.status_lines, 0);
}

TEST_F(GuiInterfaceTest, FileNameUpdatesTheCaption) {
    record.file_name("C:\\songs\\a.mid");
    EXPECT_EQ(window.captions, 1);
}

TEST_F(GuiInterfaceTest, HeldGateKeepsReadUntilReleased) {
    hold_play_thread();
    int32_t code = -1, value = 0;
    std::thread reader([&] { code = gui_read(&value); });
    // The command is stored only once the reader is known to wait, so the next check shows that
    // storing alone does not let it through.
    ASSERT_TRUE(wait_for_play_thread_at_gate(60000));
    store_command(CMD_NEXT);
    EXPECT_TRUE(play_thread_waiting());
    release_play_thread();
    // The join comes before code is looked at, because the reader thread writes that plain
    // variable.
    reader.join();
    // The reader gets the command stored during its wait, so the slot is examined after the gate
    // opens.
    EXPECT_EQ(code, CMD_NEXT);
    EXPECT_FALSE(play_thread_waiting());
    // An open gate does not hold.
    EXPECT_EQ(gui_read(&value), CMD_NONE);
}

}  // namespace
