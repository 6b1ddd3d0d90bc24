// The JACK side of the live and JACK output tests: writes the test songs, sends
// a song's messages into sonivera's MIDI port, each at the frame where the file
// render applies it, and records sonivera's audio ports.
//
//   song_client make-song NAME SONG.mid
//   song_client live CLIENT BANK.sf2 SONG.mid RENDER.f32    freewheeling: the recording
//                                                          must equal the render exactly
//   song_client sounds-after CLIENT BANK.sf2 SONG.mid SECONDS   silence before SECONDS, sound
//                                                          after it (the song's clock holds a
//                                                          second at 0.5 s)
//   song_client file CLIENT RENDER.f32                     freewheeling, records a song that
//                                                          sonivera plays with -t jack --no-connect
//   song_client burst CLIENT COUNT                         COUNT note messages in one period
//   song_client play CLIENT BANK.sf2 SONG.mid SECONDS      the song's first SECONDS in real
//                                                          time, the server pacing itself
//
// The frames come from the engine's own event list: the song is read by the
// program's reader, with the bank open so that banks resolve as in the render.
// Sender and recorder are two clients, so that the graph runs sender,
// synthesizer, recorder in that order within one period: the recording's frame
// i is frame i of the song, a delay of 0 frames. Exit status 0 when the check
// holds.
#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "engine/play.h"
#include "engine/settings.h"
#include "input/event.h"
#include "input/midi_file.h"
#include "instruments/soundfont.h"
#include "interfaces/stderr_interface.h"
#include "output/file_output.h"
#include "tools/fixtures/event_messages.h"
#include "tools/fixtures/midi_writer.h"

