/*
 * Connects the playing code to a window. Messages, the file name and the times go out through the
 * functions in `window_hooks`, each skipped when unset. Commands come back through one pending
 * slot, which `gui_read` empties under `command_store_lock`. Before it looks there, `gui_read`
 * passes a gate where `hold_play_thread` can stop it. `install_gui_interface` fills the control
 * record with these functions and routes the standard streams into the same message path.
 */
#include "interfaces/gui_interface.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>

#include "interfaces/print_to_stream.h"
#include "win/window_hooks.h"

ControlInterface gui_interface;
std::mutex command_store_lock;
// A single slot, not a queue: a command stored before the last one was read replaces it.
int32_t pending_command = CMD_NONE;
int32_t pending_volume_delta = 0;
// The level that the volume deltas already handed out by `gui_read` add up to; new deltas are
// measured from it.
int32_t applied_amplification = 0;
std::atomic<int32_t> total_minutes{0};
std::atomic<int32_t> total_seconds{0};
std::atomic<int32_t> shown_minutes{0};
std::atomic<int32_t> shown_seconds{0};

namespace {

char interface_name[] = "hf interface";
const ControlInterface* installed_record = nullptr;
char message_line[MESSAGE_LINE_BYTES];
constexpr char LINE_END[] = "\r\n";
constexpr size_t LINE_END_BYTES = sizeof LINE_END - 1;

std::mutex gate_lock;
std::condition_variable gate_changed;
bool gate_held = false;
bool gate_waiting = false;

// One condition variable serves both directions: the notify wakes `wait_for_play_thread_at_gate`,
// then the wait gives up the lock so that `release_play_thread` can open the gate. Both waits test
// their own flag, so a wake-up meant for the other side does no harm.
void pass_pause_gate() {
    std::unique_lock<std::mutex> lock(gate_lock);
    if (!gate_held) return;
    gate_waiting = true;
    gate_changed.notify_all();
    gate_changed.wait(lock, [] { return !gate_held; });
    gate_waiting = false;
}

int32_t seconds_of(int32_t samples) {
    int32_t rate = current_output->rate;
    return rate > 0 ? samples / rate : 0;
}

bool filtered_kind(int32_t kind) { return kind == MSG_INFO || kind == MSG_WARNING || kind == MSG_TEXT; }

// The readers' lines end in "\n"; the message window gives every message its
// own line end, so one trailing "\n" goes.
void standard_stream_text(const char* format, va_list args) {
    char text[MESSAGE_LINE_BYTES];
    format_message(text, sizeof text, format, args);
    size_t length = std::strlen(text);
    if (length > 0 && text[length - 1] == '\n') text[length - 1] = '\0';
    // The finished text goes through "%s" so that a percent sign in it is not taken as a format
    // again.
    gui_message(MSG_INFO, LEVEL_VERBOSE, "%s", text);
}

void do_nothing() {}
void ignore_value(int32_t) {}
void ignore_pair(int32_t, int32_t) {}

}  // namespace

void install_gui_interface(ControlInterface* record) {
    *record = ControlInterface{};
    record->id_name = interface_name;
    record->id_letter = 'w';
    record->verbosity = 1;
    record->trace_playing = 0;
    record->opened = 0;
    record->open = gui_open;
    record->pass_playing_list = nullptr;
    record->close = gui_close;
    record->read = gui_read;
    record->message = gui_message;
    record->refresh = do_nothing;
    record->reset = do_nothing;
    record->file_name = gui_file_name;
    record->total_time = gui_total_time;
    record->current_time = gui_current_time;
    record->note = ignore_value;
    record->master_volume = ignore_value;
    record->program = ignore_pair;
    record->volume = ignore_pair;
    record->expression = ignore_pair;
    record->panning = ignore_pair;
    record->sustain = ignore_pair;
    record->pitch_bend = ignore_pair;
    // Kept as a pointer, so a later change to the record's verbosity takes effect at once; the
    // record must outlive its use here.
    installed_record = record;
    send_standard_streams_to(standard_stream_text);
}

