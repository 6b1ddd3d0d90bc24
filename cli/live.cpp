/*
 * Plays MIDI from JACK in real time, or reports that the build cannot. run_live installs the
 * message interface, opens the client, lets set_up prepare the engine at the server's sample rate,
 * starts live play, and only then activates the callback and registers the ports. From there
 * `process` runs on JACK's audio thread, while the main thread loops over keys, status and queued
 * messages. The two meet through atomics and a ring, so messages from the audio thread wait on no
 * lock. Shutdown deactivates the callback before the last messages are drained and the summary is
 * printed.
 */
#include "cli/live.h"

#include <cstdio>

#include "engine/settings.h"

#ifndef SONIVERA_HAVE_JACK

int run_live(const CliOptions&, const std::function<bool()>&) {
    std::fprintf(stderr, "%s: --live needs JACK, which this build does not have (it is in the Linux build)\n",
                 PROGRAM_NAME);
    return 1;
}

#else

#include <jack/midiport.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <mutex>
#include <thread>

#include "engine/live_play.h"
#include "engine/spsc_ring.h"
#include "interfaces/stderr_interface.h"
#include "interfaces/terminal.h"
#include "interfaces/terminal_interface.h"
#include "output/jack_client.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t MAIN_LOOP_MS = 50;
constexpr auto STATUS_EVERY = std::chrono::milliseconds(250);

jack_client_t* client = nullptr;
jack_port_t* midi_port = nullptr;
jack_port_t* audio_ports[2] = {};
int32_t audio_port_count = 0;
// Set once the ports are registered; until then `process` returns without touching the port
// variables.
std::atomic<bool> ports_ready{false};
LiveMessage period_messages[LIVE_MAX_PERIOD_MESSAGES];
OutputMode live_output{};

std::atomic<uint64_t> xruns{0};
std::atomic<uint32_t> load_permille{0};
std::atomic<uint32_t> peak_load_permille{0};

// Engine messages of the audio thread wait here for the main thread.
struct EngineNote {
    int32_t kind;
    char text[240];
};
// One producer and one consumer: the audio thread pushes and the main thread pops.
SpscRing<EngineNote, 64> engine_notes;
std::atomic<uint64_t> notes_dropped{0};
thread_local bool on_audio_thread = false;

// The loader thread and the main thread print through the interface in turn.
std::mutex print_lock;
ControlInterface* printing_interface = nullptr;
ControlInterface live_interface{};

