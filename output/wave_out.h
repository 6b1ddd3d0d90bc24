// The Windows sound-card output mode ('d'): a ring of fragments of
// FRAGMENT_FRAMES frames each. output fills a free fragment with one engine
// buffer and queues it at the device; the device hands finished fragments back
// through wave_done. With no fragment free, output sleeps wait_ms and looks
// again, which paces the engine to the sound card.
//
// The ring and its pacing are written against WaveDevice, so that a fake device
// drives them in tests; the wave-out service of Windows is the device of the
// Windows build (wave_out_device.cpp).
//
// Threads: the play thread opens, feeds, flushes, purges and closes the mode;
// wave_done runs on a thread of the audio system and only pushes a fragment
// back onto the free stack, under buffer_lock. Nothing else is locked, and no
// other call is made while the lock is held.
#pragma once

#include <cstdint>

#include "engine/settings.h"

constexpr int32_t FRAGMENT_FRAMES = 4096;

// One device buffer: a header record of the device's own and a data block.
struct Fragment {
    void* header = nullptr;   // the device's header record (header_bytes long)
    uint8_t* data = nullptr;  // fragment_bytes long
    uint32_t length = 0;      // bytes of data queued with the last write
    bool prepared = false;    // the header is prepared for the device
};

// PCM format the device is asked to play.
struct WaveFormat {
    int32_t channels;
    int32_t rate;
    int32_t bits;
    int32_t block_align;
    int32_t bytes_per_second;
};

// The operations of a sound device that the ring needs. open for real starts
// completions: the device calls wave_done for every fragment it has finished,
// in the order written, also for each fragment that reset cuts short.
class WaveDevice {
public:
    virtual ~WaveDevice() = default;
    virtual int32_t device_count() = 0;
    // Whether the first device plays the format, without opening it.
    virtual bool format_supported(const WaveFormat& format) = 0;
    virtual bool open(const WaveFormat& format) = 0;
    virtual void close() = 0;
    // Zero-initialised memory the device may read from another thread; null
    // when there is none.
    virtual void* allocate_block(uint32_t bytes) = 0;
    virtual void free_block(void* block) = 0;
    virtual uint32_t header_bytes() const = 0;
    // prepare points the fragment's header at its data and its length.
    virtual void prepare(Fragment& fragment) = 0;
    virtual void unprepare(Fragment& fragment) = 0;
    virtual void write(Fragment& fragment) = 0;
    virtual void reset() = 0;
    virtual void sleep_ms(int32_t ms) = 0;
};

// The device the mode opens: the wave-out service in the Windows build, none
// (null) elsewhere unless a test sets one.
extern WaveDevice* wave_device;

extern OutputMode wave_out_mode;

// 1 keeps the requested rate after the device opens; 0 moves it to the nearest
// rate with a whole number of microseconds per sample.
extern int32_t trust_device_rate;

int32_t wave_open();
void wave_close();
void wave_output(int32_t* samples, int32_t frames);
void wave_flush();
void wave_purge();
// Completion of one fragment, on the audio system's thread.
void wave_done(Fragment* fragment);

// The rate the engine renders at after open when trust_device_rate is 0: the
// nearest rate with a whole number of microseconds per sample, kept at or
// below MAX_PLAY_RATE for a requested rate that is.
int32_t adjusted_device_rate(int32_t rate);

// Bytes of one fragment for an encoding: FRAGMENT_FRAMES frames.
int32_t fragment_bytes_for(int32_t encoding);

// State of the open mode, for the program's status and for tests.
int32_t wave_free_fragments();
int32_t wave_fragment_count();
int32_t wave_wait_ms();
