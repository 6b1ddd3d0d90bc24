// The window program's playlist and play thread, with a scripted player in
// place of the engine: the command-line split, the return-code table, the
// transport operations, and drops and quits while the thread is held.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "engine/play.h"
#include "interfaces/gui_interface.h"
#include "interfaces/print_to_stream.h"
#include "support/recorder.h"
#include "win/play_thread.h"
#include "win/playlist.h"
#include "win/window_hooks.h"

namespace {

using Names = std::vector<std::string>;

// What the scripted player does: songs whose name starts with "long" play
// until a command ends them; the others return the next scripted code.
struct Script {
    // Held whenever the player or the error hook changes the codes, names, results, read count or
    // errors, because the play thread and the test thread both use them.
    std::mutex lock;
    std::condition_variable changed;
    std::deque<int32_t> codes;
    Names played;
    std::vector<int32_t> returned;
    int32_t reads = 0;
    std::vector<std::string> errors;
    int32_t captions = 0;
    int32_t status_lines = 0;

    // The condition runs with the lock held, so it may read the fields directly but must not take
    // the lock itself, as played_since does; the mutex is not recursive. A false result means 60
    // seconds passed without the condition coming true, so a stuck thread fails the test instead
    // of hanging it.
    template <class Condition>
    bool wait_until(Condition condition) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(60), condition);
    }
};

// The player and the hooks are plain functions or lambdas without captures, so they reach the
// running test's script through this pointer. It is set in SetUp and valid only until the end of
// TearDown.
Script* script = nullptr;

// Every scripted song ends through here, so the order of the returned list is the order in which
// songs ended, and a song still playing has no entry in it.
int32_t note(int32_t rc) {
    std::lock_guard<std::mutex> hold(script->lock);
    script->returned.push_back(rc);
    script->changed.notify_all();
    return rc;
}

// A long song: one read per "buffer" until a command ends the song.
int32_t play_long_song() {
    for (;;) {
        int32_t value = 0;
        // The read stays outside the lock. A held play thread stops inside this call, and if it
        // kept the lock there, the test thread could not look at the script.
        int32_t code = current_interface->read(&value);
        {
            std::lock_guard<std::mutex> hold(script->lock);
            ++script->reads;
            script->changed.notify_all();
        }
        // Any other code is dropped and the song goes on, so only these three can move a long song
        // along.
        if (code == CMD_QUIT || code == CMD_NEXT || code == CMD_PREVIOUS_FILE) return note(code);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the length of one buffer
    }
}

// A short song that finds no code left returns CMD_QUIT, which ends the list. A table that scripts
// too few codes therefore shows up as a short played list, not as an endless run. Long songs leave
// the codes untouched.
int32_t scripted_player(const char* name) {
    bool long_song = std::string(name).rfind("long", 0) == 0;
    int32_t code = CMD_QUIT;
    {
        // The inner block gives the lock back before the song runs, since both play_long_song and
        // note take it again.
        std::lock_guard<std::mutex> hold(script->lock);
        script->played.emplace_back(name);
        script->changed.notify_all();
        if (!long_song && !script->codes.empty()) {
            code = script->codes.front();
            script->codes.pop_front();
        }
    }
    return long_song ? play_long_song() : note(code);
}

int32_t failing_open() { return -1; }

