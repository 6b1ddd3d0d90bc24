#include "win/play_thread.h"

#include "engine/play.h"
#include "engine/reverb.h"
#include "engine/settings.h"
#include "interfaces/gui_interface.h"
#include "win/playlist.h"
#include "win/window_hooks.h"

std::atomic<int32_t> playing{0};
std::atomic<int32_t> paused{0};
std::thread play_thread;
SongPlayer song_player = play_file;

namespace {

void update_caption() {
    if (window_hooks.update_caption) window_hooks.update_caption();
}

void draw_status_line() {
    if (window_hooks.draw_status_line) window_hooks.draw_status_line();
}

void show_error_box(const char* text) {
    if (window_hooks.show_error_box) window_hooks.show_error_box(text);
}

bool writes_file(const OutputMode& mode) { return mode.id_letter != 'd'; }

// A thread that ended on its own is still to be joined before the next one.
void join_ended_thread() {
    if (play_thread.joinable()) play_thread.join();
}

// The name of the entry to play, or false at the end of the list.
bool take_current_name(std::string& name) {
    std::lock_guard<std::mutex> hold(playlist_lock);
    if (playlist.index >= playlist.count || playlist.index < 0) return false;
    name = playlist.names[static_cast<size_t>(playlist.index)];
    return true;
}

void end_list() {
    std::lock_guard<std::mutex> hold(playlist_lock);
    if (playlist.index < 0)
        playlist.index = 0;
    else if (playlist.index > playlist.count - 1)
        playlist.index = playlist.count - 1;
}

enum class Step { NEXT, PREVIOUS, SAME, END_NOW };

Step step_for(int32_t rc) {
    switch (rc) {
    case -1:
    case CMD_QUIT:
        return Step::END_NOW;
    case CMD_NONE:
    case CMD_NEXT:
    case CMD_TUNE_END:
        return Step::NEXT;
    case CMD_PREVIOUS:
    case CMD_PREVIOUS_FILE:
        return Step::PREVIOUS;
    default:
        return Step::SAME;
    }
}

void move_index(int32_t by) {
    std::lock_guard<std::mutex> hold(playlist_lock);
    playlist.index += by;
}

void store_or_move(int32_t command, int32_t by) {
    if (playing) {
        store_command(command);
    } else {
        {
            std::lock_guard<std::mutex> hold(playlist_lock);
            int32_t target = playlist.index + by;
            if (target >= 0 && target <= playlist.count - 1) playlist.index = target;
        }
        update_caption();
    }
    draw_status_line();
}

void stop_and_join() {
    store_command(CMD_QUIT);
    play_thread.join();
    // A thread that ended on its own before reading the stop leaves it behind.
    forget_command(CMD_QUIT);
}

}  // namespace

void play_thread_main() {
    std::string name;
    while (take_current_name(name)) {
        // A file holds one song: the echo of the song played before (cut short
        // by a stop, or its tail) does not belong in it. The sound card plays
        // on from where it was.
        if (writes_file(*current_output)) reset_reverb();
        if (current_output->open() < 0) {
            show_error_box("Unable to play midi file");
            current_output->close();
            {
                std::lock_guard<std::mutex> hold(playlist_lock);
                playlist.index = playlist.count;
            }
            break;
        }
        int32_t rc = song_player(name.c_str());
        current_output->close();
        Step step = step_for(rc);
        if (step == Step::END_NOW) {
            playing = 0;
            return;
        }
        if (step == Step::NEXT) move_index(1);
        if (step == Step::PREVIOUS) move_index(-1);
    }
    end_list();
    playing = 0;
}

void start_play_thread() {
    if (playing) return;
    join_ended_thread();
    // A pause pressed after the last song's last command was never taken by
    // the thread that ended; the new one starts playing, not held.
    if (paused) {
        paused = 0;
        release_play_thread();
    }
    playing = 1;
    play_thread = std::thread(play_thread_main);
}

void stop_play_thread() {
    if (!playing) {
        join_ended_thread();
        return;
    }
    if (paused) return;
    stop_and_join();
}

void quit_play_thread() {
    if (playing && paused) {
        store_command(CMD_QUIT);
        paused = 0;
        release_play_thread();
        stop_and_join();
        return;
    }
    stop_play_thread();
}

void toggle_pause() {
    if (!playing) return;
    if (paused) {
        paused = 0;
        release_play_thread();
    } else {
        hold_play_thread();
        paused = 1;
    }
}

void previous_entry() { store_or_move(CMD_PREVIOUS_FILE, -1); }
void next_entry() { store_or_move(CMD_NEXT, 1); }

void play_dropped_files(std::vector<std::string> names) {
    stop_play_thread();
    replace_playlist(std::move(names));
    update_caption();
    draw_status_line();
    start_play_thread();
}

void open_files_command(FileChooser choose) {
    if (!playing) {
        replace_playlist({});
        std::vector<std::string> names;
        if (choose(names)) replace_playlist(std::move(names));
    }
    set_playlist_index(0);
    update_caption();
    draw_status_line();
}
