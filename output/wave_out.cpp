#include "output/wave_out.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "engine/convert.h"

namespace {

// Fewer than two fragments would leave the device without data while the one
// fragment is refilled; none at all would make output wait for ever.
constexpr int32_t MIN_FRAGMENTS = 2;
// wait_ms is two thirds of one fragment's duration: 4096 frames * 1000 ms * 2 / 3.
constexpr int32_t WAIT_NUMERATOR = FRAGMENT_FRAMES * 1000 * 2;

struct WaveState {
    Fragment* fragments = nullptr;  // fragment_count of them, made by this open
    int32_t fragment_count = 0;
    int32_t fragment_bytes = 0;
    Fragment** free_fragments = nullptr;  // fragment_count + 1 entries
    std::atomic<int32_t> free_top{0};
    int32_t wait_ms = 0;
    bool device_open = false;
    std::mutex buffer_lock;
};

WaveState state;

int32_t channels_of(int32_t encoding) { return (encoding & FLAG_MONO) ? 1 : 2; }
int32_t sample_bytes_of(int32_t encoding) { return (encoding & FLAG_16BIT) ? 2 : 1; }

// The device takes 16-bit signed or 8-bit unsigned data.
int32_t device_encoding(int32_t encoding) {
    encoding &= ~(FLAG_ULAW | FLAG_SWAPPED);
    if (encoding & FLAG_16BIT) return encoding | FLAG_SIGNED;
    return encoding & ~FLAG_SIGNED;
}

WaveFormat format_for(int32_t rate, int32_t encoding) {
    WaveFormat f;
    f.channels = channels_of(encoding);
    f.rate = rate;
    f.bits = 8 * sample_bytes_of(encoding);
    f.block_align = f.channels * sample_bytes_of(encoding);
    f.bytes_per_second = rate * f.block_align;
    return f;
}

void release_fragment(Fragment& fragment) {
    if (fragment.prepared) wave_device->unprepare(fragment);
    fragment.prepared = false;
    if (fragment.data != nullptr) wave_device->free_block(fragment.data);
    if (fragment.header != nullptr) wave_device->free_block(fragment.header);
    fragment.data = nullptr;
    fragment.header = nullptr;
}

// Frees every fragment this open made and the stack; safe on a partial open.
void release_fragments() {
    for (int32_t i = 0; i < state.fragment_count && state.fragments != nullptr; ++i)
        release_fragment(state.fragments[i]);
    delete[] state.fragments;
    delete[] state.free_fragments;
    state.fragments = nullptr;
    state.free_fragments = nullptr;
    state.fragment_count = 0;
    state.free_top = 0;
}

bool make_fragments(int32_t count, int32_t bytes) {
    state.free_fragments = new (std::nothrow) Fragment*[static_cast<size_t>(count) + 1]();
    state.fragments = new (std::nothrow) Fragment[static_cast<size_t>(count)];
    if (state.free_fragments == nullptr || state.fragments == nullptr) return false;
    state.fragment_count = count;
    for (int32_t i = 0; i < count; ++i) {
        Fragment& f = state.fragments[i];
        f.header = wave_device->allocate_block(wave_device->header_bytes());
        f.data = static_cast<uint8_t*>(wave_device->allocate_block(static_cast<uint32_t>(bytes)));
        if (f.header == nullptr || f.data == nullptr) return false;
        f.length = static_cast<uint32_t>(bytes);
    }
    for (int32_t i = 0; i < count; ++i) state.free_fragments[i] = &state.fragments[i];
    state.free_top = count;
    return true;
}

int32_t open_wave_device() {
    OutputMode& mode = wave_out_mode;
    if (wave_device->device_count() <= 0) {
        current_interface->message(MSG_ERROR, LEVEL_NORMAL, "%s", "No audio devices present!");
        return -1;
    }
    mode.encoding = device_encoding(mode.encoding);
    const WaveFormat format = format_for(mode.rate, mode.encoding);
    if (!wave_device->format_supported(format)) {
        current_interface->message(MSG_ERROR, LEVEL_NORMAL, "%s", "Format not supported!");
        return -1;
    }
    if (!wave_device->open(format)) {
        current_interface->message(MSG_ERROR, LEVEL_NORMAL, "%s", "Can't open audio device");
        return -1;
    }
    state.device_open = true;
    // The device stays open at the requested rate; the engine renders at the
    // adjusted one.
    if (trust_device_rate == 0) mode.rate = adjusted_device_rate(mode.rate);
    return 0;
}

Fragment* take_free_fragment() {
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(state.buffer_lock);
            int32_t top = state.free_top;
            if (top > 0) {
                Fragment* f = state.free_fragments[top - 1];
                state.free_fragments[top - 1] = nullptr;
                state.free_top = top - 1;
                return f;
            }
        }
        wave_device->sleep_ms(state.wait_ms);
    }
}