// Points the program's global player, control interface and hooks at the script for one test and
// puts them back afterwards. The tests share those globals, so whatever one leaves behind would
// reach the next.
class PlayThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        script = &s;
        song_player = scripted_player;
        install_gui_interface(&record);
        current_interface = &record;
        window_hooks.show_error_box = [](const char* text) {
            std::lock_guard<std::mutex> hold(script->lock);
            script->errors.emplace_back(text);
        };
        window_hooks.update_caption = [] { ++script->captions; };
        window_hooks.draw_status_line = [] { ++script->status_lines; };
        replace_playlist({});
    }
    void TearDown() override {
        // The thread has to be gone before anything below is reset: a song still running would go
        // on using the script and the interface.
        quit_play_thread();
        stop_play_thread();
        EXPECT_FALSE(play_thread.joinable());
        EXPECT_EQ(playing, 0);
        paused = 0;
        release_play_thread();
        int32_t value;
        // Empties the command queue, so that a command no song picked up cannot end the first song
        // of the next test.
        while (gui_read(&value) != CMD_NONE) {
        }
        song_player = play_file;
        window_hooks = WindowHooks{};
        send_standard_streams_to(nullptr);
        replace_playlist({});
        // Comes last, because the player and the hooks dereference this pointer without a check.
        script = nullptr;
    }

    // Plays the list on this thread, as the play thread would.
    void play_here(const Names& names, int32_t index, std::deque<int32_t> codes) {
        // Calls the thread's main function directly, so the run is over when it returns and no
        // waiting is needed. The caller's part of the contract is to set playing to 1 first; the
        // main function puts it back to 0.
        replace_playlist(names);
        set_playlist_index(index);
        s.codes = std::move(codes);
        playing = 1;
        play_thread_main();
        EXPECT_EQ(playing, 0);
    }

    // Copies under the lock, so the result stays valid while a thread adds names. The argument
    // must not exceed the number of names played so far.
    Names played_since(size_t first) {
        std::lock_guard<std::mutex> hold(s.lock);
        return Names(s.played.begin() + static_cast<std::ptrdiff_t>(first), s.played.end());
    }

    // Declared before the other members, so it is destroyed after them.
    Script s;
    RecordingScope scope{22050};
    ControlInterface record{};
};

TEST(Playlist, CommandLineSplitsAtBlanksCommasTabsAndNewlines) {
    struct Case {
        const char* text;
        bool result;
        Names names;
    };
    const Case cases[] = {
        {"a.mid,b.mid  c.mid", true, {"a.mid", "b.mid", "c.mid"}},
        {"\tx.mid\n\ny.mid,", true, {"x.mid", "y.mid"}},
        {"C:\\My Songs\\a.mid", true, {"C:\\My", "Songs\\a.mid"}},
        {" ,\t\n ", false, {}},
    };
    for (const Case& c : cases) {
        // Starts each case with an old entry, which shows that the split replaces the list instead
        // of adding to it. Text made only of separators returns false and still clears that entry.
        replace_playlist({"old.mid"});
        EXPECT_EQ(split_command_line(c.text), c.result) << c.text;
        PlaylistView view = view_playlist();
        EXPECT_EQ(playlist.names, c.names) << c.text;
        EXPECT_EQ(view.count, static_cast<int32_t>(c.names.size()));
        EXPECT_EQ(view.index, 0);
    }
    replace_playlist({"kept.mid"});
    EXPECT_FALSE(split_command_line(""));
    EXPECT_EQ(playlist.names, Names{"kept.mid"});
    replace_playlist({});
}

TEST(Playlist, FileFiltersArePairsEndedByAnEmptyString) {
    Names parts;
    // Each step skips one string and its terminator, and an empty string ends the walk.
    for (const char* p = FILE_FILTERS; *p != '\0'; p += std::string(p).size() + 1) parts.emplace_back(p);
    EXPECT_EQ(parts, (Names{"midi file", "*.mid;*.midi;*.rmi", "wav file", "*.wav", "config file", "*.cfg", "all files", "*.*"}));
    // The last byte of the array is the literal's own terminator, so the byte before it has to be
    // a written one. The two together end the list.
    EXPECT_EQ(FILE_FILTERS[sizeof FILE_FILTERS - 2], '\0');
}

TEST(Playlist, OpenDialogBufferGivesFullPaths) {
    // The written terminator and the literal's own make the double ending. With one string it is
    // the full path; with several, the first is the folder and is joined to each name after it.
    const char one[] = "C:\\songs\\a.mid\0";
    EXPECT_EQ(names_from_open_dialog(one, sizeof one), Names{"C:\\songs\\a.mid"});
    const char several[] = "C:\\songs\0a.mid\0b.mid\0";
    EXPECT_EQ(names_from_open_dialog(several, sizeof several), (Names{"C:\\songs\\a.mid", "C:\\songs\\b.mid"}));
    // No terminator at all: the size alone must stop the scan.
    const char unended[] = {'C', ':', '\\', 'x'};
    EXPECT_EQ(names_from_open_dialog(unended, sizeof unended), Names{"C:\\x"});
    EXPECT_TRUE(names_from_open_dialog("\0", 2).empty());
}