// Formats on the calling thread, then splits by thread. The audio thread puts the text in the ring
// and counts it as dropped when the ring is full, since waiting or printing there could cause an
// xrun; other threads print at once under print_lock.
int32_t live_message(int32_t kind, int32_t level, const char* format, ...) {
    if (!message_shown(live_interface.verbosity, kind, level)) return 0;
    va_list args;
    va_start(args, format);
    if (on_audio_thread) {
        EngineNote note{kind, {}};
        format_message(note.text, sizeof note.text, format, args);
        if (!engine_notes.push(note)) notes_dropped.fetch_add(1, std::memory_order_relaxed);
        va_end(args);
        return 0;
    }
    char text[MESSAGE_MAX];
    format_message(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard<std::mutex> hold(print_lock);
    // The text is already formatted, so it goes through "%s"; a percent sign in it would otherwise
    // be read as a format again.
    return printing_interface->message(kind, LEVEL_NORMAL, "%s", text);
}

// The stderr interface's messages, without any display operations: the engine
// calls those on the audio thread.
void install_live_interface(int32_t verbosity) {
    install_stderr_interface(verbosity, false);
    // Saved before current_interface is replaced below, because live_message and close still go
    // through the stderr interface.
    printing_interface = current_interface;
    live_interface = stderr_based_interface("live", 'l', verbosity);
    live_interface.message = live_message;
    live_interface.close = printing_interface->close;
    current_interface = &live_interface;
}

// Runs on the main thread, where on_audio_thread is false, so live_message prints these notes
// instead of queueing them again.
void print_engine_notes() {
    EngineNote note{};
    while (engine_notes.pop(note)) live_message(note.kind, LEVEL_NORMAL, "%s", note.text);
}

// JACK's process callback, run once a period: it gathers the MIDI events, hands them with the
// audio buffers to live_run_period, and measures how much of the period that took.
int process(jack_nframes_t frames, void*) {
    on_audio_thread = true;
    const Clock::time_point start = Clock::now();
    // Acquire pairs with the release store in run_live, so once this reads true the port pointers
    // and their count are visible here.
    if (!ports_ready.load(std::memory_order_acquire)) return 0;
    void* midi = jack_port_get_buffer(midi_port, frames);
    const uint32_t arrived = jack_midi_get_event_count(midi);
    const auto count = static_cast<int32_t>(std::min<uint32_t>(arrived, LIVE_MAX_PERIOD_MESSAGES));
    for (int32_t i = 0; i < count; ++i) {
        jack_midi_event_t event{};
        jack_midi_event_get(&event, midi, static_cast<uint32_t>(i));
        period_messages[i] = LiveMessage{event.time, event.size, event.buffer};
    }
    // Events JACK had to drop plus those beyond the array's size: 2 dropped and 3 too many give 5.
    const uint32_t lost = jack_midi_get_lost_event_count(midi) + (arrived - static_cast<uint32_t>(count));
    auto* left = static_cast<float*>(jack_port_get_buffer(audio_ports[0], frames));
    auto* right = audio_port_count > 1 ? static_cast<float*>(jack_port_get_buffer(audio_ports[1], frames)) : nullptr;
    live_run_period(period_messages, count, lost, left, right, static_cast<int32_t>(frames),
                    jack_last_frame_time(client));
    // At 48000 Hz, 256 frames last about 5.33 ms, so 1.6 ms of work gives about 300 permille; the
    // cap at 1e6 keeps the conversion to uint32_t in range.
    const double period_seconds = static_cast<double>(frames) / live_output.rate;
    const double used = std::chrono::duration<double>(Clock::now() - start).count();
    const auto permille = static_cast<uint32_t>(std::min(used / period_seconds * 1000.0, 1e6));
    load_permille.store(permille, std::memory_order_relaxed);
    if (permille > peak_load_permille.load(std::memory_order_relaxed))
        peak_load_permille.store(permille, std::memory_order_relaxed);
    return 0;
}

int on_xrun(void*) {
    xruns.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

bool register_ports(bool mono) {
    midi_port = jack_port_register(client, "midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput | JackPortIsTerminal, 0);
    audio_port_count = mono ? 1 : 2;
    const char* names[2] = {mono ? "mono" : "left", "right"};
    for (int32_t p = 0; p < audio_port_count; ++p)
        audio_ports[p] = jack_port_register(client, names[p], JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    for (int32_t p = 0; p < audio_port_count; ++p)
        if (!audio_ports[p]) return false;
    return midi_port != nullptr;
}

void show_progress(int32_t done, int32_t total) {
    static Clock::time_point last{};
    if (!terminal_is_tty(TERMINAL_STDERR) || current_interface->verbosity < 0) return;
    // At most about ten updates a second, but the final one is exempt so the shown count ends
    // complete.
    if (done != total && Clock::now() - last < std::chrono::milliseconds(100)) return;
    last = Clock::now();
    char text[80];
    std::snprintf(text, sizeof text, "Loading instruments: %d of %d", done, total);
    std::lock_guard<std::mutex> hold(print_lock);
    show_status_line(text);
}

void show_status() {
    const LiveStatistics s = live_statistics();
    char last[64];
    describe_live_message(s.last_message, last, sizeof last);
    char text[200];
    // exchange(0) restarts the peak, so the line shows the highest load since the previous status
    // line; permille divided by ten gives percent.
    std::snprintf(text, sizeof text, "voices %3d  load %3u%% (peak %u%%)  xruns %llu  volume %d  last: %s", s.voices,
                  load_permille.load() / 10, peak_load_permille.exchange(0) / 10,
                  static_cast<unsigned long long>(xruns.load()), s.amplification, last);
    std::lock_guard<std::mutex> hold(print_lock);
    show_status_line(text);
}

void report_summary() {
    const LiveStatistics s = live_statistics();
    current_interface->message(MSG_INFO, LEVEL_NORMAL,
                               "Live: %llu messages received, %llu lost, %llu notes skipped while their instrument "
                               "loaded, %llu xruns, the callback's peak load %u.%u%% of a period",
                               static_cast<unsigned long long>(s.messages),
                               static_cast<unsigned long long>(s.messages_lost),
                               static_cast<unsigned long long>(s.notes_skipped),
                               static_cast<unsigned long long>(xruns.load()), peak_load_permille.load() / 10,
                               peak_load_permille.load() % 10);
    if (notes_dropped.load() > 0)
        current_interface->message(MSG_WARNING, LEVEL_NORMAL, "Live: %llu engine messages were dropped",
                                   static_cast<unsigned long long>(notes_dropped.load()));
}

// A server gone is one error and the end of the program, never a wait on it.
void leave_if_server_gone(bool keys) {
    if (!jack_server_gone()) return;
    print_engine_notes();
    clear_status_line();
    // Restored before leaving, or the user's shell would be left in key mode.
    if (keys) terminal_restore();
    exit_for_lost_server();
}

// Until Ctrl-C, q, or the server going away.
void play_until_quit(bool keys) {
    Clock::time_point next_status = Clock::now();
    while (!quit_requested()) {
        leave_if_server_gone(keys);
        print_engine_notes();
        if (keys) {
            const int32_t key = terminal_read_key(MAIN_LOOP_MS);
            if (key == 'q' || key == 'Q') break;
            if (key == '+' || key == '=') live_change_volume(VOLUME_STEP);
            if (key == '-' || key == '_') live_change_volume(-VOLUME_STEP);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(MAIN_LOOP_MS));
        }
        if (keys && Clock::now() >= next_status) {
            show_status();
            next_status = Clock::now() + STATUS_EVERY;
        }
    }
}

}  // namespace

int run_live(const CliOptions& o, const std::function<bool()>& set_up) {
    install_live_interface(o.verbosity);
    client = open_jack_client(o.jack_name.c_str());
    if (!client) return 1;
    live_output = OutputMode{};
    // Must be known before set_up, control_ratio_for and the callback, which divides the period
    // length by it.
    live_output.rate = static_cast<int32_t>(jack_get_sample_rate(client));
    live_output.encoding = FLAG_FLOAT | (o.mono ? FLAG_MONO : 0);
    live_output.id_name = "JACK live input";
    live_output.id_letter = 'l';
    current_output = &live_output;
    engine_settings.control_ratio = control_ratio_for(live_output.rate, o.controls_per_second);
    if (!set_up()) {
        jack_client_close(client);
        return 1;
    }
    live_start(o.preload == PRELOAD_NONE ? LOAD_ON_DEMAND : LOAD_EVERYTHING, show_progress);
    clear_status_line();
    // JACK wants its callbacks set while the client is inactive, so both come before
    // jack_activate.
    jack_set_process_callback(client, process, nullptr);
    jack_set_xrun_callback(client, on_xrun, nullptr);
    // Active before the ports exist: whoever finds the ports finds them played.
    if (jack_activate(client) != 0 || !register_ports(o.mono)) {
        current_interface->message(MSG_ERROR, LEVEL_NORMAL, "JACK: the client could not be started");
        // ports_ready is still false, so an active callback returns early and does not enter
        // live_run_period during this clean-up.
        live_finish();
        jack_client_close(client);
        return 1;
    }
    ports_ready.store(true, std::memory_order_release);
    if (o.jack_connect) connect_to_playback(client, audio_ports, audio_port_count);
    current_interface->message(MSG_INFO, LEVEL_NORMAL, "Live: playing %s:midi_in at %d Hz; Ctrl-C%s quits",
                               jack_get_client_name(client), live_output.rate,
                               terminal_is_tty(TERMINAL_STDIN) ? " or q" : "");
    // True only when key mode was really entered, so terminal_restore is called only to undo it.
    const bool keys = terminal_is_tty(TERMINAL_STDIN) && terminal_enter_key_mode();
    play_until_quit(keys);
    if (keys) terminal_restore();
    // The server may have gone as the loop ended; the terminal is already restored, hence false.
    leave_if_server_gone(false);
    // After this the callback no longer runs, so the drain below gets the last notes and no new
    // ones arrive.
    jack_deactivate(client);
    print_engine_notes();
    clear_status_line();
    report_summary();
    jack_client_close(client);
    live_finish();
    return 0;
}

#endif
