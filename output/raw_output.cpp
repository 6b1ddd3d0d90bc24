// The raw mode: bare converted samples in any encoding the flags allow.
#include "output/file_output.h"

namespace {

// u-law data is 8-bit, and byte order means nothing for 8-bit data; floats are
// in the machine's own order.
int32_t raw_encoding(int32_t encoding) {
    if (encoding & FLAG_FLOAT) return encoding & (FLAG_FLOAT | FLAG_MONO);
    if (encoding & FLAG_ULAW) encoding &= ~FLAG_16BIT;
    if (!(encoding & FLAG_16BIT)) encoding &= ~FLAG_SWAPPED;
    return encoding;
}

int32_t raw_open() {
    raw_output_mode.encoding = raw_encoding(raw_output_mode.encoding);
    return open_output_file(raw_output_mode);
}

void raw_close() { close_output_file(raw_output_mode); }

void raw_output(int32_t* buffer, int32_t frames) {
    write_converted(raw_output_mode, buffer, frames, raw_output_mode.encoding);
}

}  // namespace

OutputMode raw_output_mode = {
    22050, FLAG_SIGNED | FLAG_16BIT, -1, {0, 0, 0, 0, 0}, "raw waveform data", 'r', "output.raw",
    raw_open, raw_close, raw_output, no_pending_audio, no_pending_audio,
};