void wait_for_all_fragments() {
    while (state.free_top != state.fragment_count) wave_device->sleep_ms(state.wait_ms);
}

}  // namespace

int32_t trust_device_rate = 0;

OutputMode wave_out_mode = {
    22050,
    FLAG_16BIT | FLAG_SIGNED,
    -1,
    {16, 0, 0, 0, 0},
    "Win95 audio driver",
    'd',
    nullptr,
    wave_open,
    wave_close,
    wave_output,
    wave_flush,
    wave_purge,
};

int32_t adjusted_device_rate(int32_t rate) {
    if (rate <= 0) return rate;
    const double micros = 1000000.0 / rate;
    int32_t whole = static_cast<int32_t>(micros);
    if (micros - whole > 0.5) ++whole;
    // Near the top of the offered rates the nearest whole number of
    // microseconds may lie above it (65000 Hz would become 66666): a rate
    // offered stays offered, one microsecond longer. (At the bottom, 250 us
    // is exactly 4000 Hz.)
    if (rate <= MAX_PLAY_RATE && 1000000 / whole > MAX_PLAY_RATE) ++whole;
    return 1000000 / whole;
}

int32_t fragment_bytes_for(int32_t encoding) {
    return FRAGMENT_FRAMES * channels_of(encoding) * sample_bytes_of(encoding);
}

int32_t wave_open() {
    if (state.fragments != nullptr || state.free_fragments != nullptr) wave_close();
    if (wave_device == nullptr) {
        current_interface->message(MSG_ERROR, LEVEL_NORMAL, "%s", "No audio devices present!");
        return -1;
    }
    OutputMode& mode = wave_out_mode;
    int32_t count = mode.extra[0] < MIN_FRAGMENTS ? MIN_FRAGMENTS : mode.extra[0];
    // Sizes follow the encoding the device will get (u-law becomes 8-bit).
    state.fragment_bytes = fragment_bytes_for(device_encoding(mode.encoding));
    if (!make_fragments(count, state.fragment_bytes)) {
        release_fragments();
        return -1;
    }
    state.wait_ms = WAIT_NUMERATOR / (3 * (mode.rate > 0 ? mode.rate : 1));
    return open_wave_device();
}

void wave_output(int32_t* samples, int32_t frames) {
    if (!state.device_open || frames <= 0) return;
    Fragment* f = take_free_fragment();
    uint32_t bytes = convert_frames(samples, frames, wave_out_mode.encoding);
    // The engine hands at most one fragment's worth; never copy past the block.
    if (bytes > static_cast<uint32_t>(state.fragment_bytes)) bytes = static_cast<uint32_t>(state.fragment_bytes);
    if (f->prepared) wave_device->unprepare(*f);
    f->prepared = false;
    std::memcpy(f->data, samples, bytes);
    f->length = bytes;
    wave_device->prepare(*f);
    f->prepared = true;
    wave_device->write(*f);
}

void wave_done(Fragment* fragment) {
    std::lock_guard<std::mutex> hold(state.buffer_lock);
    int32_t top = state.free_top;
    // Completions count only while the ring exists, and never more than it holds.
    if (state.free_fragments == nullptr || top >= state.fragment_count) return;
    state.free_fragments[top] = fragment;
    state.free_top = top + 1;
}

void wave_flush() {
    if (state.device_open) wait_for_all_fragments();
}

void wave_purge() {
    if (state.device_open) wave_device->reset();
}

void wave_close() {
    if (state.device_open) {
        wait_for_all_fragments();
        wave_device->close();
        state.device_open = false;
    }
    release_fragments();
}

int32_t wave_free_fragments() { return state.free_top; }
int32_t wave_fragment_count() { return state.fragment_count; }
int32_t wave_wait_ms() { return state.wait_ms; }
