/*
 * Encodes the song with libsndfile, whose output comes back through virtual file callbacks and
 * goes on to the shared file handling. Opening settles 16-bit samples and clears the encoder
 * state; the first buffer starts the encoder, and closing ends it before the file itself is
 * closed. The quality and fallback title are read when the encoder starts, so they must be set by
 * then. The lookups and checks at the end work in every build, while without libsndfile opening a
 * mode just reports an error.
 */
#include "output/sndfile_output.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <utility>

#include "engine/convert.h"
#include "input/midi_file.h"
#include "output/file_output.h"

#ifdef SONIVERA_HAVE_SNDFILE
#include <sndfile.h>
#endif

#ifndef SONIVERA_VERSION
#define SONIVERA_VERSION "unknown"
#endif

namespace {

// The values are row numbers of formats, so both must keep the same order.
enum FormatIndex { FLAC, VORBIS, OPUS, MP3, FORMAT_COUNT };

const CompressedFormat formats[FORMAT_COUNT] = {
    {'F', "flac", "FLAC", ".flac", "the compression level"},
    {'V', "vorbis", "Ogg Vorbis", ".ogg", "the quality"},
    {'O', "opus", "Ogg Opus", ".opus", "the bit rate in kbit/s"},
    {'M', "mp3", "MP3", ".mp3", "the bit rate in kbit/s"},
};

constexpr int32_t FLAC_LEVELS = 8;
constexpr int32_t FLAC_DEFAULT_LEVEL = 5;
constexpr int32_t VORBIS_QUALITIES = 10;
constexpr int32_t VORBIS_DEFAULT_QUALITY = 5;
// Opus takes 6 to 256 kbit/s for each channel.
constexpr int32_t OPUS_LOWEST_KBPS = 6;
constexpr int32_t OPUS_HIGHEST_KBPS = 256;
constexpr int32_t OPUS_DEFAULT_KBPS = 64;

// MP3 has fixed bit rates, a set for each of its three families of sample rates.
struct Mp3Family {
    // The families stand from the highest rates to the lowest, because mp3_family takes the first
    // that fits. Bit rates ascend, because compression_level takes the first and last as the ends
    // of its scale.
    int32_t lowest_rate;
    int32_t default_kbps;
    int32_t kbps[14];
    int32_t kbps_count;
};
const Mp3Family mp3_families[] = {
    {32000, 192, {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}, 14},
    {16000, 128, {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}, 14},
    {8000, 64, {8, 16, 24, 32, 40, 48, 56, 64}, 8},
};
const int32_t mp3_rates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};

// Works by the distance from the start of the table, so `format` must be a row of formats itself,
// never a copy.
FormatIndex index_of(const CompressedFormat& format) { return static_cast<FormatIndex>(&format - formats); }

// 22050 is below 32000 but not below 16000, so it gets the second family. A rate under 8000 falls
// through to the last one.
const Mp3Family& mp3_family(int32_t rate) {
    for (const Mp3Family& family : mp3_families)
        if (rate >= family.lowest_rate) return family;
    return mp3_families[std::size(mp3_families) - 1];
}

bool is_mp3_rate(int32_t rate) { return std::find(std::begin(mp3_rates), std::end(mp3_rates), rate) != std::end(mp3_rates); }

// Looks at kbps_count entries only: the shorter list is filled up with zeros, and 0 must not pass
// as a bit rate.
bool is_mp3_kbps(const Mp3Family& family, int32_t kbps) {
    return std::find(family.kbps, family.kbps + family.kbps_count, kbps) != family.kbps + family.kbps_count;
}

std::string mp3_kbps_list(const Mp3Family& family) {
    std::string list;
    for (int32_t i = 0; i < family.kbps_count; ++i) list += (i > 0 ? ", " : "") + std::to_string(family.kbps[i]);
    return list;
}

// Both ends of the range are allowed, and an empty text means there is no problem.
std::string range_problem(const CompressedFormat& format, int32_t quality, int32_t low, int32_t high) {
    if (quality >= low && quality <= high) return "";
    return std::string("--quality for ") + format.label + " is " + format.quality_is + ", from " + std::to_string(low) +
           " to " + std::to_string(high) + ", not " + std::to_string(quality);
}