// Each case gives a start index and the codes its songs return, one per song played. In "previous
// restarts nothing", entry 1 returns CMD_PREVIOUS and 0 plays, CMD_TUNE_END leads to 1, CMD_NONE
// to 2, and CMD_NONE on the last entry ends the list. A start outside the list plays nothing and
// leaves the index on the nearest entry: 5 of 2 gives 1, and -3 gives 0.
TEST_F(PlayThreadTest, ReturnCodesPickTheNextEntry) {
    struct Case {
        const char* what;
        int32_t count, start;
        std::deque<int32_t> codes;
        std::vector<int32_t> played;
        int32_t final_index;
    };
    const Case cases[] = {
        {"next on the last entry", 3, 2, {CMD_NEXT}, {2}, 2},
        {"previous on the first entry", 3, 0, {CMD_PREVIOUS_FILE}, {0}, 0},
        {"previous from the third", 3, 2, {CMD_PREVIOUS_FILE, CMD_QUIT}, {2, 1}, 1},
        {"previous restarts nothing", 3, 1, {CMD_PREVIOUS, CMD_TUNE_END, CMD_NONE, CMD_NONE}, {1, 0, 1, 2}, 2},
        {"a failed file stops on it", 3, 0, {CMD_NONE, -1}, {0, 1}, 1},
        {"restart and others play the same again", 2, 0, {CMD_RESTART, CMD_STOP_AND_RETURN, 99, CMD_NEXT, CMD_NONE},
         {0, 0, 0, 0, 1}, 1},
        {"an index past the end", 2, 5, {}, {}, 1},
        {"an index before the start", 2, -3, {}, {}, 0},
    };
    for (const Case& c : cases) {
        Names names;
        for (int32_t i = 0; i < c.count; ++i) names.push_back(std::to_string(i));
        // The script keeps its names over all the cases, so only those added from here on belong
        // to this one.
        size_t first = s.played.size();
        play_here(names, c.start, c.codes);
        Names expected;
        for (int32_t i : c.played) expected.push_back(std::to_string(i));
        EXPECT_EQ(played_since(first), expected) << c.what;
        EXPECT_EQ(playlist.index, c.final_index) << c.what;
        // Leftover codes would mean that the list ended sooner than the case says.
        EXPECT_TRUE(s.codes.empty()) << c.what;
    }
}

TEST_F(PlayThreadTest, EmptyListEndsAtOnceWithIndexMinusOne) {
    play_here({}, 0, {});
    EXPECT_EQ(playlist.index, -1);
    EXPECT_TRUE(s.played.empty());
    EXPECT_EQ(scope.recorder.opens, 0);
}

TEST_F(PlayThreadTest, MissingSecondFileStopsThereAndPlayRetriesIt) {
    play_here({"a", "missing", "c"}, 0, {CMD_NONE, -1});
    EXPECT_EQ(playlist.index, 1);
    // The second run is started by hand and not with play_here, which would set the index again.
    // It has to begin at index 1, where the failure left it.
    s.codes = {CMD_NONE, CMD_NONE};
    playing = 1;
    play_thread_main();
    EXPECT_EQ(s.played, (Names{"a", "missing", "missing", "c"}));
    EXPECT_EQ(playlist.index, 2);
    // Every entry opened and closed the output once.
    EXPECT_EQ(scope.recorder.opens, 4);
    EXPECT_EQ(scope.recorder.closes, 4);
}

// One error and a last index of 2 show that the list is given up at the first failed open, not
// tried entry by entry. The output is closed once even though it never opened.
TEST_F(PlayThreadTest, OutputThatWillNotOpenEndsTheListOnItsLastEntry) {
    scope.output.open = failing_open;
    play_here({"a", "b", "c"}, 0, {});
    EXPECT_TRUE(s.played.empty());
    EXPECT_EQ(s.errors, Names{"Unable to play midi file"});
    EXPECT_EQ(scope.recorder.closes, 1);
    EXPECT_EQ(playlist.index, 2);
}

