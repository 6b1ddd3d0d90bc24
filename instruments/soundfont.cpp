/*
 * Turns the tables of a SoundFont into sample records when a bank is opened, and reads or decodes
 * the sample points later, when an instrument is loaded. Opening walks the presets, their zones
 * and the zones of the instrument each one names, merges the generator layers, and files the
 * resulting records under nodes listed in soundfont_state. Loading finds a node by order, bank,
 * preset and key, then takes each record's data from the shared cache or prepares it from the
 * bank's stream. One bank is open at a time, and opening another closes it first. Exclusion and
 * order rules act while the nodes are built, so they must be added before the bank is opened.
 * Threads that decode ahead use the same records and stream, so closing ends them before it frees
 * anything.
 */
#include "instruments/soundfont.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "engine/channel.h"
#include "engine/resample.h"
#include "engine/settings.h"
#include "engine/voice.h"
#include "input/search_path.h"
#include "instruments/antialias.h"
#include "instruments/decoding_ahead.h"
#include "instruments/sample_cache.h"
#include "instruments/soundfont_samples.h"

char* soundfont_file_name = nullptr;
int32_t soundfont_default_order = 0;
SoundFontState soundfont_state;
FontExclusion* font_exclusions = nullptr;
// New rules go to the head of the list, and font_order_for returns the first match, so of two
// rules that fit the same slot the one added last decides.
FontOrder* font_orders = nullptr;