// Negative means no quality was chosen; default_quality then supplies one when the encoder starts.
int32_t chosen_quality = -1;
std::string fallback_title;

#ifdef SONIVERA_HAVE_SNDFILE

// The encoder of the file now open. libsndfile writes through the callbacks
// below into the output's handle. At the end it goes back to fill in a header
// (FLAC's length and checksum, MP3's gapless information): in a file of this
// run it does; on a stream, which cannot go back, that rewrite is dropped and
// the stream stays as it was sent, valid without it.
CompressedEncoder encoder;

SNDFILE* encoder_file() { return static_cast<SNDFILE*>(encoder.file); }

sf_count_t file_length(void*) { return encoder.length; }

// Positions are kept here for files and streams alike, but only a file of this run is really
// moved. On a stream the new position just tells write_bytes what to drop. A target before the
// start or past the end is refused with -1.
sf_count_t seek_to(sf_count_t offset, int whence, void*) {
    sf_count_t target = whence == SEEK_SET ? offset : whence == SEEK_CUR ? encoder.position + offset : encoder.length + offset;
    // Nothing to move, so this also succeeds where the checks below would refuse, such as at a
    // position above INT32_MAX.
    if (target == encoder.position) return target;
    if (target < 0 || target > encoder.length) return -1;
    if (output_is_own_file() && (target > INT32_MAX || !seek_output(*encoder.mode, static_cast<int32_t>(target))))
        return -1;
    encoder.position = target;
    return target;
}

// The file is opened for writing only; the callback is there to fill its place in the table.
sf_count_t read_nothing(void*, sf_count_t, void*) { return 0; }

sf_count_t write_bytes(const void* data, sf_count_t count, void*) {
    // A stream only takes what goes past its end.
    const sf_count_t sent = output_is_own_file() ? 0 : std::clamp<sf_count_t>(encoder.length - encoder.position, 0, count);
    // On a stream with length 1000 and position 990, a write of 30 bytes drops the first 10 and
    // sends 20, leaving both position and length at 1020. A header rewrite that lies wholly before
    // the end sends nothing.
    const auto* next = static_cast<const unsigned char*>(data) + sent;
    encoder.position += count;
    encoder.length = std::max(encoder.length, encoder.position);
    // The count is 64 bits wide but write_output is given 32, so a large write goes out in pieces
    // of at most 1 GiB.
    for (sf_count_t left = count - sent; left > 0;) {
        const auto piece = static_cast<uint32_t>(std::min<sf_count_t>(left, sf_count_t{1} << 30));
        write_output(*encoder.mode, next, piece);
        next += piece;
        left -= piece;
    }
    // Dropped bytes count as written, or libsndfile would take the rewrite on a stream for a
    // failed write.
    return count;
}

sf_count_t tell(void*) { return encoder.position; }

SF_VIRTUAL_IO virtual_io = {file_length, seek_to, read_nothing, write_bytes, tell};

int sndfile_format(const CompressedFormat& format) {
    switch (index_of(format)) {
    case FLAC: return SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    case VORBIS: return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    case OPUS: return SF_FORMAT_OGG | SF_FORMAT_OPUS;
    default: return SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    }
}

// libsndfile's one compression setting, from 0 (best) to 1 (smallest), as it
// maps onto each encoder's own scale.
double compression_level(const CompressedFormat& format, int32_t quality, int32_t rate, int32_t channels) {
    // FLAC level 5 gives 5 / 8 = 0.625, and Vorbis quality 5 gives 0.5. The last two scales run
    // the other way from FLAC's: a higher bit rate gives a lower setting.
    switch (index_of(format)) {
    case FLAC: return static_cast<double>(quality) / FLAC_LEVELS;
    case VORBIS: return 1.0 - static_cast<double>(quality) / VORBIS_QUALITIES;
    case OPUS: {
        // The range is one channel's, so the total is divided first: 128 kbit/s in stereo is 64
        // each, and 1 - (64 - 6) / 250 = 0.768.
        const double per_channel = static_cast<double>(quality) / channels;
        return 1.0 - (per_channel - OPUS_LOWEST_KBPS) / (OPUS_HIGHEST_KBPS - OPUS_LOWEST_KBPS);
    }
    default: {
        // At 44100 Hz, 192 kbit/s gives (320 - 192) / (320 - 32), about 0.444.
        const Mp3Family& family = mp3_family(rate);
        const int32_t lowest = family.kbps[0];
        const int32_t highest = family.kbps[family.kbps_count - 1];
        return static_cast<double>(highest - quality) / (highest - lowest);
    }
    }
}

