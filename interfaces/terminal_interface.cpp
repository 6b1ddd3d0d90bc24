/*
 * Turns key presses into engine commands and keeps a one-line display of the song, its position
 * and the volume. The callbacks store what they are told in variables shared across the file, and
 * draw_status builds the whole line from these each time. terminal_read looks for a stop request
 * first and then polls for one key; the pause key keeps that call from returning until play
 * resumes or the song is to end. Installing switches the terminal to key mode, which
 * terminal_close undoes.
 */
#include "interfaces/terminal_interface.h"

#include <cstdio>
#include <cstring>

#include "interfaces/stderr_interface.h"
#include "interfaces/terminal.h"

namespace {

bool keys_enabled = false;
bool paused = false;
int32_t track_number = 0;
int32_t track_count = 0;
int32_t song_total = 0;
int32_t song_position = 0;
// -1 equals no real second count, so the first position of a song is drawn even at 0:00.
int32_t shown_seconds = -1;
int32_t shown_volume = 0;
char song_name[64];

void draw_status() {
    char position[16];
    char length[16];
    format_play_time(position, sizeof position, song_position);
    format_play_time(length, sizeof length, song_total);
    char text[160];
    std::snprintf(text, sizeof text, "[%d/%d] %s  %s / %s  volume %d%s", track_number, track_count, song_name,
                  position, length, shown_volume, paused ? "  (paused)" : "");
    show_status_line(text);
}

void set_song_name(const char* name) {
    // Only the last part of a long path fits the status line.
    const size_t room = sizeof song_name - 1;
    // With room for 63 characters, a path of 100 is shown from offset 37 on.
    size_t length = std::strlen(name);
    const char* shown = length > room ? name + (length - room) : name;
    std::snprintf(song_name, sizeof song_name, "%s", shown);
}

// While paused, wait for the key that resumes or for one that ends the song;
// a stop request from a signal ends the wait too.
int32_t wait_while_paused(int32_t* value) {
    const int32_t poll_ms = 100;
    while (paused) {
        int32_t stop = pending_stop_command();
        if (stop != CMD_NONE) return stop;
        int32_t key = terminal_read_key(poll_ms);
        if (key == KEY_NONE) continue;
        if (key == KEY_PAUSE) {
            paused = false;
            break;
        }
        // Skip and volume keys are dropped during a pause; only the three commands that end the
        // song leave the loop.
        int32_t code = command_for_key(key, current_output->rate, value);
        if (code == CMD_QUIT || code == CMD_NEXT || code == CMD_PREVIOUS_FILE) {
            paused = false;
            return code;
        }
    }
    draw_status();
    return CMD_NONE;
}

int32_t terminal_read(int32_t* value) {
    int32_t stop = pending_stop_command();
    // Without key mode standard input is left unread, and only stop requests have an effect.
    if (stop != CMD_NONE || !keys_enabled) return stop;
    int32_t key = terminal_read_key(0);
    if (key == KEY_NONE) return CMD_NONE;
    if (key == KEY_PAUSE) {
        paused = true;
        draw_status();
        return wait_while_paused(value);
    }
    return command_for_key(key, current_output->rate, value);
}

void terminal_file_name(const char* name) {
    set_song_name(name);
}

void terminal_total_time(int32_t samples) {
    song_total = samples;
    song_position = 0;
    shown_seconds = -1;
}

void terminal_current_time(int32_t samples) {
    song_position = samples;
    int32_t seconds = play_seconds(samples);
    // Redraws once per second of play: at a rate of 44100, samples 44100 to 88199 all count as
    // second 1.
    if (seconds == shown_seconds) return;
    shown_seconds = seconds;
    draw_status();
}

void terminal_master_volume(int32_t amplification) {
    shown_volume = amplification;
    // Before the song's first position is drawn the volume is only stored, and appears with that
    // draw.
    if (shown_seconds >= 0) draw_status();
}

void terminal_close() {
    clear_status_line();
    terminal_restore();
    keys_enabled = false;
}

}  // namespace

ControlInterface terminal_interface;

void install_terminal_interface(int32_t verbosity) {
    // This assignment replaces the whole record, so the operations below must be set after it.
    terminal_interface = stderr_based_interface("terminal", 't', verbosity);
    terminal_interface.close = terminal_close;
    terminal_interface.read = terminal_read;
    terminal_interface.file_name = terminal_file_name;
    terminal_interface.total_time = terminal_total_time;
    terminal_interface.current_time = terminal_current_time;
    terminal_interface.master_volume = terminal_master_volume;
    current_interface = &terminal_interface;
    keys_enabled = terminal_enter_key_mode();
    paused = false;
}

void set_terminal_track(int32_t number, int32_t count) {
    track_number = number;
    track_count = count;
}

int32_t command_for_key(int32_t key, int32_t rate, int32_t* value) {
    switch (key) {
        case 'q':
        case 'Q':
            return CMD_QUIT;
        case 'n':
        case 'N':
            return CMD_NEXT;
        case 'p':
        case 'P':
            return CMD_PREVIOUS_FILE;
        // At a rate of 44100 a skip is 5 * 44100 = 220500 samples, positive in both directions;
        // the command tells which way.
        case KEY_RIGHT:
            *value = SKIP_SECONDS * rate;
            return CMD_FORWARD;
        case KEY_LEFT:
            *value = SKIP_SECONDS * rate;
            return CMD_BACK;
        case '+':
        case '=':
            *value = VOLUME_STEP;
            return CMD_VOLUME;
        case '-':
        case '_':
            *value = -VOLUME_STEP;
            return CMD_VOLUME;
        default:
            return CMD_NONE;
    }
}
