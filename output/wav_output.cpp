// The WAV mode: a 44-byte RIFF WAVE header for uncompressed PCM, then 16-bit signed
// little-endian or 8-bit unsigned samples; or, for float samples, a 58-byte
// header (format 3, IEEE float, with the fact chunk that format asks for) and
// 32-bit little-endian floats. The sizes and the frame count are filled in at
// close.
#include <algorithm>
#include <cstring>

#include "engine/convert.h"
#include "output/file_output.h"

uint64_t wav_data_bytes = 0;

namespace {

constexpr uint32_t WAV_HEADER_BYTES = 44;
constexpr int32_t RIFF_SIZE_OFFSET = 4;
constexpr int32_t DATA_SIZE_OFFSET = 40;
// The RIFF size counts everything after its own field: the header's other 36 bytes.
constexpr uint32_t RIFF_SIZE_EXTRA = 36;

// The float header: a format chunk of 18 bytes (its extension size 0), a fact
// chunk with the frame count, then the data chunk.
constexpr uint32_t FLOAT_HEADER_BYTES = 58;
constexpr int32_t FLOAT_FRAMES_OFFSET = 46;
constexpr int32_t FLOAT_DATA_SIZE_OFFSET = 54;
constexpr uint32_t FLOAT_RIFF_SIZE_EXTRA = FLOAT_HEADER_BYTES - 8;
constexpr uint32_t FORMAT_PCM = 1;
constexpr uint32_t FORMAT_IEEE_FLOAT = 3;
// Sizes not known yet (and never known on standard output).
constexpr uint32_t UNKNOWN_SIZE = 0xFFFFFFFFu;

// A size field holds 32 bits; a larger size is written as the largest one, which
// also reads as "not known", rather than wrapping round to a small wrong size.
uint32_t size_field(uint64_t bytes) { return bytes < UNKNOWN_SIZE ? static_cast<uint32_t>(bytes) : UNKNOWN_SIZE; }

// WAV data is float, 16-bit signed or 8-bit unsigned, and never u-law or big-endian.
int32_t wav_encoding(int32_t encoding) {
    if (encoding & FLAG_FLOAT) return encoding & (FLAG_FLOAT | FLAG_MONO);
    encoding &= ~(FLAG_ULAW | FLAG_SWAPPED);
    if (encoding & FLAG_16BIT) return encoding | FLAG_SIGNED;
    return encoding & ~FLAG_SIGNED;
}

void put_u16le(unsigned char* at, uint32_t v) {
    at[0] = static_cast<unsigned char>(v);
    at[1] = static_cast<unsigned char>(v >> 8);
}

void put_u32le(unsigned char* at, uint32_t v) {
    put_u16le(at, v);
    put_u16le(at + 2, v >> 16);
}

bool is_float(int32_t encoding) { return (encoding & FLAG_FLOAT) != 0; }

uint32_t channels_of(int32_t encoding) { return (encoding & FLAG_MONO) ? 1 : 2; }

// Writes the header for `encoding` into `header` and returns its size.
uint32_t make_wav_header(unsigned char (&header)[FLOAT_HEADER_BYTES], int32_t rate, int32_t encoding) {
    const uint32_t channels = channels_of(encoding);
    const uint32_t sample_bytes = element_bytes(encoding);
    const bool floats = is_float(encoding);
    std::memcpy(header + 0, "RIFF", 4);
    put_u32le(header + RIFF_SIZE_OFFSET, UNKNOWN_SIZE);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    put_u32le(header + 16, floats ? 18 : 16);  // format chunk size
    put_u16le(header + 20, floats ? FORMAT_IEEE_FLOAT : FORMAT_PCM);
    put_u16le(header + 22, channels);
    put_u32le(header + 24, static_cast<uint32_t>(rate));
    put_u32le(header + 28, static_cast<uint32_t>(rate) * channels * sample_bytes);
    put_u16le(header + 32, channels * sample_bytes);
    put_u16le(header + 34, 8 * sample_bytes);
    if (!floats) {
        std::memcpy(header + 36, "data", 4);
        put_u32le(header + DATA_SIZE_OFFSET, UNKNOWN_SIZE);
        return WAV_HEADER_BYTES;
    }
    put_u16le(header + 36, 0);  // no format extension
    std::memcpy(header + 38, "fact", 4);
    put_u32le(header + 42, 4);
    put_u32le(header + FLOAT_FRAMES_OFFSET, UNKNOWN_SIZE);
    std::memcpy(header + 50, "data", 4);
    put_u32le(header + FLOAT_DATA_SIZE_OFFSET, UNKNOWN_SIZE);
    return FLOAT_HEADER_BYTES;
}

void write_u32le(uint32_t v) {
    unsigned char bytes[4];
    put_u32le(bytes, v);
    write_output(wav_output_mode, bytes, sizeof bytes);
}

void write_float_sizes() {
    const uint64_t data = std::min(wav_data_bytes, uint64_t{UNKNOWN_SIZE});
    const uint64_t frame_bytes = 4 * channels_of(wav_output_mode.encoding);
    const uint32_t frames = data < UNKNOWN_SIZE ? static_cast<uint32_t>(data / frame_bytes) : UNKNOWN_SIZE;
    if (!seek_output(wav_output_mode, RIFF_SIZE_OFFSET)) return;
    write_u32le(size_field(data + FLOAT_RIFF_SIZE_EXTRA));
    if (!seek_output(wav_output_mode, FLOAT_FRAMES_OFFSET)) return;
    write_u32le(frames);
    if (seek_output(wav_output_mode, FLOAT_DATA_SIZE_OFFSET)) write_u32le(size_field(data));
}

int32_t wav_open() {
    wav_output_mode.encoding = wav_encoding(wav_output_mode.encoding);
    if (open_output_file(wav_output_mode) != 0) return -1;
    unsigned char header[FLOAT_HEADER_BYTES];
    const uint32_t header_bytes = make_wav_header(header, wav_output_mode.rate, wav_output_mode.encoding);
    write_output(wav_output_mode, header, header_bytes);
    wav_data_bytes = 0;
    return 0;
}

void wav_close() {
    if (wav_output_mode.handle < 0) return;
    // On standard output, a device or a FIFO both sizes stay unknown.
    if (output_is_own_file()) {
        if (is_float(wav_output_mode.encoding))
            write_float_sizes();
        else if (seek_output(wav_output_mode, RIFF_SIZE_OFFSET)) {
            write_u32le(wav_riff_size(wav_data_bytes));
            if (seek_output(wav_output_mode, DATA_SIZE_OFFSET)) write_u32le(wav_data_size(wav_data_bytes));
        }
    }
    close_output_file(wav_output_mode);
}

void wav_output(int32_t* buffer, int32_t frames) {
    wav_data_bytes += write_converted(wav_output_mode, buffer, frames, wav_encoding(wav_output_mode.encoding));
}

}  // namespace

uint32_t wav_riff_size(uint64_t data_bytes) {
    return size_field(std::min(data_bytes, uint64_t{UNKNOWN_SIZE}) + RIFF_SIZE_EXTRA);
}

uint32_t wav_data_size(uint64_t data_bytes) { return size_field(data_bytes); }

OutputMode wav_output_mode = {
    22050, FLAG_SIGNED | FLAG_16BIT, -1, {0, 0, 0, 0, 0}, "RIFF WAVE file", 'w', "output.wav",
    wav_open, wav_close, wav_output, no_pending_audio, no_pending_audio,
};