std::string title_of_song() {
    const std::string& named = midi_track_name();
    return named.empty() ? fallback_title : named;
}

// MIDI texts have no declared character set: one that is not UTF-8 is taken
// as Latin-1, which every tag reader then shows as it was meant.
size_t continuation_bytes(unsigned char lead) {
    // How many bytes must follow `lead`, told from its top bits: 0xC3 asks for one, 0xE2 for two.
    // A byte from 0x80 to 0xBF can only continue a character, so it gets SIZE_MAX.
    if (lead < 0x80) return 0;
    if ((lead >> 5) == 0x6) return 1;
    if ((lead >> 4) == 0xE) return 2;
    if ((lead >> 3) == 0x1E) return 3;
    return SIZE_MAX;  // not a lead byte
}

bool is_utf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const size_t more = continuation_bytes(static_cast<unsigned char>(text[i]));
        // A character cut off by the end of the text is not UTF-8. This check also keeps the loop
        // below inside the string.
        if (more == SIZE_MAX || more >= text.size() - i) return false;
        for (size_t k = 1; k <= more; ++k)
            if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2) return false;
        i += more + 1;
    }
    return true;
}

std::string as_utf8(const std::string& text) {
    if (is_utf8(text)) return text;
    std::string utf8;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            utf8 += ch;
        } else {
            // Latin-1 codes equal the first 256 of Unicode, so two bytes are enough. For example
            // 0xE9 becomes 0xC3 0xA9: the top two bits go into the first byte and the low six into
            // the second.
            utf8 += static_cast<char>(0xC0 | (c >> 6));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return utf8;
}

// Must run before the first sample is written, as libsndfile takes the compression level only
// until then. Only that setting decides the result; a tag that could not be set does not fail the
// file.
bool set_up_encoder(SNDFILE* file, const CompressedFormat& format, int32_t rate, int32_t channels) {
    const std::string title = as_utf8(title_of_song());
    const std::string software = std::string("Sonivera ") + SONIVERA_VERSION;
    if (!title.empty()) sf_set_string(file, SF_STR_TITLE, title.c_str());
    sf_set_string(file, SF_STR_SOFTWARE, software.c_str());
    // The quality names one fixed bit rate, so the encoder is put in constant mode before the
    // level selects that rate.
    if (index_of(format) == MP3) {
        int constant = SF_BITRATE_MODE_CONSTANT;
        sf_command(file, SFC_SET_BITRATE_MODE, &constant, sizeof constant);
    }
    const int32_t quality = chosen_quality >= 0 ? chosen_quality : default_quality(format, rate, channels);
    double level = compression_level(format, quality, rate, channels);
    return sf_command(file, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level) == SF_TRUE;
}

void start_encoder() {
    // Set before anything can fail, so that a failed start is reported once and not tried again at
    // each buffer.
    encoder.started = true;
    OutputMode& mode = *encoder.mode;
    SF_INFO info{};
    info.samplerate = mode.rate;
    info.channels = (mode.encoding & FLAG_MONO) ? 1 : 2;
    info.format = sndfile_format(*encoder.format);
    encoder.file = sf_open_virtual(&virtual_io, SFM_WRITE, &info, nullptr);
    if (encoder.file == nullptr) {
        // There is no handle to ask, and libsndfile keeps the error of a failed open under null.
        report_output_failure(mode, sf_strerror(nullptr));
        return;
    }
    // After a failure here the handle stays in encoder.file, and compressed_close still closes it.
    if (!set_up_encoder(encoder_file(), *encoder.format, info.samplerate, info.channels))
        report_output_failure(mode, sf_strerror(encoder_file()));
}

// The functions of an OutputMode are not told which mode they are called for, so each format has
// its own instance of them, and the index leads back to its mode.
template <FormatIndex index>
OutputMode& mode_of() {
    if constexpr (index == FLAC) return flac_output_mode;
    if constexpr (index == VORBIS) return vorbis_output_mode;
    if constexpr (index == OPUS) return opus_output_mode;
    if constexpr (index == MP3) return mp3_output_mode;
}

