#include "interfaces/stderr_interface.h"

#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr int32_t STATUS_MAX = 160;
// The file name shown in the progress line is cut to its last characters so that
// the line fits an 80-column terminal without wrapping (a wrapped line cannot be
// redrawn with a carriage return).
constexpr size_t PROGRESS_NAME_MAX = 36;

char status_text[STATUS_MAX];
size_t status_shown = 0;  // characters of the status line now on the screen

volatile std::sig_atomic_t quit_flag = 0;
bool song_end = false;

bool progress_on = false;
char progress_name[PROGRESS_NAME_MAX + 4];
int32_t progress_total = 0;
int32_t progress_render = 1;
std::chrono::steady_clock::time_point song_start;
std::chrono::steady_clock::time_point last_draw;

void write_stderr(const char* text, size_t length) {
    std::fwrite(text, 1, length, stderr);
    std::fflush(stderr);
}

// Overwrites the visible status line with `text` in a single write, so the line
// does not flicker; blanks cover the rest of a longer old line, and the text is
// written again after them to leave the cursor at its end.
void draw_line(const char* text) {
    char line[2 * STATUS_MAX + 8];
    size_t length = std::strlen(text);
    int n;
    if (status_shown > length) {
        int pad = static_cast<int>(status_shown - length);
        n = std::snprintf(line, sizeof line, "\r%s%*s\r%s", text, pad, "", text);
    } else {
        n = std::snprintf(line, sizeof line, "\r%s", text);
    }
    if (n > 0) write_stderr(line, std::strlen(line));
    status_shown = length;
}

void erase_line() {
    if (status_shown == 0) return;
    char line[STATUS_MAX + 4];
    std::snprintf(line, sizeof line, "\r%*s\r", static_cast<int>(status_shown), "");
    write_stderr(line, std::strlen(line));
    status_shown = 0;
}

void set_progress_name(const char* name) {
    size_t length = std::strlen(name);
    if (length <= PROGRESS_NAME_MAX) {
        std::snprintf(progress_name, sizeof progress_name, "%s", name);
    } else {
        std::snprintf(progress_name, sizeof progress_name, "...%s", name + length - (PROGRESS_NAME_MAX - 3));
    }
}

// A mode that has no rate yet still gets a time, never a division by zero.
int32_t usable_output_rate() { return current_output->rate > 0 ? current_output->rate : 1; }

void draw_progress(int32_t samples) {
    auto now = std::chrono::steady_clock::now();
    double elapsed = std::chrono::duration<double>(now - song_start).count();
    double rate = usable_output_rate();
    double speed = elapsed > 0 ? samples / rate / elapsed : 0.0;
    int32_t percent = progress_total > 0 ? static_cast<int32_t>(int64_t{samples} * 100 / progress_total) : 0;
    if (percent > 100) percent = 100;
    char position[16];
    char length[16];
    format_play_time(position, sizeof position, samples);
    format_play_time(length, sizeof length, progress_total);
    char text[STATUS_MAX];
    // A song rendered again starts from 0 %: the line says which render it is.
    char render[24] = "";
    if (progress_render > 1) std::snprintf(render, sizeof render, " (render %d)", progress_render);
    std::snprintf(text, sizeof text, "%s%s %3d%% %s / %s %.1fx", progress_name, render, percent, position, length,
                  speed);
    show_status_line(text);
    last_draw = now;
}

void stderr_file_name(const char* name) {
    set_progress_name(name);
}

void stderr_total_time(int32_t samples) {
    progress_total = samples;
}

void stderr_current_time(int32_t samples) {
    if (!progress_on) return;
    // A handful of redraws per second is enough to read and costs nothing.
    constexpr auto redraw_interval = std::chrono::milliseconds(100);
    auto now = std::chrono::steady_clock::now();
    if (status_shown == 0 || now - last_draw >= redraw_interval) draw_progress(samples);
}

int32_t stderr_read(int32_t*) { return pending_stop_command(); }

int32_t nothing_to_open(int32_t, int32_t) { return 0; }

void stderr_close() { clear_status_line(); }

}  // namespace

ControlInterface stderr_interface;

ControlInterface stderr_based_interface(const char* id_name, int32_t id_letter, int32_t verbosity) {
    ControlInterface based{};
    based.id_name = id_name;
    based.id_letter = id_letter;
    based.verbosity = verbosity;
    based.open = nothing_to_open;
    based.message = stderr_message;
    return based;
}

void install_stderr_interface(int32_t verbosity, bool show_progress) {
    stderr_interface = stderr_based_interface("standard error", 's', verbosity);
    stderr_interface.close = stderr_close;
    stderr_interface.read = stderr_read;
    stderr_interface.file_name = stderr_file_name;
    stderr_interface.total_time = stderr_total_time;
    stderr_interface.current_time = stderr_current_time;
    progress_on = show_progress;
    current_interface = &stderr_interface;
}

int32_t stderr_message(int32_t kind, int32_t level, const char* format, ...) {
    if (!message_shown(current_interface->verbosity, kind, level)) return 0;
    char text[MESSAGE_MAX + 2];
    va_list args;
    va_start(args, format);
    format_message(text, MESSAGE_MAX, format, args);
    va_end(args);
    size_t length = std::strlen(text);
    if (length == 0 || text[length - 1] != '\n') {
        text[length++] = '\n';
        text[length] = '\0';
    }
    char saved[STATUS_MAX];
    bool redraw = status_shown > 0;
    std::snprintf(saved, sizeof saved, "%s", status_text);
    erase_line();
    write_stderr(text, length);
    if (redraw) show_status_line(saved);
    return 0;
}

void show_status_line(const char* text) {
    std::snprintf(status_text, sizeof status_text, "%s", text);
    draw_line(status_text);
}

void clear_status_line() {
    erase_line();
    status_text[0] = '\0';
}

void request_quit() { quit_flag = 1; }

bool quit_requested() { return quit_flag != 0; }

void request_song_end() { song_end = true; }

bool song_end_requested() { return song_end; }

int32_t pending_stop_command() {
    if (quit_requested()) return CMD_QUIT;
    if (song_end) return CMD_NEXT;
    return CMD_NONE;
}

void set_progress_render(int32_t number) {
    progress_render = number;
    // Shown at once: the line must not go on with the render before.
    last_draw = {};
}

void begin_song_timing() {
    song_end = false;
    song_start = std::chrono::steady_clock::now();
    last_draw = song_start;
    progress_total = 0;
}

int32_t play_seconds(int32_t samples) { return samples > 0 ? samples / usable_output_rate() : 0; }

void format_play_time(char* buffer, int32_t size, int32_t samples) {
    int32_t seconds = play_seconds(samples);
    std::snprintf(buffer, static_cast<size_t>(size), "%d:%02d", seconds / 60, seconds % 60);
}