namespace {

// The song's frame i is the recording's frame i + GRAPH_DELAY_FRAMES: the live
// player's audio leaves 20 frames after its messages, and the graph adds
// nothing (measured once).
constexpr int64_t GRAPH_DELAY_FRAMES = 20;
// The song starts at a multiple of this many frames of the server's clock,
// where the live player begins a block as the file player does at the song's
// start.
constexpr jack_nframes_t BLOCK_FRAMES = 4096;
constexpr auto PORT_WAIT = std::chrono::seconds(15);

struct Scheduled {
    int64_t frame;
    std::vector<uint8_t> bytes;
};

// --- songs -------------------------------------------------------------------

constexpr int DIVISION = 480;

MidiTrack song_programs() {
    MidiTrack t;
    t.program(0, 0, 0).note_on(0, 0, 60, 100).note_off(240, 0, 60);
    t.program(0, 0, 24).note_on(0, 0, 64, 90).program(120, 1, 40).note_on(0, 1, 55, 80);
    t.note_off(240, 0, 64).controller(0, 1, 0, 0).program(0, 1, 73).note_on(0, 1, 67, 100);
    return t.note_off(360, 1, 55).note_off(0, 1, 67);
}

MidiTrack song_sustain() {
    MidiTrack t;
    t.program(0, 0, 0).controller(0, 0, 64, 127).note_on(0, 0, 60, 100).note_off(120, 0, 60);
    t.note_on(60, 0, 64, 100).note_off(120, 0, 64).note_on(60, 0, 67, 100).note_off(120, 0, 67);
    return t.controller(240, 0, 64, 0).note_on(60, 0, 72, 100).note_off(240, 0, 72);
}

MidiTrack song_bend() {
    MidiTrack t;
    t.program(0, 0, 19).controller(0, 0, 101, 0).controller(0, 0, 100, 0).controller(0, 0, 6, 12);
    t.note_on(0, 0, 60, 100);
    for (int step = 0; step <= 16; ++step) t.pitch_bend(30, 0, std::min(16383, 8192 + step * 512));
    t.controller(0, 0, 101, 127).controller(0, 0, 100, 127).controller(0, 0, 6, 5);  // null RPN: range back to 2
    for (int step = 0; step <= 8; ++step) t.pitch_bend(30, 0, 8192 - step * 1024);
    return t.note_off(60, 0, 60);
}

MidiTrack song_drums() {
    MidiTrack t;
    t.sysex(0, gs_rhythm_part(1, true)).note_on(0, 0, 36, 110).note_on(0, 9, 42, 90);
    t.note_off(120, 0, 36).note_on(0, 0, 38, 100).note_off(120, 0, 38).note_off(0, 9, 42);
    return t.program(0, 0, 0).note_on(0, 0, 49, 100).note_off(480, 0, 49);
}

MidiTrack song_channels() {
    MidiTrack t;
    for (int c = 0; c < 16; ++c) {
        t.program(0, c, c * 8).controller(0, c, 7, 60 + c * 4).controller(0, c, 10, c * 8);
        t.controller(0, c, 11, 127 - c * 3).note_on(20, c, 48 + c * 2, 70 + c);
    }
    for (int c = 0; c < 16; ++c) t.note_off(30, c, 48 + c * 2);
    return t;
}

// A note at 0 s and the same instrument again at 1 s (tick 960 at 120 beats a minute).
MidiTrack song_repeat() {
    MidiTrack t;
    t.program(0, 0, 5).note_on(0, 0, 60, 100).note_off(240, 0, 60);
    return t.note_on(720, 0, 62, 100).note_off(480, 0, 62);
}

bool write_song(const std::string& name, const std::string& path) {
    struct Named {
        const char* name;
        MidiTrack (*make)();
    };
    static const Named songs[] = {{"programs", song_programs}, {"sustain", song_sustain}, {"bend", song_bend},
                                  {"drums", song_drums},       {"channels", song_channels},
                                  {"repeat", song_repeat}};
    for (const Named& song : songs) {
        if (name != song.name) continue;
        MidiTrack track = song.make();
        track.tempo(0, 500000).end(0);
        std::vector<uint8_t> bytes = build_midi_file(0, DIVISION, {track});
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return true;
    }
    std::fprintf(stderr, "no song %s\n", name.c_str());
    return false;
}

// --- the song's messages -----------------------------------------------------

// GS rhythm-part messages for the channels the song turned drum or melodic;
// the reader applies them to the whole song, so they go first.
void add_drum_parts(std::vector<Scheduled>& out, int32_t before, int32_t after) {
    for (int c = 0; c < 16; ++c) {
        const bool was = (before >> c) & 1;
        const bool is = (after >> c) & 1;
        if (was == is) continue;
        const int part = c == 9 ? 0 : c < 9 ? c + 1 : c;
        std::vector<uint8_t> bytes = {0xF0};
        for (uint8_t b : gs_rhythm_part(part, is)) bytes.push_back(b);
        out.push_back({0, bytes});
    }
}

bool schedule_song(const char* bank, const char* song, int32_t rate, std::vector<Scheduled>& out) {
    install_stderr_interface(0, false);
    static OutputMode mode{};
    mode.rate = rate;
    mode.encoding = FLAG_FLOAT;
    current_output = &mode;
    engine_settings.gs_drum_part_check = 1;
    if (open_soundfont(bank, soundfont_default_order) != 0) return false;
    const int32_t drums_before = engine_settings.drum_channel_default_mask;
    int32_t count = 0;
    int32_t length = 0;
    MidiEvent* events = read_song(song, &count, &length);
    if (!events) return false;
    add_drum_parts(out, drums_before, engine_settings.drum_channel_mask);
    for (int32_t i = 0; i < count && events[i].type != EV_END_OF_SONG; ++i)
        for (std::vector<uint8_t>& bytes : messages_of_event(events[i])) out.push_back({events[i].time, bytes});
    std::free(events);
    return true;
}

std::vector<float> read_floats(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

// --- clients -----------------------------------------------------------------

void quiet(const char*) {}

jack_client_t* open_client(const std::string& name) {
    jack_set_error_function(quiet);
    jack_client_t* client = jack_client_open(name.c_str(), JackNoStartServer, nullptr);
    if (!client) std::fprintf(stderr, "cannot open JACK client %s\n", name.c_str());
    return client;
}

bool connect_when_there(jack_client_t* client, const std::string& from, const std::string& to) {
    const auto until = std::chrono::steady_clock::now() + PORT_WAIT;
    while (std::chrono::steady_clock::now() < until) {
        if (jack_port_by_name(client, from.c_str()) && jack_port_by_name(client, to.c_str())) {
            const int rc = jack_connect(client, from.c_str(), to.c_str());
            if (rc == 0 || rc == EEXIST) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::fprintf(stderr, "cannot connect %s to %s\n", from.c_str(), to.c_str());
    return false;
}

// The song's frames are counted by the sender, from the period after the one in
// which it saw `start`; it names the song frame each period starts at, and the
// recorder, which runs after it in every period, files the period there. (The
// server's own frame time follows the wall clock, which freewheeling leaves.)
// A pause holds the song's clock for a while of wall-clock time, periods going
// on meanwhile unrecorded: time for a loader thread, whatever the pace.
struct Session {
    jack_client_t* sender = nullptr;
    jack_client_t* recorder = nullptr;
    std::vector<Scheduled> schedule;
    size_t next = 0;
    std::vector<float> left, right;  // preallocated recording
    size_t recorded = 0;
    std::atomic<bool> start{false};
    bool started = false;
    int64_t song_frames = 0;
    std::atomic<int64_t> period_song_start{-1};
    std::atomic<bool> done{false};
    std::atomic<uint32_t> refused{0};
    std::atomic<int64_t> recorder_periods{0};
    int64_t pause_at = -1;  // song frame
    std::chrono::milliseconds pause_length{0};
    std::chrono::steady_clock::time_point resume_at{};
    bool paused = false;
    jack_port_t* midi_out = nullptr;
    jack_port_t* in[2] = {};
    // For `file`: the recording starts at the first sound.
    bool from_first_sound = false;
};

// Whether the song's clock stands still in this period.
bool holding(Session& s) {
    if (!s.paused && s.pause_at >= 0 && s.song_frames >= s.pause_at) {
        s.paused = true;
        s.pause_at = -1;
        s.resume_at = std::chrono::steady_clock::now() + s.pause_length;
    }
    if (s.paused && std::chrono::steady_clock::now() >= s.resume_at) s.paused = false;
    return s.paused;
}

int send(jack_nframes_t frames, void* arg) {
    auto* s = static_cast<Session*>(arg);
    void* out = jack_port_get_buffer(s->midi_out, frames);
    jack_midi_clear_buffer(out);
    if (!s->started || holding(*s)) {
        s->started = s->start.load() && (jack_last_frame_time(s->sender) + frames) % BLOCK_FRAMES == 0;
        s->period_song_start.store(-1);
        return 0;
    }
    const int64_t first = s->song_frames;
    s->period_song_start.store(first);
    s->song_frames += frames;
    while (s->next < s->schedule.size() && s->schedule[s->next].frame < first + frames) {
        const Scheduled& m = s->schedule[s->next++];
        const auto offset = static_cast<jack_nframes_t>(std::max<int64_t>(m.frame - first, 0));
        if (jack_midi_event_write(out, offset, m.bytes.data(), m.bytes.size()) != 0) s->refused.fetch_add(1);
    }
    return 0;
}

int record(jack_nframes_t frames, void* arg) {
    auto* s = static_cast<Session*>(arg);
    s->recorder_periods.fetch_add(1);
    auto* left = static_cast<const float*>(jack_port_get_buffer(s->in[0], frames));
    auto* right = static_cast<const float*>(jack_port_get_buffer(s->in[1], frames));
    jack_nframes_t from = 0;
    size_t at = s->recorded;
    if (s->from_first_sound) {
        if (s->recorded == 0)
            while (from < frames && left[from] == 0.0f && right[from] == 0.0f) ++from;
    } else {
        const int64_t song_start = s->period_song_start.load();
        if (song_start < 0) return 0;
        const int64_t recorded_start = song_start - GRAPH_DELAY_FRAMES;
        if (recorded_start < 0) from = static_cast<jack_nframes_t>(-recorded_start);
        at = static_cast<size_t>(std::max<int64_t>(recorded_start, 0));
    }
    for (jack_nframes_t i = from; i < frames && at < s->left.size(); ++i, ++at) {
        s->left[at] = left[i];
        s->right[at] = right[i];
    }
    s->recorded = at;
    if (s->recorded >= s->left.size()) s->done.store(true);
    return 0;
}

bool wait_until(const std::atomic<bool>& flag, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!flag.load()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Opens the recorder on `target`'s two audio ports and, unless `midi` is false,
// the sender on its MIDI port.
bool set_up(Session& s, const std::string& target, bool midi, bool freewheel) {
    // Both clients first: the server takes no new client while it freewheels.
    s.recorder = open_client("recorder");
    if (!s.recorder) return false;
    s.in[0] = jack_port_register(s.recorder, "left", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    s.in[1] = jack_port_register(s.recorder, "right", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(s.recorder, record, &s);
    if (midi) {
        s.sender = open_client("sender");
        if (!s.sender) return false;
        s.midi_out = jack_port_register(s.sender, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback(s.sender, send, &s);
        if (jack_activate(s.sender) != 0) return false;
    }
    if (jack_activate(s.recorder) != 0) return false;
    // The dummy driver's own pacing, which follows the wall clock, has been seen
    // to stop for good on a loaded machine; freewheeling it does not pace.
    if (freewheel) jack_set_freewheel(s.recorder, 1);
    const std::string recorder = jack_get_client_name(s.recorder);
    if (!connect_when_there(s.recorder, target + ":left", recorder + ":left") ||
        !connect_when_there(s.recorder, target + ":right", recorder + ":right"))
        return false;
    return !midi ||
           connect_when_there(s.sender, std::string(jack_get_client_name(s.sender)) + ":out", target + ":midi_in");
}

void close_clients(Session& s) {
    if (s.sender) jack_client_close(s.sender);
    if (s.recorder) jack_client_close(s.recorder);
}

// A few periods after the last connection, and a while of the wall clock's
// for the notices of the connections, every client knows the graph.
void let_graph_settle(const Session& s) {
    const int64_t until = s.recorder_periods.load() + 20;
    while (s.recorder_periods.load() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Freewheeling, the server waits for every client in every period: no period
// is lost to a busy machine, so the recording is the same each time.
bool run_freewheeling(Session& s) {
    let_graph_settle(s);
    s.start.store(true);
    const bool finished = wait_until(s.done, std::chrono::seconds(60));
    jack_set_freewheel(s.recorder, 0);
    close_clients(s);
    return finished;
}

// Value for value, bit for bit (a NaN would never compare equal).
int compare(const Session& s, const std::vector<float>& render) {
    for (size_t i = 0; i < s.left.size(); ++i) {
        const float want[2] = {render[2 * i], render[2 * i + 1]};
        const float got[2] = {s.left[i], s.right[i]};
        if (std::memcmp(want, got, sizeof want) != 0) {
            std::fprintf(stderr, "frame %zu (delay %lld): recorded %.9g %.9g, the render has %.9g %.9g\n", i,
                         static_cast<long long>(GRAPH_DELAY_FRAMES), got[0], got[1], want[0], want[1]);
            return 1;
        }
    }
    std::printf("%zu frames equal the render\n", s.left.size());
    return 0;
}

int32_t server_rate() {
    jack_client_t* probe = open_client("probe");
    if (!probe) return 0;
    const auto rate = static_cast<int32_t>(jack_get_sample_rate(probe));
    jack_client_close(probe);
    return rate;
}

int play_live(const std::string& target, const char* bank, const char* song, const char* render_path) {
    Session s;
    const int32_t rate = server_rate();
    if (rate == 0 || !schedule_song(bank, song, rate, s.schedule)) return 1;
    const std::vector<float> render = read_floats(render_path);
    if (render.size() < 2) {
        std::fprintf(stderr, "%s: no render\n", render_path);
        return 1;
    }
    s.left.assign(render.size() / 2, 0.0f);
    s.right.assign(render.size() / 2, 0.0f);
    if (!set_up(s, target, true, true)) return 1;
    const bool finished = run_freewheeling(s);
    if (!finished) {
        std::fprintf(stderr, "the recording did not finish\n");
        return 1;
    }
    if (s.refused.load() > 0) {
        std::fprintf(stderr, "%u messages did not fit into their period\n", s.refused.load());
        return 1;
    }
    return compare(s, render);
}

double peak(const Session& s, size_t from, size_t to) {
    double largest = 0.0;
    for (size_t i = from; i < std::min(to, s.left.size()); ++i)
        largest = std::max({largest, std::fabs(double{s.left[i]}), std::fabs(double{s.right[i]})});
    return largest;
}

int sounds_after(const std::string& target, const char* bank, const char* song, double seconds) {
    Session s;
    const int32_t rate = server_rate();
    if (rate == 0 || !schedule_song(bank, song, rate, s.schedule)) return 1;
    const auto split = static_cast<size_t>(seconds * rate);
    s.left.assign(split + static_cast<size_t>(rate), 0.0f);
    s.right.assign(s.left.size(), 0.0f);
    // The song's clock holds at its first half second for a second of the wall
    // clock's: the loader's time to load the instrument asked for at frame 0.
    s.pause_at = rate / 2;
    s.pause_length = std::chrono::milliseconds(1000);
    if (!set_up(s, target, true, true) || !run_freewheeling(s)) return 1;
    const double before = peak(s, 0, split);
    const double after = peak(s, split, s.left.size());
    std::printf("peak before %.6f, after %.6f\n", before, after);
    return before == 0.0 && after > 0.001 ? 0 : 1;
}

int record_file(const std::string& target, const char* render_path) {
    const std::vector<float> render = read_floats(render_path);
    size_t silent = 0;
    while (silent < render.size() && render[silent] == 0.0f) ++silent;
    silent /= 2;
    if (2 * silent >= render.size()) {
        std::fprintf(stderr, "%s: a silent render\n", render_path);
        return 1;
    }
    Session s;
    s.from_first_sound = true;
    s.left.assign(render.size() / 2 - silent, 0.0f);
    s.right.assign(s.left.size(), 0.0f);
    if (!set_up(s, target, false, true)) return 1;
    let_graph_settle(s);
    const bool finished = wait_until(s.done, std::chrono::seconds(60));
    jack_set_freewheel(s.recorder, 0);
    close_clients(s);
    if (!finished) {
        std::fprintf(stderr, "the song did not come (%zu of %zu frames)\n", s.recorded, s.left.size());
        return 1;
    }
    return compare(s, std::vector<float>(render.begin() + static_cast<std::ptrdiff_t>(2 * silent), render.end()));
}

// Sends the song in real time for `seconds` of it, the server pacing itself.
int play_paced(const std::string& target, const char* bank, const char* song, double seconds) {
    Session s;
    const int32_t rate = server_rate();
    if (rate == 0 || !schedule_song(bank, song, rate, s.schedule)) return 1;
    s.left.assign(static_cast<size_t>(seconds * rate), 0.0f);
    s.right.assign(s.left.size(), 0.0f);
    if (!set_up(s, target, true, false)) return 1;
    let_graph_settle(s);
    s.start.store(true);
    const bool finished = wait_until(s.done, std::chrono::seconds(static_cast<int64_t>(seconds) + 30));
    close_clients(s);
    std::printf("played %zu frames, peak %.3f\n", s.recorded, peak(s, 0, s.left.size()));
    return finished ? 0 : 1;
}

int burst(const std::string& target, int count) {
    Session s;
    for (int i = 0; i < count; ++i) {
        const uint8_t note = static_cast<uint8_t>(36 + i % 48);
        s.schedule.push_back({0, {static_cast<uint8_t>(i % 2 == 0 ? 0x90 : 0x80), note, 100}});
    }
    s.left.assign(4096, 0.0f);
    s.right.assign(4096, 0.0f);
    if (!set_up(s, target, true, true) || !run_freewheeling(s)) return 1;
    std::printf("sent %d refused %u\n", count - static_cast<int>(s.refused.load()), s.refused.load());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "make-song" && argc == 4) return write_song(argv[2], argv[3]) ? 0 : 1;
    if (command == "live" && argc == 6) return play_live(argv[2], argv[3], argv[4], argv[5]);
    if (command == "sounds-after" && argc == 6) return sounds_after(argv[2], argv[3], argv[4], std::atof(argv[5]));
    if (command == "file" && argc == 4) return record_file(argv[2], argv[3]);
    if (command == "burst" && argc == 4) return burst(argv[2], std::atoi(argv[3]));
    if (command == "play" && argc == 6) return play_paced(argv[2], argv[3], argv[4], std::atof(argv[5]));
    std::fprintf(stderr, "usage: see the head of tests/jack/song_client.cpp\n");
    return 2;
}