// Counts single values, not frames: a stereo frame is two.
bool write_samples(const short* samples, int32_t values) {
    return sf_write_short(encoder_file(), samples, values) == values;
}

// The lossy encoders work on floats, and libsndfile's MP3 encoder scales 16-bit
// input wrongly (a tenth of full scale comes out near full scale): they are
// given the same samples as floats, exactly, at full scale 1.
bool write_as_floats(const short* samples, int32_t values) {
    // An even size, so a stereo frame is never split between two calls; libsndfile wants whole
    // frames in each. 10000 values go out as 4096, 4096 and 1808. The division is exact, since a
    // float holds any 16-bit value: -32768 becomes -1.0.
    constexpr int32_t CHUNK = 4096;
    float floats[CHUNK];
    for (int32_t done = 0; done < values; done += CHUNK) {
        const int32_t count = std::min(CHUNK, values - done);
        for (int32_t i = 0; i < count; ++i) floats[i] = static_cast<float>(samples[done + i]) / 32768.0f;
        if (sf_write_float(encoder_file(), floats, count) != count) return false;
    }
    return true;
}

template <FormatIndex index>
int32_t compressed_open() {
    OutputMode& mode = mode_of<index>();
    // The encoders take 16-bit samples.
    mode.encoding = FLAG_16BIT | FLAG_SIGNED | (mode.encoding & FLAG_MONO);
    // Replaces all the state of the file before. The callbacks need the mode as soon as the
    // encoder starts, and the handle, started flag and positions begin at null, false and zero.
    encoder = CompressedEncoder{&mode, &formats[index]};
    return open_output_file(mode);
}

template <FormatIndex index>
void compressed_output(int32_t* buffer, int32_t frames) {
    OutputMode& mode = mode_of<index>();
    if (!encoder.started) start_encoder();
    // The buffer is converted even if the encoder could not be opened; only the encoding is left
    // out.
    convert_frames(buffer, frames, mode.encoding);
    if (encoder.file == nullptr) return;
    // The converted 16-bit samples start the buffer.
    const auto* samples = reinterpret_cast<const short*>(buffer);
    const int32_t values = values_per_frames(mode.encoding, frames);
    const bool written = index == FLAC ? write_samples(samples, values) : write_as_floats(samples, values);
    if (!written) report_output_failure(mode, sf_strerror(encoder_file()));
}

template <FormatIndex index>
void compressed_close() {
    OutputMode& mode = mode_of<index>();
    // No file is open, so there is nothing to finish and a repeated close is harmless.
    if (mode.handle < 0) return;
    // A song with no buffer at all still gets a valid, empty file.
    if (!encoder.started && !output_failed()) start_encoder();
    // sf_close still writes the last encoded data through the callbacks, so it must come before
    // close_output_file. It also frees the handle, which leaves no encoder to ask for a message.
    if (encoder.file != nullptr && sf_close(encoder_file()) != 0) report_output_failure(mode, "the encoder failed");
    // Drops the pointer to the freed handle and clears the state for the next file.
    encoder = CompressedEncoder{};
    close_output_file(mode);
}

#else

template <FormatIndex index>
int32_t compressed_open() {
    current_interface->message(MSG_ERROR, LEVEL_NORMAL, "%s is not available in this build", formats[index].label);
    return -1;
}

template <FormatIndex>
void compressed_output(int32_t*, int32_t) {}

template <FormatIndex>
void compressed_close() {}

#endif

// The -1 is the handle of a closed mode, which compressed_close tests for.
template <FormatIndex index>
constexpr OutputMode compressed_mode(const char* id_name, const char* file_name) {
    return OutputMode{
        44100, FLAG_SIGNED | FLAG_16BIT, -1, {0, 0, 0, 0, 0}, id_name, formats[index].letter, file_name,
        compressed_open<index>, compressed_close<index>, compressed_output<index>, no_pending_audio, no_pending_audio,
    };
}

}  // namespace

