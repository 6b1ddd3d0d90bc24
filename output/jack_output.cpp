/*
 * Carries the song from the play thread to a callback on the audio thread, with a ring buffer as
 * the only path for samples. jack_output converts each buffer to floats and writes whole frames;
 * process takes them out, parts the channels and fills the ports. Flush and purge are requests:
 * the play thread sets an atomic flag and polls until the callback answers. connect_jack_output
 * must come before the first open, and the ring and ports made by that open serve the later songs
 * too.
 */
#include "output/jack_output.h"

#ifdef SONIVERA_HAVE_JACK
#include <jack/ringbuffer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "engine/convert.h"
#include "output/jack_client.h"

namespace {

// About 2.7 s of stereo at 48 kHz; a song starts once half of it is full.
constexpr size_t RING_BYTES = size_t{1} << 20;
constexpr size_t MAX_PERIOD_FRAMES = 16384;
constexpr auto WAIT_STEP = std::chrono::milliseconds(1);

jack_client_t* client = nullptr;
jack_port_t* ports[2] = {};
int32_t port_count = 0;
bool connect_to_system = true;
jack_ringbuffer_t* ring = nullptr;
// Used by process alone, as the stop between the ring and the separate port buffers. Its size is
// why one call takes no more than MAX_PERIOD_FRAMES.
float interleaved[2 * MAX_PERIOD_FRAMES];

std::atomic<bool> ports_connected{false};
std::atomic<bool> freewheeling{false};
std::atomic<bool> started{false};
std::atomic<bool> flushing{false};
std::atomic<bool> drained{false};
std::atomic<bool> purge_asked{false};
std::atomic<uint64_t> late_frames{0};

// 8 bytes in stereo, 4 in mono. It is 0 until register_ports has set port_count, so nothing may
// divide by it before then.
size_t frame_bytes() { return sizeof(float) * static_cast<size_t>(port_count); }

// Half the ring is 524288 bytes, or 65536 stereo frames. A song shorter than that never fills
// half, so a flush lets it start with what there is; unconnected ports hold back both cases.
bool may_start() {
    if (!ports_connected.load(std::memory_order_acquire)) return false;
    return flushing.load(std::memory_order_acquire) || jack_ringbuffer_read_space(ring) >= RING_BYTES / 2;
}

// Freewheeling, the server runs as fast as its clients: the callback may wait
// for the song instead of playing silence, so nothing is ever late.
void wait_while_freewheeling(size_t bytes) {
    // Each of the other conditions ends a wait that might otherwise never end: after a flush no
    // more samples come, and a purge is only answered by a later call of process.
    while (freewheeling.load(std::memory_order_acquire) && !flushing.load(std::memory_order_acquire) &&
           !purge_asked.load(std::memory_order_acquire) && jack_ringbuffer_read_space(ring) < bytes)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

int process(jack_nframes_t frames, void*) {
    float* out[2] = {};
    for (int32_t p = 0; p < port_count; ++p) out[p] = static_cast<float*>(jack_port_get_buffer(ports[p], frames));
    // The ring has one reader and one writer without a lock, so only this thread may empty it.
    // Clearing the flag is the answer jack_purge waits for.
    if (purge_asked.load(std::memory_order_acquire)) {
        jack_ringbuffer_read_advance(ring, jack_ringbuffer_read_space(ring));
        purge_asked.store(false, std::memory_order_release);
    }
    // Once set, started stays set when the ring falls below half; otherwise playback would stop
    // and start with the fill level.
    if (!started.load(std::memory_order_acquire) && may_start()) started.store(true, std::memory_order_release);
    size_t taken = 0;
    if (started.load(std::memory_order_acquire)) {
        const size_t wanted = std::min<size_t>(frames, MAX_PERIOD_FRAMES);
        wait_while_freewheeling(wanted * frame_bytes());
        const size_t ready = jack_ringbuffer_read_space(ring) / frame_bytes();
        taken = std::min(wanted, ready);
        jack_ringbuffer_read(ring, reinterpret_cast<char*>(interleaved), taken * frame_bytes());
        // With 1024 frames asked for and 700 in the ring, 324 are missing. During a flush that is
        // the end of the song; at other times they count as late. A song that ends exactly on a
        // period is drained by the next call, which takes 0.
        if (taken < frames) {
            if (flushing.load(std::memory_order_acquire))
                drained.store(true, std::memory_order_release);
            else
                late_frames.fetch_add(frames - taken, std::memory_order_relaxed);
        }
    }
    // The whole port buffer is written in every call, with silence after the frames taken, and
    // nothing but silence before the song starts.
    for (int32_t p = 0; p < port_count; ++p) {
        for (size_t i = 0; i < taken; ++i) out[p][i] = interleaved[i * static_cast<size_t>(port_count) + p];
        std::fill(out[p] + taken, out[p] + frames, 0.0f);
    }
    return 0;
}

// A song starts once every port is connected, so that no channel misses its start.
void on_connection(jack_port_id_t, jack_port_id_t, int, void*) {
    bool all = true;
    for (int32_t p = 0; p < port_count; ++p) all = all && jack_port_connected(ports[p]) > 0;
    ports_connected.store(all, std::memory_order_release);
}

void on_freewheel(int starting, void*) { freewheeling.store(starting != 0, std::memory_order_release); }

// Run at exit. A client whose server is gone is not handed to libjack again.
void close_client() {
    if (client && !jack_server_gone()) jack_client_close(client);
    client = nullptr;
}

// Waits until `done` says so; a server that went away ends the program.
template <typename Done>
void wait_for(Done done) {
    // The callback stops answering when the server goes away, so each round asks for that too;
    // without it the play thread would wait forever.
    while (!done()) {
        if (jack_server_gone()) exit_for_lost_server();
        std::this_thread::sleep_for(WAIT_STEP);
    }
}

bool register_ports(bool mono) {
    port_count = mono ? 1 : 2;
    const char* names[2] = {mono ? "mono" : "left", "right"};
    for (int32_t p = 0; p < port_count; ++p) {
        ports[p] = jack_port_register(client, names[p], JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        if (!ports[p]) {
            jack_output_mode.handle = -1;
            current_interface->message(MSG_ERROR, LEVEL_NORMAL, "JACK: cannot register the port %s", names[p]);
            return false;
        }
    }
    return true;
}

int32_t jack_open() {
    if (!client) return -1;
    // Whatever encoding was asked for, only the mono flag survives, since the ports carry floats.
    jack_output_mode.encoding = FLAG_FLOAT | (jack_output_mode.encoding & FLAG_MONO);
    started.store(false);
    flushing.store(false);
    drained.store(false);
    late_frames.store(0);
    if (ring) return 0;  // the ports stay from the first song on
    ring = jack_ringbuffer_create(RING_BYTES);
    if (!ring || !register_ports(jack_output_mode.encoding & FLAG_MONO)) return -1;
    // The callbacks are set before activation, as JACK requires, and by then the ring and ports
    // that process uses exist. Ports can be connected only once the client is active.
    jack_set_process_callback(client, process, nullptr);
    jack_set_port_connect_callback(client, on_connection, nullptr);
    jack_set_freewheel_callback(client, on_freewheel, nullptr);
    if (jack_activate(client) != 0) {
        current_interface->message(MSG_ERROR, LEVEL_NORMAL, "JACK: the client could not be activated");
        return -1;
    }
    if (connect_to_system) connect_to_playback(client, ports, port_count);
    return 0;
}

// Nothing to do between songs: the client stays active and is closed at exit.
void jack_close() {}

void jack_output(int32_t* buffer, int32_t frames) {
    const uint32_t bytes = convert_frames(buffer, frames, jack_output_mode.encoding);
    const char* data = reinterpret_cast<const char*>(buffer);
    size_t written = 0;
    while (written < bytes) {
        // The ring keeps one byte free, so an empty one has room for 1048575 bytes. Rounding down
        // to whole stereo frames gives 1048568, and the callback never finds half a frame.
        const size_t room = jack_ringbuffer_write_space(ring) / frame_bytes() * frame_bytes();
        if (room == 0) {
            // A full ring holds the play thread here until the callback has taken a frame, which
            // keeps the song at the server's pace.
            wait_for([] { return jack_ringbuffer_write_space(ring) >= frame_bytes(); });
            continue;
        }
        const size_t piece = std::min<size_t>(room, bytes - written);
        jack_ringbuffer_write(ring, data + written, piece);
        written += piece;
    }
}

void jack_flush() {
    // Set before the wait, because a short song may need it to start at all, and drained is only
    // set while flushing.
    flushing.store(true, std::memory_order_release);
    wait_for([] { return drained.load(std::memory_order_acquire); });
    const uint64_t late = late_frames.load();
    if (late > 0)
        current_interface->message(MSG_WARNING, LEVEL_NORMAL,
                                   "JACK: %llu frames came too late and were played as silence",
                                   static_cast<unsigned long long>(late));
    started.store(false, std::memory_order_release);
    flushing.store(false, std::memory_order_release);
    drained.store(false, std::memory_order_release);
}

void jack_purge() {
    purge_asked.store(true, std::memory_order_release);
    wait_for([] { return !purge_asked.load(std::memory_order_acquire); });
    started.store(false, std::memory_order_release);
}

}  // namespace

int32_t connect_jack_output(const char* name, bool connect) {
    connect_to_system = connect;
    client = open_jack_client(name);
    if (!client) return -1;
    std::atexit(close_client);
    jack_output_mode.rate = static_cast<int32_t>(jack_get_sample_rate(client));
    return 0;
}

// The 48000 stands until connect_jack_output puts the server's rate in its place.
OutputMode jack_output_mode = {
    48000, FLAG_FLOAT, -1, {0, 0, 0, 0, 0}, "JACK audio server", 'j', nullptr,
    jack_open, jack_close, jack_output, jack_flush, jack_purge,
};
#endif
