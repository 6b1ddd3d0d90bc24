/*
 * Slips between the player and a real output mode. The wrapper record copies the inner mode's
 * record and replaces the function pointers it forwards, so calls arrive here first and go on
 * through `inner`. Opening hands the settings inward and brings back what the inner mode settled
 * on, and a block is counted after the inner mode has handled it. The state is shared by the whole
 * file, so counting_output must run before the wrapper's functions are called.
 */
#include "cli/counting_output.h"

#include <cstring>

#include "engine/convert.h"

namespace {

OutputMode* inner = nullptr;
OutputMode wrapper;
int64_t full_scale_count = 0;

int64_t count_16bit(const uint8_t* data, int32_t values, int32_t encoding) {
    // The extremes as stored, whatever the byte order and signedness.
    uint16_t high = (encoding & FLAG_SIGNED) ? 0x7FFF : 0xFFFF;
    uint16_t low = (encoding & FLAG_SIGNED) ? 0x8000 : 0x0000;
    int64_t count = 0;
    for (int32_t i = 0; i < values; ++i) {
        uint16_t v;
        std::memcpy(&v, data + 2 * i, 2);
        // Swapped values are put back in the order of the limits above: a full-scale 0x7FFF reads
        // as 0xFF7F and swaps back to 0x7FFF.
        if (encoding & FLAG_SWAPPED) v = static_cast<uint16_t>(v << 8 | v >> 8);
        if (v == high || v == low) ++count;
    }
    return count;
}

int64_t count_8bit(const uint8_t* data, int32_t values, int32_t encoding) {
    uint8_t high = 0xFF, low = 0x00;
    if (encoding & FLAG_ULAW) high = 0x80;  // u-law codes of the largest positive and negative values
    else if (encoding & FLAG_SIGNED) high = 0x7F, low = 0x80;
    int64_t count = 0;
    for (int32_t i = 0; i < values; ++i)
        if (data[i] == high || data[i] == low) ++count;
    return count;
}

int32_t counting_open() {
    inner->rate = wrapper.rate;
    inner->encoding = wrapper.encoding;
    std::memcpy(inner->extra, wrapper.extra, sizeof wrapper.extra);
    inner->file_name = wrapper.file_name;
    full_scale_count = 0;
    int32_t rc = inner->open();
    wrapper.rate = inner->rate;
    wrapper.encoding = inner->encoding;
    return rc;
}

void counting_close() { inner->close(); }

void counting_output_block(int32_t* samples, int32_t count) {
    // Must run first: the count reads the converted values that the inner mode leaves in this same
    // buffer.
    inner->output(samples, count);
    const int32_t encoding = inner->encoding;
    const int32_t values = values_per_frames(encoding, count);
    const auto* data = static_cast<const uint8_t*>(static_cast<const void*>(samples));
    full_scale_count += (encoding & FLAG_16BIT) ? count_16bit(data, values, encoding) : count_8bit(data, values, encoding);
}

void counting_flush() { inner->flush(); }

void counting_purge() { inner->purge(); }

}  // namespace

OutputMode* counting_output(OutputMode* mode) {
    inner = mode;
    wrapper = *mode;
    wrapper.open = counting_open;
    wrapper.close = counting_close;
    wrapper.output = counting_output_block;
    wrapper.flush = counting_flush;
    wrapper.purge = counting_purge;
    return &wrapper;
}

int64_t full_scale_samples() { return full_scale_count; }