OutputMode flac_output_mode = compressed_mode<FLAC>("FLAC file", "output.flac");
OutputMode vorbis_output_mode = compressed_mode<VORBIS>("Ogg Vorbis file", "output.ogg");
// The 44100 is only the starting rate all four modes share; rate must be OPUS_RATE before the
// encoder starts.
OutputMode opus_output_mode = compressed_mode<OPUS>("Ogg Opus file", "output.opus");
OutputMode mp3_output_mode = compressed_mode<MP3>("MP3 file", "output.mp3");


OutputMode* compressed_output_mode(int32_t letter) {
    for (OutputMode* mode : {&flac_output_mode, &vorbis_output_mode, &opus_output_mode, &mp3_output_mode})
        if (mode->id_letter == letter) return mode;
    return nullptr;
}

// The result points into the static table, so it needs no freeing and can be passed to the
// functions that use index_of.
const CompressedFormat* compressed_format(int32_t letter) {
    for (const CompressedFormat& format : formats)
        if (format.letter == letter) return &format;
    return nullptr;
}

// The name must match exactly, in lower case.
const CompressedFormat* compressed_format_named(const std::string& type_name) {
    for (const CompressedFormat& format : formats)
        if (type_name == format.type_name) return &format;
    return nullptr;
}

const CompressedFormat* compressed_format_for_path(const std::string& path) {
    // "Song.FLAC" gives ".flac" after the loop, and a path without an extension gives an empty
    // text that matches no format. The cast to unsigned char is needed because tolower is
    // undefined for negative values.
    std::string extension = std::filesystem::path(path).extension().string();
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const CompressedFormat& format : formats)
        if (extension == format.extension) return &format;
    return nullptr;
}

bool compressed_output_available() {
#ifdef SONIVERA_HAVE_SNDFILE
    return true;
#else
    return false;
#endif
}

// The Opus value is a total, 128 in stereo and 64 in mono. MP3 goes by the family of the rate: 192
// at 44100 Hz, 128 at 22050 and 64 at 8000.
int32_t default_quality(const CompressedFormat& format, int32_t rate, int32_t channels) {
    switch (index_of(format)) {
    case FLAC: return FLAC_DEFAULT_LEVEL;
    case VORBIS: return VORBIS_DEFAULT_QUALITY;
    case OPUS: return OPUS_DEFAULT_KBPS * channels;
    default: return mp3_family(rate).default_kbps;
    }
}

// The rate is checked first, even when no quality is given, and it also decides which MP3 bit
// rates are valid. Opus limits grow with the channels: 6 to 256 in mono, 12 to 512 in stereo.
std::string compressed_output_problem(const CompressedFormat& format, int32_t rate, int32_t channels, int32_t quality) {
    if (index_of(format) == OPUS && rate != OPUS_RATE)
        return "Ogg Opus files are 48000 Hz here; leave out -r or give -r 48000, not -r " + std::to_string(rate);
    if (index_of(format) == MP3 && !is_mp3_rate(rate))
        return "MP3 files are 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100 or 48000 Hz, not " +
               std::to_string(rate);
    if (quality < 0) return "";
    switch (index_of(format)) {
    case FLAC: return range_problem(format, quality, 0, FLAC_LEVELS);
    case VORBIS: return range_problem(format, quality, 0, VORBIS_QUALITIES);
    case OPUS: return range_problem(format, quality, OPUS_LOWEST_KBPS * channels, OPUS_HIGHEST_KBPS * channels);
    default: {
        // 320 is accepted at 44100 Hz but refused at 22050, whose list ends at 160.
        const Mp3Family& family = mp3_family(rate);
        if (is_mp3_kbps(family, quality)) return "";
        return "--quality for MP3 at " + std::to_string(rate) + " Hz is a bit rate in kbit/s: " + mp3_kbps_list(family) +
               "; not " + std::to_string(quality);
    }
    }
}

#ifdef SONIVERA_HAVE_SNDFILE
// The callbacks find their file through the global encoder, not through a pointer of their own, so
// a file's state must be swapped in during every call that reaches libsndfile. A second swap with
// the same object puts both back.
void swap_compressed_encoder(CompressedEncoder& other) { std::swap(encoder, other); }
#else
void swap_compressed_encoder(CompressedEncoder&) {}
#endif

// Stored unchecked; compressed_output_problem is what tests a quality against the format, rate and
// channels.
void set_compressed_quality(int32_t quality) { chosen_quality = quality; }

void set_fallback_title(const std::string& title) { fallback_title = title; }