TEST_F(PlayThreadTest, StartingTwiceStartsOneThread) {
    replace_playlist({"long a"});
    start_play_thread();
    start_play_thread();
    // Waiting for a read makes sure the song is running, so the stop below reaches a song and not
    // a thread that is still starting.
    ASSERT_TRUE(s.wait_until([&] { return s.reads > 0; }));
    stop_play_thread();
    EXPECT_EQ(playing, 0);
    EXPECT_EQ(s.played, Names{"long a"});
    EXPECT_EQ(s.returned, std::vector<int32_t>{CMD_QUIT});
    EXPECT_EQ(pending_command, CMD_NONE);
}

TEST_F(PlayThreadTest, StopWhileHeldDoesNothingAndReleaseContinues) {
    replace_playlist({"long a"});
    start_play_thread();
    ASSERT_TRUE(s.wait_until([&] { return s.reads > 0; }));
    toggle_pause();
    EXPECT_EQ(paused, 1);
    // The toggle only asks for the pause. The read count stands still once the thread has arrived
    // at the gate, so it is taken after this wait.
    ASSERT_TRUE(wait_for_play_thread_at_gate(60000));
    int32_t reads_when_held = s.reads;
    stop_play_thread();
    EXPECT_EQ(playing, 1);
    EXPECT_EQ(pending_command, CMD_NONE);
    EXPECT_TRUE(s.returned.empty());
    toggle_pause();
    EXPECT_EQ(paused, 0);
    // The held read adds one to the count when it is let go, so more than two extra reads prove
    // that the loop itself is running again.
    ASSERT_TRUE(s.wait_until([&] { return s.reads > reads_when_held + 2; }));
    EXPECT_TRUE(s.returned.empty());  // the same song goes on
    stop_play_thread();
    EXPECT_EQ(s.returned, std::vector<int32_t>{CMD_QUIT});
}

TEST_F(PlayThreadTest, APauseLeftByAThreadThatEndedDoesNotHoldTheNextOne) {
    // Pause pressed after the last song's last command: the thread ended
    // without reaching the gate, and the pause stayed.
    paused = 1;
    // Closes the gate directly, because toggle_pause has no effect while nothing plays.
    hold_play_thread();
    replace_playlist({"long a"});
    start_play_thread();
    EXPECT_EQ(paused, 0);
    ASSERT_TRUE(s.wait_until([&] { return s.reads > 2; }));
    stop_play_thread();
    EXPECT_EQ(playing, 0);
    EXPECT_EQ(s.returned, std::vector<int32_t>{CMD_QUIT});
}

// Unlike a stop, a quit opens the gate itself, ends the held song and joins the thread. The second
// entry must not start on the way out.
TEST_F(PlayThreadTest, QuitWhileHeldReleasesAndStops) {
    replace_playlist({"long a", "long b"});
    start_play_thread();
    ASSERT_TRUE(s.wait_until([&] { return s.reads > 0; }));
    toggle_pause();
    ASSERT_TRUE(wait_for_play_thread_at_gate(60000));
    quit_play_thread();
    EXPECT_EQ(playing, 0);
    EXPECT_EQ(paused, 0);
    EXPECT_FALSE(play_thread.joinable());
    EXPECT_EQ(s.played, Names{"long a"});
    EXPECT_EQ(s.returned, std::vector<int32_t>{CMD_QUIT});
}

TEST_F(PlayThreadTest, DropWhileHeldGoesOnWithTheNewListAtItsOwnIndex) {
    replace_playlist({"long a", "long b", "long c"});
    start_play_thread();
    ASSERT_TRUE(s.wait_until([&] { return s.reads > 0; }));
    toggle_pause();
    ASSERT_TRUE(wait_for_play_thread_at_gate(60000));
    play_dropped_files({"long x", "long y"});
    EXPECT_EQ(playing, 1);
    EXPECT_EQ(playlist.names, (Names{"long x", "long y"}));
    // Stored before the release, so the command is already waiting when the held song goes on. The
    // step from 0 to 1 then picks "long y" and passes over "long x".
    store_command(CMD_NEXT);
    toggle_pause();
    // The held song ends on next; the thread steps from index 0 of the new list.
    ASSERT_TRUE(s.wait_until([&] { return s.played.size() == 2; }));
    stop_play_thread();
    EXPECT_EQ(s.played, (Names{"long a", "long y"}));
}

