/*
 * Turns a patch file into an Instrument whose samples are in the engine's units. load_patch opens
 * the file and passes it to read_patch_stream, which checks the file header and then takes the
 * samples in file order: header, limits, flags and options, data bytes, preparation. Data goes
 * through the sample cache, so that equal samples share one block. The conversions read the
 * current output rate, control ratio and antialiasing setting, so these must be set before
 * loading, and the results fit just those settings.
 */
#include "instruments/patch.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/resample.h"
#include "engine/settings.h"
#include "input/little_endian.h"
#include "input/search_path.h"
#include "instruments/antialias.h"
#include "instruments/sample_cache.h"

const char PATCH_ID_110[PATCH_ID_SIZE] = {'G', 'F', '1', 'P', 'A', 'T', 'C', 'H', '1', '1', '0',
                                          0,   'I', 'D', '#', '0', '0', '0', '0', '0', '2', 0};
const char PATCH_ID_100[PATCH_ID_SIZE] = {'G', 'F', '1', 'P', 'A', 'T', 'C', 'H', '1', '0', '0',
                                          0,   'I', 'D', '#', '0', '0', '0', '0', '0', '2', 0};

namespace {

constexpr int32_t HEADER_INSTRUMENTS_OFFSET = 82;
constexpr int32_t HEADER_LAYERS_OFFSET = 151;
constexpr int32_t HEADER_SAMPLES_OFFSET = 198;

// Data arrives in pieces of this size, so that what is held never runs far ahead
// of what the file really contains, whatever length its header claims.
constexpr size_t DATA_READ_PIECE = 65536;

constexpr uint8_t ANY_LOOP = MODE_LOOP | MODE_BIDIR | MODE_REVERSE;
constexpr uint8_t FULL_RATE_BYTE = 63;
constexpr uint8_t WEIRD_FINAL_OFFSET = 100;

// The fields stand in the order in which read_patch_stream fills them by position; reordering them
// here would silently swap options. -1 means unset.
struct PatchOptions {
    int32_t panning;
    int32_t amplification;
    int32_t fixed_note;
    int32_t strip_loop;
    int32_t strip_envelope;
    int32_t strip_tail;
};

// One sample header in the file's own units: lengths and loop points count bytes
// of the stored data.
struct PatchSampleHeader {
    uint8_t loop_fractions;
    int32_t data_length;
    int32_t loop_start;
    int32_t loop_end;
    uint16_t sample_rate;
    int32_t low_frequency;
    int32_t high_frequency;
    int32_t root_frequency;
    uint8_t panning;
    uint8_t envelope_rates[6];
    uint8_t envelope_offsets[6];
    uint8_t tremolo_sweep;
    uint8_t tremolo_rate;
    uint8_t tremolo_depth;
    uint8_t vibrato_sweep;
    uint8_t vibrato_rate;
    uint8_t vibrato_depth;
    uint8_t modes;
};

int32_t saturate(int64_t value) {
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

bool read_exactly(FILE* file, uint8_t* buffer, size_t count) {
    return std::fread(buffer, 1, count, file) == count;
}

// Consumes 7 + 27 + 2 + 20 + 40 = 96 bytes, which is PATCH_SAMPLE_HEADER_SIZE, and so leaves the
// stream at the first data byte. The skipped parts must keep their sizes or the data that follows
// is read out of step.
bool read_sample_header(FILE* file, PatchSampleHeader& header) {
    uint8_t fields[27];
    uint8_t modulation[20];
    skip_input(file, 7);  // wave name
    if (!read_exactly(file, fields, sizeof fields)) return false;
    skip_input(file, 2);  // tuning
    if (!read_exactly(file, modulation, sizeof modulation)) return false;
    skip_input(file, 40);

    // The offsets are packed without padding, so the fields are picked out by position instead of
    // being read straight into the struct.
    header.loop_fractions = fields[0];
    header.data_length = le32_signed_at(fields + 1);
    header.loop_start = le32_signed_at(fields + 5);
    header.loop_end = le32_signed_at(fields + 9);
    header.sample_rate = le16_at(fields + 13);
    header.low_frequency = le32_signed_at(fields + 15);
    header.high_frequency = le32_signed_at(fields + 19);
    header.root_frequency = le32_signed_at(fields + 23);
    header.panning = modulation[0];
    std::memcpy(header.envelope_rates, modulation + 1, 6);
    std::memcpy(header.envelope_offsets, modulation + 7, 6);
    header.tremolo_sweep = modulation[13];
    header.tremolo_rate = modulation[14];
    header.tremolo_depth = modulation[15];
    header.vibrato_sweep = modulation[16];
    header.vibrato_rate = modulation[17];
    header.vibrato_depth = modulation[18];
    header.modes = modulation[19];
    return true;
}

// A damaged header may claim any length: refuse what cannot be a sample and keep
// the loop inside the data, so that no later step leaves it.
bool limit_to_data(PatchSampleHeader& header) {
    // The limit counts points, not bytes: 600000 bytes of 16-bit data are 300000 points and pass,
    // while 600000 bytes of 8-bit data exceed the 524287 points allowed.
    int32_t points = (header.modes & MODE_16BIT) ? header.data_length / 2 : header.data_length;
    if (header.data_length < 0 || points > MAX_SAMPLE_POINTS) return false;
    // The refusal of negative lengths must come first, because clamp needs an upper bound that is
    // not below 0.
    header.loop_start = std::clamp(header.loop_start, 0, header.data_length);
    header.loop_end = std::clamp(header.loop_end, 0, header.data_length);
    return true;
}

// Appends to the vector until it holds length bytes. A length of 0 succeeds without reading; a
// file that ends early gives false, after at most one piece more than the file contained has been
// allocated.
bool read_data_bytes(FILE* file, int32_t length, std::vector<uint8_t>& bytes) {
    size_t wanted = static_cast<size_t>(length);
    while (bytes.size() < wanted) {
        size_t held = bytes.size();
        size_t piece = std::min(DATA_READ_PIECE, wanted - held);
        bytes.resize(held + piece);
        if (!read_exactly(file, bytes.data() + held, piece)) return false;
    }
    return true;
}

// Stored points become signed-or-unsigned 16-bit points in machine order; an 8-bit
// point becomes the high byte. Returns the data and its point count.
int16_t* decode_points(const std::vector<uint8_t>& bytes, bool sixteen_bit, int32_t* points) {
    *points = static_cast<int32_t>(sixteen_bit ? bytes.size() / 2 : bytes.size());
    int16_t* data = alloc_sample_data(*points);
    for (int32_t i = 0; i < *points; ++i) {
        // An 8-bit 0x12 becomes 0x1200. An odd last byte of 16-bit data is dropped by the halved
        // count above.
        uint16_t bits = sixteen_bit ? le16_at(&bytes[2 * static_cast<size_t>(i)]) : static_cast<uint16_t>(bytes[i] << 8);
        data[i] = static_cast<int16_t>(bits);
    }
    return data;
}

// Flipping the top bit moves the unsigned midpoint to zero: 0x8000 becomes 0, 0x0000 becomes
// -32768 and 0xFFFF becomes 32767.
void make_signed(int16_t* data, int32_t points) {
    for (int32_t i = 0; i < points; ++i) data[i] = static_cast<int16_t>(data[i] ^ 0x8000);
}

void set_panning(Sample& sample, const PatchSampleHeader& header, int32_t panning) {
    // The file's 0..15 is spread over 0..127, each step landing in the middle of its range of 8: 0
    // gives 4, 7 gives 60, 15 gives 124. The mask below keeps larger header values within seven
    // bits.
    int32_t value = panning == -1 ? header.panning * 8 + 4 : panning;
    sample.panning = static_cast<uint8_t>(value & 0x7F);
}

void set_tremolo(Sample& sample, const PatchSampleHeader& header) {
    if (header.tremolo_rate == 0 || header.tremolo_depth == 0) {
        sample.tremolo_sweep_step = sample.tremolo_phase_step = 0;
        sample.tremolo_depth = 0;
        current_interface->message(MSG_INFO, LEVEL_DEBUG, " * no tremolo");
        return;
    }
    sample.tremolo_sweep_step = tremolo_sweep_from_patch(header.tremolo_sweep);
    sample.tremolo_phase_step = tremolo_rate_from_patch(header.tremolo_rate);
    sample.tremolo_depth = header.tremolo_depth;
    current_interface->message(MSG_INFO, LEVEL_DEBUG, " * tremolo: sweep %d, phase %d, depth %d",
                               sample.tremolo_sweep_step, sample.tremolo_phase_step, sample.tremolo_depth);
}

void set_vibrato(Sample& sample, const PatchSampleHeader& header) {
    // A zero rate must leave here, because vibrato_rate_from_patch divides by it.
    if (header.vibrato_rate == 0 || header.vibrato_depth == 0) {
        sample.vibrato_sweep_step = sample.vibrato_step_interval = 0;
        sample.vibrato_depth = 0;
        current_interface->message(MSG_INFO, LEVEL_DEBUG, " * no vibrato");
        return;
    }
    // The interval comes first, since the sweep step is computed from it.
    sample.vibrato_step_interval = vibrato_rate_from_patch(header.vibrato_rate);
    sample.vibrato_sweep_step = vibrato_sweep_from_patch(header.vibrato_sweep, sample.vibrato_step_interval);
    sample.vibrato_depth = header.vibrato_depth;
    current_interface->message(MSG_INFO, LEVEL_DEBUG, " * vibrato: sweep %d, ctl %d, depth %d",
                               sample.vibrato_sweep_step, sample.vibrato_step_interval, sample.vibrato_depth);
}

bool all_rates_full(const PatchSampleHeader& header) {
    return std::all_of(std::begin(header.envelope_rates), std::end(header.envelope_rates),
                       [](uint8_t rate) { return rate == FULL_RATE_BYTE; });
}

// Without explicit options the patch's own flags decide: an envelope only makes
// sense on a looped sample that holds at a sustain point.
void apply_automatic_envelope_rules(Sample& sample, const PatchSampleHeader& header) {
    // Runs after strip_loop has been applied, so a slot that strips the loop loses its envelope
    // here too.
    if (!(sample.mode_flags & ANY_LOOP)) {
        sample.mode_flags &= static_cast<uint8_t>(~(MODE_SUSTAIN | MODE_ENVELOPE));
        current_interface->message(MSG_INFO, LEVEL_DEBUG, " - No loop, removing sustain and envelope");
        return;
    }
    if (all_rates_full(header) || header.envelope_offsets[5] >= WEIRD_FINAL_OFFSET) {
        sample.mode_flags &= static_cast<uint8_t>(~MODE_ENVELOPE);
        current_interface->message(MSG_INFO, LEVEL_DEBUG, " - Weirdness, removing envelope");
    } else if (!(sample.mode_flags & MODE_SUSTAIN)) {
        // Reached just for samples flagged bidirectional or reverse without MODE_LOOP, since the
        // caller has already given sustain to those with MODE_LOOP.
        sample.mode_flags &= static_cast<uint8_t>(~MODE_ENVELOPE);
        current_interface->message(MSG_INFO, LEVEL_DEBUG, " - No sustain, removing envelope");
    }
}

// Settles the final mode flags in a fixed order: a plain loop implies sustain, then the slot may
// strip loop and sustain, then the envelope is decided from what is left. For strip_envelope, 1
// removes the envelope, 0 keeps what the patch says, and other values, such as the unset -1, leave
// it to the automatic rules.
void apply_loop_and_envelope_rules(Sample& sample, const PatchSampleHeader& header, const PatchOptions& options) {
    constexpr uint8_t LOOP_AND_SUSTAIN = ANY_LOOP | MODE_SUSTAIN;
    if (sample.mode_flags & MODE_LOOP) sample.mode_flags |= MODE_SUSTAIN;
    if (options.strip_loop == 1 && (sample.mode_flags & LOOP_AND_SUSTAIN)) {
        current_interface->message(MSG_INFO, LEVEL_DEBUG, " - Removing loop and/or sustain");
        sample.mode_flags &= static_cast<uint8_t>(~LOOP_AND_SUSTAIN);
    }
    if (options.strip_envelope == 1) {
        if (sample.mode_flags & MODE_ENVELOPE) {
            current_interface->message(MSG_INFO, LEVEL_DEBUG, " - Removing envelope");
        }
        sample.mode_flags &= static_cast<uint8_t>(~MODE_ENVELOPE);
    } else if (options.strip_envelope != 0) {
        apply_automatic_envelope_rules(sample, header);
    }
}

void set_envelope(Sample& sample, const PatchSampleHeader& header) {
    for (int32_t k = 0; k < 6; ++k) {
        sample.envelope_rates[k] = envelope_rate_from_patch(header.envelope_rates[k]);
        sample.envelope_levels[k] = envelope_level_from_patch(header.envelope_offsets[k]);
    }
}

// Points of -32768 are passed over, so the result lies in 0..32767.
int32_t largest_magnitude(const int16_t* data, int32_t points) {
    int32_t largest = 0;
    for (int32_t i = 0; i < points; ++i) {
        if (data[i] != INT16_MIN) largest = std::max(largest, data[i] < 0 ? -data[i] : int32_t{data[i]});
    }
    return largest;
}

void report_volume_compensation(const Sample& sample) {
    current_interface->message(MSG_INFO, LEVEL_DEBUG, " * volume comp: %f", static_cast<double>(sample.volume));
}

// An explicit amplification is a percentage: 150 gives a volume of 1.5, and the data is not looked
// at. With -1 the loudest point is brought to full scale: a largest magnitude of 16384 gives 2.0.
void set_volume(Sample& sample, int32_t points, int32_t amplification) {
    if (amplification != -1) {
        sample.volume = static_cast<float>(amplification * 0.01);
        return;
    }
    // Silent data has nothing to bring up to full scale; leave it at unity gain.
    int32_t largest = largest_magnitude(sample.data, points);
    sample.volume = largest == 0 ? 1.0f : static_cast<float>(32768.0 / largest);
    report_volume_compensation(sample);
}

// A loop end at the very end of the data can carry a fraction past it (and
// resampling scales that); no loop point may lie beyond the last point.
void keep_loop_inside(Sample& sample) {
    sample.loop_start = std::min(sample.loop_start, sample.length);
    sample.loop_end = std::min(sample.loop_end, sample.length);
}

// A 64-bit FNV-1a digest of the bytes of a sample's data: samples whose bytes,
// header and options agree share one preparation, whichever file or slot
// they come from.
uint64_t digest_of(const std::vector<uint8_t>& bytes) {
    uint64_t h = 14695981039346656037u;
    for (uint8_t b : bytes) h = (h ^ b) * 1099511628211u;
    return h;
}

// Everything the prepared data of a sample depends on: the bytes read, how
// its points are converted, filtered, pre-resampled and cut, and the header
// fields that give its length, loop and rate.
SamplePreparation preparation_of(const PatchSampleHeader& header, const Sample& sample, const PatchOptions& options,
                                 const std::vector<uint8_t>& bytes) {
    // Value initialization zeroes the fields a patch does not use, so that they cannot make two
    // equal preparations differ.
    SamplePreparation p{};
    p.patch = 1;
    p.content = digest_of(bytes);
    p.data_length = header.data_length;
    p.loop_start = header.loop_start;
    p.loop_end = header.loop_end;
    p.loop_fractions = header.loop_fractions;
    p.sample_rate = sample.sample_rate;
    p.sample_mode = sample.mode_flags;  // after the slot's loop rules
    // Holds the output rate when the filter runs, because its result depends on that rate; 0
    // stands for unfiltered data.
    p.antialiasing = engine_settings.antialiasing ? current_output->rate : 0;
    // Just the choice of automatic volume is part of the key, not the percentage: slots with
    // amplifications of 80 and 120 can share data, since the volume is kept in each sample and not
    // worked into the points.
    p.automatic_volume = options.amplification == -1;
    p.strip_tail = options.strip_tail == 1;
    // Note, root and output rate shape the data just when it is resampled to one note. Leaving
    // them at 0 otherwise lets samples that differ in nothing else share.
    if (is_pre_resampled(sample)) {
        p.pre_resampled = 1;
        p.root_frequency = sample.root_frequency;
        p.fixed_note = sample.fixed_note;
        p.output_rate = current_output->rate;
    }
    return p;
}

// Changes the flags alone; the points and loop positions are turned round by prepare_sample_data.
// Once the data is reversed, an ordinary forward loop plays it, so MODE_LOOP replaces
// MODE_REVERSE.
void reverse_loop(const char* name, Sample& sample) {
    current_interface->message(MSG_WARNING, LEVEL_NORMAL, "Reverse loop in %s", name);
    sample.mode_flags = static_cast<uint8_t>((sample.mode_flags & ~MODE_REVERSE) | MODE_LOOP);
}

void report_tail_stripped(const PatchOptions& options) {
    if (options.strip_tail == 1) current_interface->message(MSG_INFO, LEVEL_DEBUG, " - Stripping tail");
}

// Prepares the data of one sample whose header and bytes have been read, and
// brings the sample into the engine's units.
void prepare_sample_data(const char* name, const PatchSampleHeader& header, const std::vector<uint8_t>& bytes,
                         Sample& sample, const PatchOptions& options) {
    int32_t points = 0;
    sample.data = decode_points(bytes, sample.mode_flags & MODE_16BIT, &points);

    int32_t length = header.data_length;  // from here on: bytes of 16-bit data
    int32_t loop_start = header.loop_start;
    int32_t loop_end = header.loop_end;
    // 8-bit data has been widened to 16 bits, so its byte positions double: a loop start at byte
    // 300 is now at byte 600. 16-bit positions already count such bytes.
    if (!(sample.mode_flags & MODE_16BIT)) {
        length *= 2;
        loop_start *= 2;
        loop_end *= 2;
    }
    if (sample.mode_flags & MODE_UNSIGNED) make_signed(sample.data, points);
    if (sample.mode_flags & MODE_REVERSE) {
        reverse_loop(name, sample);
        reverse_sample_data(sample.data, points);
        // Mirrors the loop along with the data: in 1000 bytes, a loop from 200 to 600 becomes 400
        // to 800. The temporary keeps the old start available for computing the new end.
        int32_t reversed_start = length - loop_end;
        loop_end = length - loop_start;
        loop_start = reversed_start;
    }
    if (engine_settings.antialiasing) {
        sample.length = length;  // the filter takes the size in bytes
        antialias_sample(&sample, current_output->rate);
    }
    // Measured after the filter, which can change the peak, and before pre-resampling, while
    // points still matches the data.
    set_volume(sample, points, options.amplification);

    sample.length = (length / 2) << FRACTION_BITS;
    // The byte position becomes whole points in the upper 20 bits, and a nibble of loop_fractions
    // fills the top four of the 12 fraction bits. Byte 200 with a nibble of 8 gives 409600 + 2048
    // = 411648, which is point 100.5. The low nibble belongs to the start, the high one to the
    // end.
    sample.loop_start = ((loop_start / 2) << FRACTION_BITS) | ((header.loop_fractions & 0x0F) << 8);
    sample.loop_end = ((loop_end / 2) << FRACTION_BITS) | ((header.loop_fractions >> 4) << 8);
    // The cubic interpolation of pre-resampling reads the guard points.
    set_sample_guard(&sample);
    if (is_pre_resampled(sample)) pre_resample(&sample);
    // Must come before the tail is cut, because the loop end becomes the length there and may not
    // reach past the data.
    keep_loop_inside(sample);
    report_tail_stripped(options);
    if (options.strip_tail == 1) sample.length = sample.loop_end;
    // Repeated because pre-resampling and tail stripping change where the data ends.
    set_sample_guard(&sample);
}

// The data of one sample whose header has been read: shared with every sample
// prepared the same way before, else prepared. False when it cannot be read.
bool read_sample_data(FILE* file, const char* name, const PatchSampleHeader& header, Sample& sample,
                      const PatchOptions& options) {
    std::vector<uint8_t> bytes;
    // The bytes are read even when the data turns out to be shared: the key needs their digest,
    // and the stream has to move on to the next sample's header.
    if (!read_data_bytes(file, header.data_length, bytes)) return false;
    // Taken before preparing, since reverse_loop changes the mode flags and the key has to hold
    // the ones a later equal sample will arrive with.
    const SamplePreparation preparation = preparation_of(header, sample, options, bytes);
    if (!take_shared_sample(preparation, &sample, &bytes)) {
        prepare_sample_data(name, header, bytes, sample, options);
        share_sample(preparation, sample, &bytes);
        return true;
    }
    // What preparing the data would have said and set besides the data.
    if (sample.mode_flags & MODE_REVERSE) reverse_loop(name, sample);
    // An automatic volume was already copied by take_shared_sample. Otherwise an explicit
    // amplification is set, a path on which set_volume ignores the point count, so 0 will do.
    if (preparation.automatic_volume)
        report_volume_compensation(sample);
    else
        set_volume(sample, 0, options.amplification);
    report_tail_stripped(options);
    return true;
}

// Fills one zeroed sample from the stream's current position. Flags and fixed note must be final
// before read_sample_data, which builds the sharing key from them. On false the data pointer is
// still null, so the caller can free the whole instrument.
bool read_sample(FILE* file, const char* name, Sample& sample, const PatchOptions& options) {
    PatchSampleHeader header;
    if (!read_sample_header(file, header) || !limit_to_data(header)) return false;
    sample.sample_rate = header.sample_rate;
    sample.low_frequency = header.low_frequency;
    sample.high_frequency = header.high_frequency;
    sample.root_frequency = header.root_frequency;
    set_panning(sample, header, options.panning);
    set_tremolo(sample, header);
    set_vibrato(sample, header);
    sample.mode_flags = header.modes;
    sample.fixed_note = static_cast<uint8_t>(options.fixed_note == -1 ? 0 : options.fixed_note);
    apply_loop_and_envelope_rules(sample, header, options);
    set_envelope(sample, header);
    return read_sample_data(file, name, header, sample, options);
}

Instrument* new_patch_instrument(int32_t sample_count) {
    auto* instrument = static_cast<Instrument*>(alloc_or_exit(sizeof(Instrument)));
    instrument->kind = KIND_PATCH;
    instrument->sample_count = sample_count;
    instrument->samples = nullptr;
    if (sample_count > 0) {
        uint32_t size = static_cast<uint32_t>(sample_count) * sizeof(Sample);
        instrument->samples = static_cast<Sample*>(alloc_or_exit(size));
        std::memset(instrument->samples, 0, size);  // data stays null until read, for the error path
    }
    return instrument;
}

// Compares by length because the identifications contain zero bytes, at which a string comparison
// would stop.
bool is_patch_id(const uint8_t* header) {
    return std::memcmp(header, PATCH_ID_110, PATCH_ID_SIZE) == 0 ||
           std::memcmp(header, PATCH_ID_100, PATCH_ID_SIZE) == 0;
}

Instrument* read_patch(FILE* file, const char* name, const PatchOptions& options) {
    uint8_t header[PATCH_HEADER_SIZE];
    // The read comes first in the condition, so that a short file is refused before its incomplete
    // header is examined.
    if (!read_exactly(file, header, sizeof header) || !is_patch_id(header)) {
        current_interface->message(MSG_ERROR, LEVEL_NORMAL, "%s: not an instrument", name);
        return nullptr;
    }
    // Counts of 0 and 1 both pass, here and for the layers below.
    if (header[HEADER_INSTRUMENTS_OFFSET] > 1) {
        current_interface->message(MSG_ERROR, LEVEL_NORMAL, "Can't handle patches with %d instruments",
                                   header[HEADER_INSTRUMENTS_OFFSET]);
        return nullptr;
    }
    if (header[HEADER_LAYERS_OFFSET] > 1) {
        current_interface->message(MSG_ERROR, LEVEL_NORMAL, "Can't handle instruments with %d layers",
                                   header[HEADER_LAYERS_OFFSET]);
        return nullptr;
    }
    Instrument* instrument = new_patch_instrument(header[HEADER_SAMPLES_OFFSET]);
    for (int32_t i = 0; i < instrument->sample_count; ++i) {
        if (!read_sample(file, name, instrument->samples[i], options)) {
            current_interface->message(MSG_ERROR, LEVEL_NORMAL, "Error reading sample %d", i);
            // Releases the samples read so far; those not reached have null data, which is
            // skipped.
            free_instrument(instrument);
            return nullptr;
        }
    }
    return instrument;
}

FILE* open_patch_file(const char* name) {
    FILE* file = open_on_path(name, OPEN_REPORT_ERRORS);
    // The longest name that gets a second try has 1019 characters: with ".pat" it makes 1023,
    // which leaves room for the terminating zero.
    if (file || std::strlen(name) + 4 >= PATCH_NAME_EXTENSION_LIMIT) return file;
    char with_extension[PATCH_NAME_EXTENSION_LIMIT];
    std::snprintf(with_extension, sizeof with_extension, "%s.pat", name);
    return open_on_path(with_extension, OPEN_REPORT_ERRORS);
}

}  // namespace

// The top two bits of the byte choose a range, the low six the step within it, and each higher
// range is eight times slower. At an output rate of 44100, byte 1 gives 1 << 9 = 512, byte 65
// gives 64 and byte 193 gives 1, before the control ratio and the final shift are applied.
int32_t envelope_rate_from_patch(uint8_t rate) {
    int32_t scale_shift = 3 * (3 - (rate >> 6));
    int64_t per_period = (int64_t{44100} * ((rate & 63) << scale_shift)) / current_output->rate;
    per_period *= engine_settings.control_ratio;
    // A very long control period would overflow; the fastest rate is what it means.
    return saturate(per_period << (engine_settings.fast_decay ? 10 : 9));
}

// The largest byte gives 255 << 22 = 1069547520, which still fits a signed 32-bit value.
int32_t envelope_level_from_patch(uint8_t offset) { return int32_t{offset} << 22; }

int32_t tremolo_sweep_from_patch(uint8_t sweep) {
    if (sweep == 0) return 0;
    // With a control ratio of 44 and an output rate of 44100, a sweep of 10 gives 109576192 /
    // 441000 = 248. A larger sweep byte gives a smaller step; 0 gives no step and would otherwise
    // divide by zero.
    return saturate((int64_t{38} * engine_settings.control_ratio * 65536) / (int64_t{sweep} * current_output->rate));
}

int32_t tremolo_rate_from_patch(uint8_t rate) {
    return saturate((int64_t{engine_settings.control_ratio} * rate * 32768) / (int64_t{38} * current_output->rate));
}

// The rate must not be 0. A higher rate gives a shorter interval: at 44100, rate 10 gives 1675800
// / 640 = 2618.
int32_t vibrato_rate_from_patch(uint8_t rate) {
    return saturate((int64_t{38} * current_output->rate) / (int64_t{rate} * 64));
}

int32_t vibrato_sweep_from_patch(uint8_t sweep, int32_t step_interval) {
    if (sweep == 0) return 0;
    // The constant is 38 * 65536. An interval of 2618 with a sweep of 10 at 44100 gives 14784 once
    // the fraction is dropped.
    double step = step_interval * 2490368.0 / (static_cast<double>(sweep) * current_output->rate);
    return saturate(static_cast<int64_t>(step));
}

void reverse_sample_data(int16_t* data, int32_t count) { std::reverse(data, data + count); }

Instrument* load_patch(const char* name, int32_t panning, int32_t amplification, int32_t fixed_note,
                       int32_t strip_loop, int32_t strip_envelope, int32_t strip_tail) {
    if (!name) return nullptr;
    FILE* file = open_patch_file(name);
    if (!file) {
        current_interface->message(MSG_ERROR, LEVEL_NORMAL, "Instrument `%s' can't be found.", name);
        return nullptr;
    }
    current_interface->message(MSG_INFO, LEVEL_NOISY, "Loading instrument %s", last_opened_name);
    Instrument* instrument =
        read_patch_stream(file, name, panning, amplification, fixed_note, strip_loop, strip_envelope, strip_tail);
    // The file is closed whether or not reading succeeded, since read_patch_stream leaves it open.
    close_input(file);
    return instrument;
}

Instrument* read_patch_stream(FILE* file, const char* name, int32_t panning, int32_t amplification,
                              int32_t fixed_note, int32_t strip_loop, int32_t strip_envelope, int32_t strip_tail) {
    return read_patch(file, name, PatchOptions{panning, amplification, fixed_note, strip_loop, strip_envelope, strip_tail});
}