int32_t gui_open(int32_t, int32_t) {
    if (window_hooks.create_message_window) window_hooks.create_message_window();
    return 0;
}

void gui_close() {
    if (window_hooks.destroy_message_window) window_hooks.destroy_message_window();
}

int32_t gui_read(int32_t* value) {
    // Passed before the lock is taken: waiting at the gate with the lock held would block every
    // `store_command`.
    pass_pause_gate();
    std::lock_guard<std::mutex> hold(command_store_lock);
    int32_t code = pending_command;
    pending_command = CMD_NONE;
    // A seek moves by one second, given in samples. For commands other than these two and volume,
    // `*value` is left untouched.
    if (code == CMD_FORWARD || code == CMD_BACK) {
        *value = current_output->rate;
    } else if (code == CMD_VOLUME) {
        *value = pending_volume_delta;
        applied_amplification += pending_volume_delta;
        pending_volume_delta = 0;
    }
    return code;
}

int32_t gui_vmessage(int32_t kind, int32_t level, const char* format, va_list args) {
    int32_t verbosity = installed_record != nullptr ? installed_record->verbosity : 1;
    // Kinds outside the filtered three are shown whatever their level.
    if (filtered_kind(kind) && level > verbosity) return 0;
    // Room is kept for the line end, so a long text is cut, never overrun.
    format_message(message_line, static_cast<int>(sizeof message_line - LINE_END_BYTES), format, args);
    std::strcat(message_line, LINE_END);
    if (window_hooks.append_message) window_hooks.append_message(message_line);
    return 0;
}

int32_t gui_message(int32_t kind, int32_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    gui_vmessage(kind, level, format, args);
    va_end(args);
    return 0;
}

void gui_file_name(const char*) {
    if (window_hooks.update_caption) window_hooks.update_caption();
}

void gui_total_time(int32_t samples) {
    int32_t s = seconds_of(samples);
    total_minutes = s / 60;
    total_seconds = s % 60;
}

void gui_current_time(int32_t samples) {
    int32_t s = seconds_of(samples);
    // Redraws only when the whole second changes, however often the time is reported.
    if (s == shown_minutes * 60 + shown_seconds) return;
    shown_minutes = s / 60;
    shown_seconds = s % 60;
    if (window_hooks.draw_status_line) window_hooks.draw_status_line();
}

void store_command(int32_t command) {
    std::lock_guard<std::mutex> hold(command_store_lock);
    pending_command = command;
}

void store_volume_change(int32_t amplification) {
    std::lock_guard<std::mutex> hold(command_store_lock);
    // Measured from the applied level, not added to the last delta: with 70 applied, storing 80
    // and then 85 before a read leaves 15, and the read brings the applied level to 85.
    pending_volume_delta = amplification - applied_amplification;
    if (pending_volume_delta != 0) pending_command = CMD_VOLUME;
}

void set_applied_amplification(int32_t amplification) {
    std::lock_guard<std::mutex> hold(command_store_lock);
    applied_amplification = amplification;
}

// Withdraws the command only while it is still the pending one; a different command stays.
void forget_command(int32_t command) {
    std::lock_guard<std::mutex> hold(command_store_lock);
    if (pending_command == command) pending_command = CMD_NONE;
}

// Returns without waiting: the play thread stops only at its next `gui_read`, which
// `wait_for_play_thread_at_gate` can confirm.
void hold_play_thread() {
    std::lock_guard<std::mutex> lock(gate_lock);
    gate_held = true;
}

void release_play_thread() {
    {
        std::lock_guard<std::mutex> lock(gate_lock);
        gate_held = false;
    }
    gate_changed.notify_all();
}

// Can still be true just after a release, until the waiting thread wakes and clears the flag.
bool play_thread_waiting() {
    std::lock_guard<std::mutex> lock(gate_lock);
    return gate_waiting;
}

// True at once when the thread already waits at the gate, false when the timeout passes first.
bool wait_for_play_thread_at_gate(int32_t timeout_ms) {
    std::unique_lock<std::mutex> lock(gate_lock);
    return gate_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [] { return gate_waiting; });
}