TEST_F(PlayThreadTest, DropWhilePlayingStopsAndPlaysTheFirstDroppedFile) {
    replace_playlist({"long a"});
    start_play_thread();
    ASSERT_TRUE(s.wait_until([&] { return s.reads > 0; }));
    int32_t captions = s.captions;
    play_dropped_files({"long x", "long y"});
    ASSERT_TRUE(s.wait_until([&] { return s.played.size() == 2; }));
    EXPECT_EQ(s.played, (Names{"long a", "long x"}));
    // A single result: the old song was ended by the drop, while the dropped one is still playing.
    EXPECT_EQ(s.returned, std::vector<int32_t>{CMD_QUIT});
    EXPECT_GT(s.captions, captions);
    stop_play_thread();
}

// From index 0, three steps forward give 1, 2, 2 and three back give 1, 0, 0. The caption and
// status line are redrawn on all six calls, including the two that cannot move.
TEST_F(PlayThreadTest, NextAndPreviousMoveTheIndexWhileIdle) {
    replace_playlist({"a", "b", "c"});
    next_entry();
    next_entry();
    next_entry();
    EXPECT_EQ(playlist.index, 2);
    previous_entry();
    EXPECT_EQ(playlist.index, 1);
    previous_entry();
    previous_entry();
    EXPECT_EQ(playlist.index, 0);
    EXPECT_EQ(s.captions, 6);
    EXPECT_EQ(s.status_lines, 6);
    EXPECT_EQ(pending_command, CMD_NONE);
}

TEST_F(PlayThreadTest, NextAndPreviousWhilePlayingGoToTheEngine) {
    replace_playlist({"long a", "long b", "long c"});
    start_play_thread();
    ASSERT_TRUE(s.wait_until([&] { return s.reads > 0; }));
    next_entry();
    // Each command waits until the song before it has started, so that two commands are never
    // pending for the same song.
    ASSERT_TRUE(s.wait_until([&] { return s.played.size() == 2; }));
    previous_entry();
    ASSERT_TRUE(s.wait_until([&] { return s.played.size() == 3; }));
    stop_play_thread();
    EXPECT_EQ(s.played, (Names{"long a", "long b", "long a"}));
    EXPECT_EQ(s.returned, (std::vector<int32_t>{CMD_NEXT, CMD_PREVIOUS_FILE, CMD_QUIT}));
    EXPECT_EQ(playlist.index, 0);
}

TEST_F(PlayThreadTest, PauseDoesNothingWhileIdle) {
    toggle_pause();
    EXPECT_EQ(paused, 0);
    EXPECT_FALSE(play_thread_waiting());
}

TEST_F(PlayThreadTest, OpenShowsTheDialogOnlyWhenIdle) {
    // Static, so the lambdas can count without a capture. It outlives the test body, hence the
    // reset.
    static int32_t dialogs;
    dialogs = 0;
    auto chooser = [](Names& names) {
        ++dialogs;
        names = {"C:\\a.mid", "C:\\b.mid"};
        return true;
    };
    auto cancel = [](Names&) {
        ++dialogs;
        return false;
    };
    replace_playlist({"old"});
    // The list is cleared even when the dialog is cancelled.
    open_files_command(cancel);
    EXPECT_TRUE(playlist.names.empty());
    open_files_command(chooser);
    EXPECT_EQ(playlist.names, (Names{"C:\\a.mid", "C:\\b.mid"}));
    EXPECT_EQ(dialogs, 2);

    replace_playlist({"long a", "long b"});
    start_play_thread();
    ASSERT_TRUE(s.wait_until([&] { return s.reads > 0; }));
    // While playing, the open command shows no dialog and keeps the names, but sets the index back
    // to 0. From 0, CMD_NEXT leads to "long b"; had the index stayed at 1, the last entry, it
    // would have ended the list.
    set_playlist_index(1);
    open_files_command(chooser);
    EXPECT_EQ(dialogs, 2);
    EXPECT_EQ(playlist.index, 0);
    EXPECT_EQ(playlist.names, (Names{"long a", "long b"}));
    store_command(CMD_NEXT);
    // After the current song, entry 1 plays next.
    ASSERT_TRUE(s.wait_until([&] { return s.played.size() == 2; }));
    EXPECT_EQ(s.played.back(), "long b");
    stop_play_thread();
}

}  // namespace