namespace {

constexpr int32_t PERCUSSION_BANK = 128;
constexpr int32_t HIGHEST_KEY = 127;
// Unit of the coarse offset generators: a coarse value of 2 with a fine value of 100 moves a
// position by 65636 points.
constexpr int32_t COARSE_OFFSET_POINTS = 32768;
// Stands in for an envelope time the zone leaves unset, and is also the shortest time
// envelope_rate accepts, which keeps its divisor above 0.
constexpr int32_t DEFAULT_ENVELOPE_MS = 6;
// Equals 200 << 22, on the scale make_envelope uses for levels. It is a constant, so the last two
// stages do not follow the output rate or the control ratio.
constexpr int32_t FINAL_ENVELOPE_RATE = 838860800;
constexpr int32_t DEFAULT_LFO_RATE = 8176;
constexpr int32_t VERSION1_SET_LFO_RATE = 5378;
// A range that a zone leaves unset spans every key or velocity.
constexpr int16_t FULL_RANGE = HIGHEST_KEY << 8;

// Gives zeroed memory without running a constructor. The records made here are let go with
// std::free, so a type used with it must not need a destructor.
template <typename T>
T* alloc_record() {
    auto* record = static_cast<T*>(alloc_or_exit(sizeof(T)));
    std::memset(static_cast<void*>(record), 0, sizeof(T));
    return record;
}

// The text need not be terminated within `length`, which lets name_slot pass a name that fills its
// whole field. The copy gets its own terminator.
char* copy_text(const char* text, size_t length) {
    auto* copy = static_cast<char*>(alloc_or_exit(static_cast<uint32_t>(length + 1)));
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

// A rule value of -1 fits everything, but a looked-up value of -1 fits nothing except such a rule:
// a rule for key 36 does not match the key -1 of a melodic preset.
bool matches(int32_t rule, int32_t value) { return rule == -1 || rule == value; }

// Takes 64-bit values so that a sum or product can be bounded before it is narrowed. Both bounds
// must themselves fit in 32 bits.
int32_t clamp(int64_t value, int64_t low, int64_t high) {
    return static_cast<int32_t>(value < low ? low : value > high ? high : value);
}

// The low 8 bits of the integer part of a (possibly huge) value.
uint8_t low_byte_of(double value) {
    // The remainder is taken while the value is still a double, because converting a double
    // outside the int32_t range is undefined. 300.5 gives 44, and -3.7 gives 253.
    return static_cast<uint8_t>(static_cast<int32_t>(std::fmod(std::trunc(value), 256.0)));
}

// A range keeps its low bound in the low byte and its high bound in the high byte: 0x3C24 is
// 36..60. Going through uint16_t makes a high bound above 127 come out as 128..255 instead of
// negative, so the checks against HIGHEST_KEY catch it.
int32_t low_key(int16_t range) { return static_cast<uint16_t>(range) & 0xFF; }
int32_t high_key(int16_t range) { return static_cast<uint16_t>(range) >> 8; }

void warn_preset_skipped(int32_t bank, int32_t preset, const char* reason) {
    current_interface->message(MSG_WARNING, LEVEL_VERBOSE, "SoundFont bank %d preset %d skipped: %s",
                               bank, preset, reason);
}

void warn_zone_skipped(int32_t bank, int32_t preset, const char* reason) {
    current_interface->message(MSG_WARNING, LEVEL_VERBOSE,
                               "SoundFont bank %d preset %d: a zone was skipped: %s", bank, preset, reason);
}

// ---- layers ----------------------------------------------------------------

bool has(const GeneratorLayer& layer, uint16_t gen) { return layer.set[gen]; }
// A generator that was not set reads as 0, since build_zone starts from an empty layer. Where 0 is
// not the right default, the caller must ask has() first.
int32_t amount(const GeneratorLayer& layer, uint16_t gen) { return layer.amounts[gen]; }

// Lays the preset zone `source` over the instrument zone `dest`. Values add up, so a pan of -500
// under a preset's 200 becomes -300, while key and velocity ranges are intersected.
void merge_layer(const GeneratorLayer& source, GeneratorLayer* dest, bool version1) {
    for (uint16_t j = 0; j < SF_GEN_COUNT; ++j) {
        if (!source.set[j]) continue;
        if (version1 && j == SF_GEN_ATTENUATION) {
            // Version 1 attenuation replaces the instrument's value instead of adding to it;
            // fill_record reads it as a linear volume, not as an exponent.
            dest->amounts[j] = source.amounts[j];
        } else if (j == SF_GEN_KEY_RANGE || j == SF_GEN_VELOCITY_RANGE) {
            // An unset range counts as the full one, so the source's range passes through
            // unchanged. Ranges that do not meet come out with low above high: 0..59 with 60..127
            // gives low 60 and high 59, and a drum zone then covers no key.
            int16_t range = dest->set[j] ? dest->amounts[j] : FULL_RANGE;
            int32_t high = std::min(high_key(range), high_key(source.amounts[j]));
            int32_t low = std::max(low_key(range), low_key(source.amounts[j]));
            dest->amounts[j] = static_cast<int16_t>(static_cast<uint16_t>(low | (high << 8)));
        } else {
            // An unset amount in `dest` is 0, so the sum is then just the source's value. The trip
            // through uint16_t makes a sum beyond 16 bits wrap.
            dest->amounts[j] = static_cast<int16_t>(static_cast<uint16_t>(dest->amounts[j] + source.amounts[j]));
        }
        dest->set[j] = true;
    }
}

// A global zone holds defaults: what a zone of its own sets replaces them.
void take_defaults(const GeneratorLayer& defaults, GeneratorLayer* zone) {
    for (uint16_t j = 0; j < SF_GEN_COUNT; ++j) {
        if (zone->set[j] || !defaults.set[j]) continue;
        zone->amounts[j] = defaults.amounts[j];
        zone->set[j] = true;
    }
}

// Generators first..last-1 of a bag as a zone; false when an operator is unknown.
bool build_zone(const SfGenerator* generators, int32_t first, int32_t last, GeneratorLayer* zone) {
    *zone = GeneratorLayer{};
    for (int32_t g = first; g < last; ++g) {
        // The operator indexes the layer's arrays, so it is checked before use. The callers drop
        // just this zone and go on with the next.
        if (generators[g].oper >= SF_GEN_COUNT) return false;
        // When a bag holds the same generator twice, the later one wins.
        zone->amounts[generators[g].oper] = generators[g].amount;
        zone->set[generators[g].oper] = true;
    }
    return true;
}

// The generator range of bag `bag`, when the bag and its successor, and the
// generators between them, lie inside their tables.
bool bag_generators(const uint16_t* bags, int32_t bag_count, int32_t generator_count, int32_t bag,
                    int32_t* first, int32_t* last) {
    // A bag ends where the next one begins, so the last entry of the table serves as an end mark
    // and cannot be a zone itself.
    if (bag < 0 || bag + 1 >= bag_count) return false;
    *first = bags[bag];
    *last = bags[bag + 1];
    // A range with first at or past last is accepted whatever its numbers, because build_zone then
    // reads no generator and gives an empty zone.
    return *first >= *last || *last <= generator_count;
}

// ---- making a sample ---------------------------------------------------------

struct Builder {
    // Refers to the tables instead of copying them, so a Builder must be done before
    // open_soundfont_stream frees them.
    const SfTables& tables;
    bool version1;
    int32_t default_order;
};

// Where a zone comes from: bank and preset choose the slot, the rules and the text of warnings,
// and the instrument index supplies the slot's name.
struct ZoneOwner {
    int32_t bank;
    int32_t preset;
    int32_t instrument;
};

int32_t envelope_time_ms(const GeneratorLayer& g, uint16_t gen, bool version1) {
    if (!has(g, gen)) return DEFAULT_ENVELOPE_MS;
    if (version1) return amount(g, gen);
    // Version 2 times are in 1200ths of an octave around one second: 0 is 1000 ms, 1200 is 2000 ms
    // and -1200 is 500 ms. The largest 16-bit amount gives more milliseconds than 32 bits hold,
    // hence the 64-bit step before the clamp.
    return clamp(static_cast<int64_t>(1000.0 * std::exp2(amount(g, gen) / 1200.0)), 0, INT32_MAX);
}

// Converts a level change and a time into the step for one control period. A change of 255 over
// 1000 ms at 44100 Hz with a control ratio of 44: (255 << 22) / 44100 is 24252 per sample, and
// times 44 this gives 1067088.
int32_t envelope_rate(int32_t change, int32_t ms) {
    if (ms < DEFAULT_ENVELOPE_MS) ms = DEFAULT_ENVELOPE_MS;
    // Decay from 250 to the default sustain of 250 is a change of 0, which would give a rate of 0;
    // it is treated as a full-scale change instead.
    if (change == 0) change = 255;
    int64_t per_sample = (static_cast<int64_t>(change) << 22) / current_output->rate;
    int64_t rate = engine_settings.control_ratio * per_sample * 1000 / ms;
    if (engine_settings.fast_decay) rate *= 2;
    // A sustain above 250 makes the decay's change negative, so negative rates are valid here. The
    // lower bound is -INT32_MAX because that can still be negated in 32 bits.
    return clamp(rate, -INT32_MAX, INT32_MAX);
}

int32_t sustain_level(const GeneratorLayer& g, bool version1) {
    if (!has(g, SF_GEN_SUSTAIN)) return 250;
    double v = amount(g, SF_GEN_SUSTAIN);
    if (version1) {
        if (v >= 96) return 0;
        v = (96 - amount(g, SF_GEN_SUSTAIN)) * 1000 / 96;
    }
    return low_byte_of(255.0 * (1.0 - v / (1200.0 * std::log10(2.0))));
}

void make_envelope(const GeneratorLayer& g, bool version1, Sample* s) {
    int32_t sustain = sustain_level(g, version1);
    // The level each stage heads for: attack to 255, hold down to 250, decay to the sustain level,
    // release to 5, then 4. Shifted by 22 even 255 still fits in an int32_t. Entry i of the rates
    // belongs to entry i of these levels, so the two must stay in step.
    const int32_t levels[6] = {255, 250, sustain, 5, 4, 4};
    for (int32_t i = 0; i < 6; ++i) s->envelope_levels[i] = levels[i] << 22;
    // The attack runs at twice the computed rate. The doubling is done in 64 bits because
    // envelope_rate may already return INT32_MAX.
    s->envelope_rates[0] = clamp(2 * static_cast<int64_t>(envelope_rate(255, envelope_time_ms(g, SF_GEN_ATTACK, version1))),
                                 -INT32_MAX, INT32_MAX);
    s->envelope_rates[1] = envelope_rate(5, envelope_time_ms(g, SF_GEN_HOLD, version1));
    s->envelope_rates[2] = envelope_rate(250 - sustain, envelope_time_ms(g, SF_GEN_DECAY, version1));
    // Release is timed for a drop over the full scale, whatever the sustain level, so a note let
    // go from a lower level gets there sooner than the set time.
    s->envelope_rates[3] = envelope_rate(255, envelope_time_ms(g, SF_GEN_RELEASE, version1));
    s->envelope_rates[4] = FINAL_ENVELOPE_RATE;
    s->envelope_rates[5] = FINAL_ENVELOPE_RATE;
    s->mode_flags |= MODE_ENVELOPE;
}

int32_t lfo_rate(const GeneratorLayer& g, uint16_t gen, bool version1) {
    if (!has(g, gen)) return DEFAULT_LFO_RATE;
    return version1 ? VERSION1_SET_LFO_RATE : 0;
}

void make_tremolo(const GeneratorLayer& g, bool version1, Sample* s) {
    if (!has(g, SF_GEN_MODULATION_TO_VOLUME)) return;
    int32_t a = amount(g, SF_GEN_MODULATION_TO_VOLUME);
    if (version1) a = a * 120 / 64;
    s->tremolo_depth = low_byte_of(std::pow(10.0, -a / 200.0));
    s->tremolo_phase_step = lfo_rate(g, SF_GEN_MODULATION_FREQUENCY, version1) << 15;
    s->tremolo_sweep_step = 0;
}

void make_vibrato(const GeneratorLayer& g, bool version1, Sample* s) {
    if (!has(g, SF_GEN_VIBRATO_TO_PITCH)) return;
    int32_t a = amount(g, SF_GEN_VIBRATO_TO_PITCH);
    // Version 1 depths are scaled by 1200/64 and then halved with rounding up: 7 becomes 131, then
    // 66.
    if (version1) a = ((a * 1200 / 64) + 1) / 2;
    // Scales the depth by 256/400: an amount of 100 is stored as 64, and 200 as 128.
    s->vibrato_depth = static_cast<uint8_t>(a * 256 / 400);
    // The product needs 64 bits before the division: the default rate at 44100 Hz gives 8176 * 38
    // * 44100, about 13.7 billion, and 214083450 after dividing by 64.
    int64_t interval = static_cast<int64_t>(lfo_rate(g, SF_GEN_VIBRATO_FREQUENCY, version1)) * 38 *
                       current_output->rate / 64;
    s->vibrato_step_interval = clamp(interval, 1, INT32_MAX);
    s->vibrato_sweep_step = 0;
}

// Cents between neighbouring keys, 100 being ordinary tuning. In version 1 the generator is a mere
// switch: any value but 0 means 50 cents a key.
int32_t scale_tuning_of(const GeneratorLayer& g, bool version1) {
    if (!has(g, SF_GEN_SCALE_TUNING)) return 100;
    if (version1) return amount(g, SF_GEN_SCALE_TUNING) != 0 ? 50 : 100;
    return amount(g, SF_GEN_SCALE_TUNING);
}

// The key the data sounds at, -1 when it leaves the note table; tune (cents) comes
// out in -99..0.
int32_t root_key_and_tune(const GeneratorLayer& g, const SfSample& s, bool version1, int32_t scale,
                          int32_t* tune_out) {
    int32_t key;
    int32_t tune;
    if (!version1) {
        key = has(g, SF_GEN_ROOT_KEY) ? amount(g, SF_GEN_ROOT_KEY) : s.root_key;
        // The coarse value counts semitones and the fine value cents, so they join the sample's
        // own correction as one number of cents, which is split into key and remainder further
        // down.
        tune = s.pitch_correction + 100 * amount(g, SF_GEN_COARSE_TUNE) + amount(g, SF_GEN_FINE_TUNE);
    } else {
        if (has(g, SF_GEN_VERSION1_TUNING)) {
            // The version 1 tuning holds key and cents in one number, split at the nearest key:
            // 6030 is key 60 with tune -30, and 6070 is first key 60 with -70, then key 61 with
            // 30. The split matters for a scale of 50, which halves just the remainder.
            key = amount(g, SF_GEN_VERSION1_TUNING) / 100;
            tune = -amount(g, SF_GEN_VERSION1_TUNING) % 100;
            if (tune <= -50) {
                key += 1;
                tune += 100;
            }
            if (scale == 50) tune /= 2;
        } else {
            key = s.root_key;
            tune = s.pitch_correction;
        }
        // In version 1 the root key generator is a shift around key 60: a value of 62 raises the
        // key found so far by 2.
        if (has(g, SF_GEN_ROOT_KEY)) key = amount(g, SF_GEN_ROOT_KEY) + key - 60;
        // Version 1 tuning moves along the zone's own scale: with 50 cents a key, a coarse value
        // of 2 adds 100 cents and a fine value of 50 adds 25.
        tune += scale * amount(g, SF_GEN_COARSE_TUNE) + scale * amount(g, SF_GEN_FINE_TUNE) / 100;
    }
    // A root 60 or more keys above the top of the zone's range is brought down by 60: with a range
    // ending at 36, root 96 becomes 36.
    if (has(g, SF_GEN_KEY_RANGE) && key >= high_key(amount(g, SF_GEN_KEY_RANGE)) + 60) key -= 60;
    // Whole semitones move from the tune into the key. A higher root makes notes play lower, so a
    // negative tune raises the key: -250 adds 2 keys and leaves -50.
    if (tune <= -100) {
        key += -tune / 100;
        tune += 100 * (-tune / 100);
    }
    if (tune > 0) {
        // Rounds up, so that what is left is never positive: a tune of 30 lowers the key by 1 and
        // leaves -70, 100 leaves 0, and 101 lowers it by 2 and leaves -99. fill_record counts on
        // -99..0 for its table index.
        int32_t steps = (tune + 99) / 100;
        key -= steps;
        tune -= 100 * steps;
    }
    *tune_out = tune;
    // Tested after all the shifts, so a key that was outside the table for a moment and came back
    // is accepted.
    return key >= 0 && key <= HIGHEST_KEY ? key : -1;
}

uint8_t panning_of(const GeneratorLayer& g, bool version1) {
    if (!has(g, SF_GEN_PAN)) return 64;
    // Version 2 pan runs from -500 to 500 and is mapped to 0..127: -500 gives 0, 0 gives 63 and
    // 500 gives 127. An unset pan gives 64 above, one step from a set 0. Sums of preset and
    // instrument pan can pass the ends, hence the clamp.
    int32_t pan = version1 ? (static_cast<uint16_t>(amount(g, SF_GEN_PAN)) & 0xFF)
                           : (amount(g, SF_GEN_PAN) * 127 + 63500) / 1000;
    return static_cast<uint8_t>(clamp(pan, 0, 127));
}

// The zone's offsets of the sample's start, end and loop points, in points.
struct Offsets {
    // Kept in 64 bits, because a coarse offset times 32768 added to a 32-bit sample position can
    // leave the 32-bit range in either direction.
    int64_t start;
    int64_t end;
    int64_t loop_start;
    int64_t loop_end;
};

Offsets offsets_of(const GeneratorLayer& g) {
    auto offset = [&g](uint16_t fine, uint16_t coarse) {
        return int64_t{amount(g, fine)} + int64_t{COARSE_OFFSET_POINTS} * amount(g, coarse);
    };
    return {offset(SF_GEN_START_OFFSET, SF_GEN_START_COARSE_OFFSET), offset(SF_GEN_END_OFFSET, SF_GEN_END_COARSE_OFFSET),
            offset(SF_GEN_LOOP_START_OFFSET, SF_GEN_LOOP_START_COARSE_OFFSET),
            offset(SF_GEN_LOOP_END_OFFSET, SF_GEN_LOOP_END_COARSE_OFFSET)};
}

// Version 1 sample types are made by the reader and never mean compressed data.
bool is_compressed(const Builder& b, const SfSample& s) {
    return !b.version1 && (s.sample_type & SF_SAMPLE_COMPRESSED_BIT) != 0;
}

// A compressed sample's start and end are the byte offsets of its stream in the
// sample data, and its points are known only once it is decoded: the record
// keeps the stream's bytes and the positions in decoded points. False when the
// stream lies outside the sample data.
bool place_stream(const Builder& b, const SfSample& s, const Offsets& offsets, SfSampleRecord* record) {
    int64_t data_size = b.tables.sample_data_size;
    // A stream that runs past the sample data is cut at its end; one that starts at or beyond that
    // end is refused by the next test, as is an empty one.
    int64_t end = std::min<int64_t>(s.end, data_size);
    if (int64_t{s.start} >= end) return false;
    record->data_offset = static_cast<int32_t>(b.tables.sample_data_position + int64_t{s.start});
    record->data_length = static_cast<int32_t>(end - s.start);
    SfCompressedPositions& c = record->compressed;
    c.compressed = true;
    // The zone's start and end offsets count decoded points while s.start and s.end count bytes
    // here, so they are carried along separately instead of being added. The loop points are
    // already in decoded points and can take their offsets at once.
    c.start = offsets.start;
    c.end_offset = offsets.end;
    c.loop_start = int64_t{s.loop_start} + offsets.loop_start;
    c.loop_end = int64_t{s.loop_end} + offsets.loop_end;
    return true;
}

// Fills the record's sample from zone g of sample s; false (after its warning)
// when the zone cannot make a sample.
bool fill_record(const Builder& b, const ZoneOwner& owner, const GeneratorLayer& g, const SfSample& s,
                 SfSampleRecord* record) {
    if (s.sample_rate == 0) {
        // A rate of 0 would pass for data already converted to the output rate.
        warn_zone_skipped(owner.bank, owner.preset, "sample rate 0");
        return false;
    }
    Offsets offsets = offsets_of(g);
    SamplePlacement placement{};
    bool compressed = is_compressed(b, s);
    // The two ways leave their result in different places: place_stream writes the byte range
    // straight into the record, while place_sample fills `placement`, which is turned into bytes
    // at the end. Plain data is 16-bit, so its limit in points is half the size in bytes.
    if (compressed ? !place_stream(b, s, offsets, record)
                   : !place_sample(s.start + offsets.start, s.end + offsets.end, s.loop_start + offsets.loop_start,
                                   s.loop_end + offsets.loop_end, b.tables.sample_data_size / 2, &placement)) {
        warn_zone_skipped(owner.bank, owner.preset, "no sample data");
        return false;
    }

    int32_t low = 0;
    int32_t high = HIGHEST_KEY;
    if (has(g, SF_GEN_KEY_RANGE)) {
        low = low_key(amount(g, SF_GEN_KEY_RANGE));
        high = high_key(amount(g, SF_GEN_KEY_RANGE));
    }
    int32_t low_velocity = 0;
    int32_t high_velocity = 0;  // every velocity
    if (has(g, SF_GEN_VELOCITY_RANGE)) {
        low_velocity = low_key(amount(g, SF_GEN_VELOCITY_RANGE));
        high_velocity = std::min(high_key(amount(g, SF_GEN_VELOCITY_RANGE)), HIGHEST_KEY);
        // A high velocity of 0 in the sample stands for no limit at all, so storing this range as
        // it is would make the zone sound at every velocity.
        if (high_velocity == 0) {
            // Velocity 0 is a note off: such a zone never sounds.
            warn_zone_skipped(owner.bank, owner.preset, "velocity range holds no velocity");
            return false;
        }
    }
    int32_t scale = scale_tuning_of(g, b.version1);
    int32_t tune = 0;
    int32_t root = root_key_and_tune(g, s, b.version1, scale, &tune);
    // All three keys index note_frequencies below, so this test has to come first.
    if (low > HIGHEST_KEY || high > HIGHEST_KEY || root < 0) {
        warn_zone_skipped(owner.bank, owner.preset, "key outside 0..127");
        return false;
    }

    Sample& out = record->sample;
    out = Sample{};
    out.sample_rate = static_cast<int32_t>(std::min<uint32_t>(s.sample_rate, INT32_MAX));
    out.low_frequency = note_frequencies[low];
    out.high_frequency = note_frequencies[high];
    // The tune of -99..0 becomes an index of 0..252 into the fine bend table: -50 reads entry 127.
    out.root_frequency = static_cast<int32_t>(static_cast<float>(note_frequencies[root]) *
                                              bend_fine[(-tune * 255) / 100]);
    out.mode_flags = MODE_16BIT;
    // Version 2 attenuation is an exponent: 0 gives full volume, 200 about 0.79 and 2000 gives
    // 0.1. Version 1 is linear: 127 gives about 0.996.
    out.volume = b.version1 ? static_cast<float>(amount(g, SF_GEN_ATTENUATION) * 2.0 / 255.0)
                            : static_cast<float>(std::pow(10.0, -amount(g, SF_GEN_ATTENUATION) / 2000.0));
    int32_t mode = amount(g, SF_GEN_SAMPLE_MODES);
    // In the other modes the sample gets neither loop flags nor an envelope, and the zone's
    // envelope generators go unused.
    if (mode == 1 || mode == 3) {
        out.mode_flags |= MODE_LOOP | MODE_SUSTAIN;
        make_envelope(g, b.version1, &out);
    }
    out.panning = panning_of(g, b.version1);
    out.stereo_half = !b.version1 && (s.sample_type & (SF_SAMPLE_LEFT | SF_SAMPLE_RIGHT | SF_SAMPLE_LINKED)) != 0;
    make_tremolo(g, b.version1, &out);
    make_vibrato(g, b.version1, &out);
    out.low_velocity = static_cast<uint8_t>(low_velocity);
    out.high_velocity = static_cast<uint8_t>(high_velocity);
    record->scale_tuning = static_cast<int16_t>(scale);
    if (compressed) {
        // Length and loop points of a compressed sample do not exist before decoding, so the mode
        // is kept for that time and the steps below are left out.
        record->compressed.sample_mode = mode;
        return true;
    }
    // Mode 3 plays the loop and stops at its end; the whole sample is still read.
    set_sample_positions(&out, placement, mode);
    // Positions are in points of two bytes: a start of 1000 lies 2000 bytes after the beginning of
    // the sample data.
    record->data_offset = static_cast<int32_t>(placement.start * int64_t{2} + b.tables.sample_data_position);
    record->data_length = placement.length * 2;
    return true;
}

// The open bank's node of each bank, preset and key (-1 for a melodic preset,
// whose zones all have it, a drum key for the percussion bank), which the
// zones of a large bank look up thousands of times.
std::unordered_map<int32_t, SfPresetNode*> node_index;

// Preset and key + 1 both stay below 256, so the three parts never overlap; the + 1 turns the
// melodic key -1 into 0. Bank 128, preset 5, key 36 gives 8389925.
int32_t node_index_key(int32_t bank, int32_t preset, int32_t key) { return (bank << 16) | (preset << 8) | (key + 1); }

SfPresetNode* node_for(int32_t bank, int32_t preset, int32_t key, int32_t order) {
    // The reference reaches into the map, where a first lookup creates a null entry, so storing
    // the new node through it also registers it. The order passed in takes effect just when the
    // node is made.
    SfPresetNode*& node = node_index[node_index_key(bank, preset, key)];
    if (node) return node;
    node = alloc_record<SfPresetNode>();
    *node = SfPresetNode{bank, preset, key, 0, order, nullptr, soundfont_state.presets};
    soundfont_state.presets = node;
    return node;
}

void name_slot(int32_t bank, int32_t preset, int32_t key, const SfName& name) {
    // The drum set or tone bank must already exist; build_presets sees to that before it processes
    // a preset.
    ToneBankEntry& slot = bank == PERCUSSION_BANK ? drum_sets[preset]->entries[key]
                                                  : tone_banks[bank]->entries[preset];
    if (slot.name) return;  // a name from the configuration stays, with its options
    slot.name = copy_text(name.text, strnlen(name.text, SF_NAME_SIZE));
    // A patch of this name may be loaded for the slot, and must sound as the file says.
    unset_slot_options(slot);
}

// Adds the zone's record to the slot of `key`: entry `key` of the drum set for
// the percussion bank, which always plays that note, else the preset's entry
// (key -1).
void add_to_slot(const Builder& b, const ZoneOwner& owner, const SfSampleRecord& record, int32_t key) {
    // Order rules are looked up per slot, so the keys of one drum kit can have different orders.
    int32_t order = font_order_for(owner.bank, owner.preset, key);
    if (order < 0) order = b.default_order;
    name_slot(owner.bank, owner.preset, key, b.tables.instruments[owner.instrument].name);
    SfPresetNode* node = node_for(owner.bank, owner.preset, key, order);
    // Each slot owns a copy, since the list link and the fixed note differ from slot to slot.
    // Copies are put in front, so a node lists its zones in the reverse of file order.
    auto* kept = alloc_record<SfSampleRecord>();
    *kept = record;
    if (key >= 0) kept->sample.fixed_note = static_cast<uint8_t>(key);
    kept->next = node->samples;
    node->samples = kept;
    node->sample_count += 1;
}

void make_sample(const Builder& b, const ZoneOwner& owner, const GeneratorLayer& zone) {
    int32_t index = amount(zone, SF_GEN_SAMPLE);
    if (index < 0 || index >= b.tables.sample_count) {
        warn_zone_skipped(owner.bank, owner.preset, "sample index outside the table");
        return;
    }
    const SfSample& s = b.tables.samples[index];
    // The points of a ROM sample are not in the file, so the zone is passed over without a
    // warning.
    if (s.sample_type & SF_SAMPLE_ROM_BIT) return;
    // With both at -1 the loop below runs once, for the single slot of a melodic preset.
    int32_t first_key = -1;
    int32_t last_key = -1;
    if (owner.bank == PERCUSSION_BANK) {
        // A drum zone sounds on every key of its range, each key being its own
        // drum-set entry.
        int16_t range = has(zone, SF_GEN_KEY_RANGE) ? amount(zone, SF_GEN_KEY_RANGE) : FULL_RANGE;
        if (low_key(range) > HIGHEST_KEY || high_key(range) > HIGHEST_KEY) {
            warn_zone_skipped(owner.bank, owner.preset, "key outside 0..127");
            return;
        }
        first_key = low_key(range);
        last_key = high_key(range);
    }
    // The record is made once, for the first slot that takes it, and is the same
    // for every key but its fixed note.
    SfSampleRecord record{};
    bool made = false;
    for (int32_t key = first_key; key <= last_key; ++key) {
        if (is_font_excluded(owner.bank, owner.preset, key)) continue;
        if (!made) {
            // The table of names is optional and may be shorter than the sample table; without an
            // entry the name stays empty.
            record.compressed.name = b.tables.sample_names && index < b.tables.sample_name_count
                                         ? b.tables.sample_names[index]
                                         : SfName{};
            // What makes a record fail does not depend on the key, so the remaining keys are given
            // up too and the warning appears once.
            if (!fill_record(b, owner, zone, s, &record)) return;
            made = true;
        }
        add_to_slot(b, owner, record, key);
    }
}

// Each zone of the instrument takes the defaults of the instrument's global
// zone, and then the preset zone's values are added to its own (its ranges
// narrow them). Adding the global values instead would move a stereo pair's
// right half (pan +50 % over a global -50 %) to the centre.
void process_instrument(const Builder& b, const ZoneOwner& owner, const GeneratorLayer& preset_zone) {
    const SfTables& t = b.tables;
    GeneratorLayer global{};
    int32_t first_bag = t.instruments[owner.instrument].bag_index;
    // Reads the entry after the instrument, which process_preset has checked to lie inside the
    // table.
    int32_t last_bag = t.instruments[owner.instrument + 1].bag_index;
    for (int32_t bag = first_bag; bag < last_bag; ++bag) {
        int32_t first = 0;
        int32_t last = 0;
        if (!bag_generators(t.instrument_bags, t.instrument_bag_count, t.instrument_generator_count, bag,
                            &first, &last)) {
            warn_zone_skipped(owner.bank, owner.preset, "instrument bag outside the table");
            return;
        }
        GeneratorLayer zone;
        if (!build_zone(t.instrument_generators, first, last, &zone)) {
            warn_zone_skipped(owner.bank, owner.preset, "generator operator above 58");
            continue;
        }
        // A zone that names no sample, or a negative one, sets the defaults for the zones after it
        // and replaces any earlier defaults; zones already made are not touched.
        if (!has(zone, SF_GEN_SAMPLE) || amount(zone, SF_GEN_SAMPLE) < 0) {
            global = zone;
            continue;
        }
        // The defaults must go in before the preset's values. With a global pan of -500 and a
        // preset pan of 100, a zone without its own pan gets -400; merged the other way round, it
        // would count as set at 100 and the default would be lost.
        take_defaults(global, &zone);
        merge_layer(preset_zone, &zone, b.version1);
        make_sample(b, owner, zone);
    }
}

void process_preset(const Builder& b, int32_t p) {
    const SfTables& t = b.tables;
    int32_t bank = t.presets[p].bank;
    int32_t preset = t.presets[p].preset;
    GeneratorLayer global{};
    for (int32_t bag = t.presets[p].bag_index; bag < t.presets[p + 1].bag_index; ++bag) {
        int32_t first = 0;
        int32_t last = 0;
        if (!bag_generators(t.preset_bags, t.preset_bag_count, t.preset_generator_count, bag, &first, &last)) {
            warn_zone_skipped(bank, preset, "preset bag outside the table");
            return;
        }
        GeneratorLayer zone;
        if (!build_zone(t.preset_generators, first, last, &zone)) {
            warn_zone_skipped(bank, preset, "generator operator above 58");
            continue;
        }
        if (!has(zone, SF_GEN_INSTRUMENT)) {
            global = zone;
            continue;
        }
        take_defaults(global, &zone);
        // Amounts are signed, so the index goes through uint16_t to reach instruments above 32767.
        int32_t instrument = static_cast<uint16_t>(amount(zone, SF_GEN_INSTRUMENT));
        // The last instrument entry marks the end of the table and has no zones of its own.
        if (instrument + 1 >= t.instrument_count) {
            warn_zone_skipped(bank, preset, "instrument index outside the table");
            continue;
        }
        process_instrument(b, ZoneOwner{bank, preset, instrument}, zone);
    }
}

void build_presets(const Builder& b) {
    const SfTables& t = b.tables;
    // The last preset entry is an end mark: process_preset reads its bag index as the end of the
    // preset before it.
    for (int32_t p = 0; p + 1 < t.preset_count; ++p) {
        int32_t bank = t.presets[p].bank;
        int32_t preset = t.presets[p].preset;
        if (bank > PERCUSSION_BANK) {
            warn_preset_skipped(bank, preset, "bank above 128");
            continue;
        }
        if (preset > HIGHEST_KEY) {
            warn_preset_skipped(bank, preset, "preset number above 127");
            continue;
        }
        // Asked with key -1, this answers for the preset as a whole. A rule for a single drum key
        // does not match here and is applied in make_sample instead.
        if (is_font_excluded(bank, preset, -1)) continue;
        if (bank == PERCUSSION_BANK)
            drum_set_at(preset);
        else
            tone_bank_at(bank);
        process_preset(b, p);
    }
}

// ---- loading -----------------------------------------------------------------

bool reopen_stream() {
    // A bank can keep its nodes while its stream is closed; the stored file name then opens it
    // again. Without a name there is no bank, and the caller gets false with no message.
    if (soundfont_state.stream) return true;
    if (!soundfont_state.file_name) return false;
    soundfont_state.stream = open_on_path(soundfont_state.file_name, OPEN_REPORT_ALL);
    if (soundfont_state.stream) return true;
    current_interface->message(MSG_ERROR, LEVEL_NORMAL, "can't open soundfont file %s",
                               soundfont_state.file_name);
    return false;
}

// A key of -1 takes the first node of the preset in the list, whatever its key. The order has to
// match exactly, so a caller trying several orders asks once for each.
SfPresetNode* find_loadable_node(int32_t order, int32_t bank, int32_t preset, int32_t key) {
    for (SfPresetNode* n = soundfont_state.presets; n; n = n->next)
        if (n->bank == bank && n->preset == preset && (key == -1 || n->key == key) && n->order == order)
            return n;
    return nullptr;
}

// Every read of the bank's file while streams are decoded ahead: each is a
// seek and a read of the one stream.
std::mutex stream_lock;

// The streams decoded ahead of the loading, while it runs.
std::unique_ptr<DecodingAhead> decoding_ahead;

// Reads the record's data; what the file no longer holds reads as silence.
void read_sample_data(const SfSampleRecord& record, int16_t* data) {
    size_t points = static_cast<size_t>(record.data_length / 2);
    size_t got = 0;
    {
        // Seek and read stay under one lock, because another thread moving the stream's position
        // in between would make this read return the wrong bytes.
        std::lock_guard<std::mutex> hold(stream_lock);
        if (std::fseek(soundfont_state.stream, record.data_offset, SEEK_SET) == 0)
            got = std::fread(data, sizeof(int16_t), points, soundfont_state.stream);
    }
    // Covers a failed seek as well: `got` is then still 0 and the whole buffer becomes silence.
    std::fill(data + got, data + points, int16_t{0});
    // The file stores points low byte first, so a big-endian machine swaps the bytes of the points
    // actually read.
    if constexpr (std::endian::native == std::endian::big) {
        for (size_t i = 0; i < got; ++i)
            data[i] = static_cast<int16_t>(static_cast<uint16_t>((static_cast<uint16_t>(data[i]) >> 8) |
                                                                 (static_cast<uint16_t>(data[i]) << 8)));
    }
}

// Called by the loading thread and by the decoding threads. The lock ends with the reading, so
// that several streams can be decoded at the same time.
DecodedStream read_and_decode(const SfSampleRecord& record, StreamScratch& scratch) {
    {
        std::lock_guard<std::mutex> hold(stream_lock);
        read_stream_bytes(soundfont_state.stream, record, &scratch.bytes);
    }
    return decode_sample_stream(scratch.bytes, std::move(scratch.points));
}

// The record's stream, decoded ahead or now; `pre_resampled` as
// place_decoded_sample tells it. False (after its warning) when it does not
// decode.
bool take_compressed_sample(const SfSampleRecord& record, Sample* sample, int32_t* data_points, bool* pre_resampled) {
    // When nothing was decoded ahead for this record, the stream is read and decoded here, on the
    // calling thread.
    if (DecodedStream* ahead = decoding_ahead ? decoding_ahead->take(&record) : nullptr)
        return place_decoded_sample(record, *ahead, sample, data_points, pre_resampled);
    StreamScratch scratch;
    DecodedStream stream = read_and_decode(record, scratch);
    return place_decoded_sample(record, stream, sample, data_points, pre_resampled);
}

// False (after its warning) when a compressed sample does not decode.
bool prepare_sample(const SfSampleRecord& record, Sample* sample) {
    int32_t data_points = record.data_length / 2;
    if (record.compressed.compressed) {
        bool pre_resampled = false;
        if (!take_compressed_sample(record, sample, &data_points, &pre_resampled)) return false;
        if (pre_resampled) {
            // Its decoding thread left it as pre_resample would: only the message is left.
            report_pre_resampling(*sample);
            return true;
        }
    } else {
        sample->data = alloc_sample_data(data_points);
        read_sample_data(record, sample->data);
    }
    if (engine_settings.antialiasing) {
        // The filter wants the length in bytes and runs over all the data read.
        int32_t length = sample->length;
        // The length is borrowed for the filter and put back right after, since the guard points
        // and the loop are placed by the sample's own length, which may be shorter than the data
        // read.
        sample->length = data_points * 2;
        antialias_sample(sample, current_output->rate);
        sample->length = length;
    }
    // Comes after the filter, which runs over the place of the guard points too and would change
    // them.
    set_sample_guard(sample);
    if (is_pre_resampled(*sample)) pre_resample(sample);
    return true;
}

// Serial number of the file opened last, telling the data of files apart.
int32_t font_serial = 0;

SamplePreparation preparation_of(const SfSampleRecord& record) {
    const Sample& s = record.sample;
    // Starts from all zeros so that fields which do not apply compare equal between samples.
    SamplePreparation p{};
    p.source = font_serial;
    p.data_offset = record.data_offset;
    p.data_length = record.data_length;
    p.length = s.length;
    p.sample_rate = s.sample_rate;
    // The output rate counts just while the filter is on; without it, the same data serves at any
    // rate.
    p.antialiasing = engine_settings.antialiasing ? current_output->rate : 0;
    if (record.compressed.compressed) {
        // The decoded points kept, and the loop, follow from the stream and these.
        const SfCompressedPositions& c = record.compressed;
        p.decoded = 1;
        p.decoded_start = c.start;
        p.decoded_end_offset = c.end_offset;
        p.decoded_loop_start = c.loop_start;
        p.decoded_loop_end = c.loop_end;
        p.sample_mode = c.sample_mode;
    }
    // Zones that differ only in their loops can share plain data. Pre-resampling depends on loop
    // and note, so a drum zone over keys 36..40 that is pre-resampled makes five preparations.
    if (is_pre_resampled(s)) {
        p.pre_resampled = 1;
        p.loop_start = s.loop_start;
        p.loop_end = s.loop_end;
        p.root_frequency = s.root_frequency;
        p.fixed_note = s.fixed_note;
        p.output_rate = current_output->rate;
    }
    return p;
}

// False (after its warning) when a compressed sample does not decode.
bool load_sample(const SfSampleRecord& record, Sample* sample) {
    *sample = record.sample;
    // Taken from the record before anything is prepared, because preparing can change the sample's
    // length, loop points and rate, and the key would then no longer be found.
    const SamplePreparation preparation = preparation_of(record);
    if (take_shared_sample(preparation, sample)) return true;
    if (!prepare_sample(record, sample)) return false;
    share_sample(preparation, *sample);
    return true;
}

}  // namespace

void add_font_exclusion(int32_t bank, int32_t preset, int32_t key) {
    auto* rule = alloc_record<FontExclusion>();
    *rule = FontExclusion{bank, preset, key, font_exclusions};
    font_exclusions = rule;
}

void add_font_order(int32_t bank, int32_t preset, int32_t key, int32_t order) {
    auto* rule = alloc_record<FontOrder>();
    *rule = FontOrder{bank, preset, key, order, font_orders};
    font_orders = rule;
}

// The bank is compared exactly: -1 is a wildcard for preset and key, but not for the bank.
bool is_font_excluded(int32_t bank, int32_t preset, int32_t key) {
    for (const FontExclusion* e = font_exclusions; e; e = e->next)
        if (e->bank == bank && matches(e->preset, preset) && matches(e->key, key)) return true;
    return false;
}

// Returns -1 when no rule fits, and add_to_slot then falls back to the bank's default order.
int32_t font_order_for(int32_t bank, int32_t preset, int32_t key) {
    for (const FontOrder* o = font_orders; o; o = o->next)
        if (o->bank == bank && matches(o->preset, preset) && matches(o->key, key)) return o->order;
    return -1;
}

namespace {

// Why the tables just read are no usable bank, or null.
const char* soundfont_problem(FILE* stream, const SfTables& tables) {
    if (std::memcmp(tables.riff_id, "RIFF", 4) != 0 || std::memcmp(tables.form_type, "sfbk", 4) != 0)
        return "not a SoundFont file";
    // A stream whose size cannot be found out is not held against the file: the truncation test is
    // just left out.
    if (std::fseek(stream, 0, SEEK_END) != 0) return nullptr;
    long size = std::ftell(stream);
    // The RIFF size leaves out the 8 bytes of its own header, so a size of 1000 needs a file of
    // 1008 bytes. Adding in 64 bits keeps a size near 4 GB from wrapping.
    if (size >= 0 && static_cast<uint64_t>(tables.riff_size) + 8 > static_cast<uint64_t>(size)) return "truncated";
    return nullptr;
}

}  // namespace

int32_t open_soundfont(const char* name, int32_t default_order) {
    current_interface->message(MSG_INFO, LEVEL_NOISY, "init soundfonts `%s'", name ? name : "");
    FILE* stream = open_on_path(name, OPEN_REPORT_ALL);
    if (!stream) {
        current_interface->message(MSG_ERROR, LEVEL_NORMAL, "can't open soundfont file %s", name ? name : "");
        return -1;
    }
    return open_soundfont_stream(stream, name, default_order);
}

// Takes over `stream`: it is stored in the state and closed with the bank, on failure too. `name`
// must not be null, nor be soundfont_state.file_name itself, which the first call frees before the
// name is copied.
int32_t open_soundfont_stream(FILE* stream, const char* name, int32_t default_order) {
    close_soundfont();
    // Loaded instruments may still hold data of an earlier bank in the cache; a new number keeps
    // records with the same offsets from matching it.
    ++font_serial;
    forget_undecodable_samples();
    soundfont_state.file_name = copy_text(name, std::strlen(name));
    soundfont_state.stream = stream;
    free_soundfont_tables(&soundfont_tables);
    read_soundfont_tables(stream, &soundfont_tables);
    const char* problem = soundfont_problem(stream, soundfont_tables);
    if (problem == nullptr) {
        if (soundfont_tables.version_major > 3)
            current_interface->message(MSG_INFO, LEVEL_VERBOSE,
                                       "SoundFont version %d.%d is not known: read as version 2",
                                       soundfont_tables.version_major, soundfont_tables.version_minor);
        build_presets(Builder{soundfont_tables, soundfont_tables.version_major == 1, default_order});
        if (soundfont_state.presets == nullptr) problem = "holds no instruments";
    }
    // The tables go away next, so what is needed from them later is copied to the state. The
    // records hold their own copies of names and positions.
    soundfont_state.version_major = soundfont_tables.version_major;
    soundfont_state.version_minor = soundfont_tables.version_minor;
    soundfont_state.sample_data_position = soundfont_tables.sample_data_position;
    soundfont_state.sample_data_size = soundfont_tables.sample_data_size;
    free_soundfont_tables(&soundfont_tables);
    if (problem == nullptr) return 0;
    current_interface->message(MSG_ERROR, LEVEL_NORMAL, "%s: %s", name, problem);
    close_soundfont();
    return -1;
}

Instrument* load_soundfont_instrument(int32_t order, int32_t bank, int32_t preset, int32_t key) {
    if (!reopen_stream()) return nullptr;
    SfPresetNode* node = find_loadable_node(order, bank, preset, key);
    if (!node || node->sample_count == 0) return nullptr;
    current_interface->message(MSG_INFO, LEVEL_NOISY, "Loading SF bank%d prg%d note%d", node->bank,
                               node->preset, node->key);
    auto* instrument = alloc_record<Instrument>();
    instrument->kind = KIND_SOUNDFONT;
    instrument->sample_count = node->sample_count;
    instrument->samples =
        static_cast<Sample*>(alloc_or_exit(static_cast<uint32_t>(node->sample_count) * sizeof(Sample)));
    int32_t i = 0;
    // The index moves on only after a success, so a sample that failed to load is overwritten by
    // the next one and the filled samples stay without gaps.
    for (const SfSampleRecord* r = node->samples; r && i < node->sample_count; r = r->next)
        if (load_sample(*r, &instrument->samples[i])) ++i;
    // Must be lowered before free_instrument can be called, since the entries past i were
    // allocated but never filled.
    instrument->sample_count = i;
    if (i == 0) {
        // Every zone was skipped: the slot falls back as for a preset the bank lacks.
        free_instrument(instrument);
        return nullptr;
    }
    return instrument;
}

void start_decoding_ahead(const std::vector<SoundFontRequest>& requests) {
    finish_decoding_ahead();
    const int32_t threads = decoding_thread_count();
    // A bank whose file is closed is opened again by the loading, with its messages.
    if (threads <= 1 || !soundfont_state.stream) return;
    std::vector<const SfSampleRecord*> records;
    // Records with equal preparations end up sharing one set of data, so decoding the stream for
    // the first of them is enough.
    std::unordered_set<SamplePreparation, SamplePreparationHash> seen;
    for (const SoundFontRequest& r : requests) {
        const SfPresetNode* node = find_loadable_node(r.order, r.bank, r.preset, r.key);
        if (!node) continue;
        for (const SfSampleRecord* record = node->samples; record; record = record->next) {
            if (!record->compressed.compressed) continue;
            // A preparation held already, or met before, is taken from the cache.
            const SamplePreparation preparation = preparation_of(*record);
            if (is_sample_shared(preparation) || !seen.insert(preparation).second) continue;
            records.push_back(record);
        }
    }
    // The decoder keeps pointers to records owned by the nodes, so it has to be finished before
    // close_soundfont frees them.
    if (!records.empty()) decoding_ahead = std::make_unique<DecodingAhead>(std::move(records), threads, read_and_decode);
}

// Afterwards take_compressed_sample decodes each stream itself when it is needed.
void finish_decoding_ahead() { decoding_ahead.reset(); }

void close_soundfont() {
    // Has to come first: the decoding threads read the records and the stream that are released
    // below.
    finish_decoding_ahead();
    for (SfPresetNode* node = soundfont_state.presets; node;) {
        for (SfSampleRecord* r = node->samples; r;) {
            SfSampleRecord* next = r->next;
            std::free(r);
            r = next;
        }
        SfPresetNode* next = node->next;
        std::free(node);
        node = next;
    }
    if (soundfont_state.stream) close_input(soundfont_state.stream);
    std::free(soundfont_state.file_name);
    soundfont_state = SoundFontState{};
    // The index points at the nodes just freed; left filled, it would make node_for hand them out
    // for the next bank.
    node_index.clear();
}

// Nodes already built keep the orders and exclusions they were made with; emptying the lists
// affects the next bank opened.
void clear_font_rules() {
    while (font_exclusions) {
        FontExclusion* next = font_exclusions->next;
        std::free(font_exclusions);
        font_exclusions = next;
    }
    while (font_orders) {
        FontOrder* next = font_orders->next;
        std::free(font_orders);
        font_orders = next;
    }
}
