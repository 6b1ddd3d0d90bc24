/*
 * Starts, changes and ends the voices in voice_table in answer to channel events. A note-on picks
 * an instrument, finds the samples that match the note's frequency and velocity, reserves a slot
 * for each through find_voice and then starts them together. Later events walk the same table and
 * move voices to sustained, off or dying, or recompute their pitch and levels. A voice's sample
 * and base frequency must be in its slot before start_voice runs, since step, levels and envelope
 * are worked out from the sample.
 */
#include "engine/voice.h"

#include <cstdlib>

#include "engine/channel.h"
#include "engine/envelope.h"
#include "engine/fixed_point.h"
#include "engine/play.h"
#include "engine/settings.h"

Voice voice_table[MAX_VOICES];

// round(440000 * 2^((n - 69) / 12)) for every note n, written out so that every
// platform plays exactly the same pitches.
const int32_t note_frequencies[128] = {
    8176, 8662, 9177, 9723, 10301, 10913, 11562, 12250,
    12978, 13750, 14568, 15434, 16352, 17324, 18354, 19445,
    20602, 21827, 23125, 24500, 25957, 27500, 29135, 30868,
    32703, 34648, 36708, 38891, 41203, 43654, 46249, 48999,
    51913, 55000, 58270, 61735, 65406, 69296, 73416, 77782,
    82407, 87307, 92499, 97999, 103826, 110000, 116541, 123471,
    130813, 138591, 146832, 155563, 164814, 174614, 184997, 195998,
    207652, 220000, 233082, 246942, 261626, 277183, 293665, 311127,
    329628, 349228, 369994, 391995, 415305, 440000, 466164, 493883,
    523251, 554365, 587330, 622254, 659255, 698456, 739989, 783991,
    830609, 880000, 932328, 987767, 1046502, 1108731, 1174659, 1244508,
    1318510, 1396913, 1479978, 1567982, 1661219, 1760000, 1864655, 1975533,
    2093005, 2217461, 2349318, 2489016, 2637020, 2793826, 2959955, 3135963,
    3322438, 3520000, 3729310, 3951066, 4186009, 4434922, 4698636, 4978032,
    5274041, 5587652, 5919911, 6271927, 6644875, 7040000, 7458620, 7902133,
    8372018, 8869844, 9397273, 9956063, 10548082, 11175303, 11839822, 12543854,
};

namespace {

// Slots already handed to an earlier layer of the note being started. They stay
// VOICE_FREE until all layers start together, so find_voice must skip them.
bool slot_reserved[MAX_VOICES];

// A sample with no root frequency cannot be stepped through (the step would divide
// by zero), so it is treated as absent; pre-resampled data needs no root.
bool sample_can_sound(const Sample& sample) {
    return sample.sample_rate == 0 || sample.root_frequency > 0;
}

Instrument* slot_instrument(ToneBank* const* table, int32_t bank, int32_t index) {
    if (bank < 0 || bank > 127 || index < 0 || index > 127 || !table[bank]) return nullptr;
    Instrument* instrument = table[bank]->entries[index].instrument;
    return is_loaded(instrument) ? instrument : nullptr;
}

Instrument* drum_instrument(const Channel& channel, int32_t note) {
    Instrument* drum = slot_instrument(drum_sets, channel.bank, note);
    if (!drum) drum = slot_instrument(drum_sets, 0, note);
    // A patch drum must have exactly one sample. Any other count makes the note silent: bank 0 is
    // not tried again after this test.
    if (drum && drum->kind == KIND_PATCH && drum->sample_count != 1) {
        current_interface->message(MSG_WARNING, LEVEL_VERBOSE, "Strange: percussion instrument with %d samples!",
                                   drum->sample_count);
        return nullptr;
    }
    return drum;
}

Instrument* melodic_instrument(const Channel& channel) {
    if (channel.program == -1) return is_loaded(default_instrument) ? default_instrument : nullptr;
    Instrument* instrument = slot_instrument(tone_banks, channel.bank, channel.program);
    return instrument ? instrument : slot_instrument(tone_banks, 0, channel.program);
}

Instrument* instrument_for(int32_t channel, int32_t note) {
    return is_drum_channel(channel) ? drum_instrument(channels[channel], note) : melodic_instrument(channels[channel]);
}

bool holds_velocity(const Sample& sample, int32_t velocity) {
    return sample.high_velocity == 0 || (sample.low_velocity <= velocity && velocity <= sample.high_velocity);
}

// The sample whose root is nearest the frequency (the first among equals), taken
// among the samples that answer the velocity, or among all when none does.
Sample* nearest_root_sample(const Instrument& instrument, int32_t frequency, int32_t velocity) {
    Sample* nearest = nullptr;
    int64_t nearest_distance = 0;
    bool nearest_holds_velocity = false;
    for (int32_t i = 0; i < instrument.sample_count; ++i) {
        Sample& sample = instrument.samples[i];
        if (!sample_can_sound(sample)) continue;
        bool holds = holds_velocity(sample, velocity);
        if (nearest_holds_velocity && !holds) continue;
        // For a note of 440000, roots of 261626 and 523251 lie 178374 and 83251 away, so the
        // second wins. The 64-bit difference cannot overflow.
        int64_t distance = std::llabs(static_cast<int64_t>(sample.root_frequency) - frequency);
        // The first sample that holds the velocity replaces even a nearer one that does not. The
        // strict comparison keeps the earlier of two equal distances.
        if (!nearest || (holds && !nearest_holds_velocity) || distance < nearest_distance) {
            nearest = &sample;
            nearest_distance = distance;
            nearest_holds_velocity = holds;
        }
    }
    return nearest;
}

constexpr int32_t MAX_NOTE_VOICES = 32;

// The voices one note-on starts, at most one per matching sample.
struct NoteVoices {
    int32_t slots[MAX_NOTE_VOICES];
    int32_t count = 0;

    bool full() const { return count == MAX_NOTE_VOICES; }

    // Claims a slot for one layer without starting it. There must be room in slots: note_on checks
    // full() in its loop, and its fallback call starts from an empty list. A layer that finds no
    // slot is dropped while the others go on.
    void take(const MidiEvent& event, Sample* sample, int32_t frequency) {
        int32_t slot = find_voice(event);
        if (slot < 0) return;
        voice_table[slot].sample = sample;
        voice_table[slot].base_frequency = frequency;
        slot_reserved[slot] = true;
        slots[count++] = slot;
    }
};

bool in_range(const Sample& sample, int32_t frequency) {
    return sample.low_frequency <= frequency && frequency <= sample.high_frequency;
}

int32_t takeover_score(const Voice& voice) {
    // The louder side decides for a spread voice. In the other modes the single gain is the left
    // one, whichever side the voice plays on.
    if (voice.pan_mode == PAN_SPREAD && voice.right_gain > voice.left_gain) return voice.right_gain;
    return voice.left_gain;
}

// The releasing voice that is quietest, the highest slot among equals; -1 if none.
int32_t quietest_releasing_voice() {
    int32_t best = -1;
    int32_t best_score = 0;
    for (int32_t i = voices_in_use() - 1; i >= 0; --i) {
        const Voice& voice = voice_table[i];
        if (slot_reserved[i] || (voice.status != VOICE_SUSTAINED && voice.status != VOICE_OFF)) continue;
        int32_t score = takeover_score(voice);
        if (best < 0 || score < best_score) {
            best = i;
            best_score = score;
        }
    }
    return best;
}

// Calls action(index) for each voice of the channel in the given states, from the
// highest slot down.
template <typename Action>
void each_voice_of_channel(int32_t channel, bool (*wanted)(uint8_t status), Action action) {
    for (int32_t i = voices_in_use() - 1; i >= 0; --i) {
        const Voice& voice = voice_table[i];
        if (voice.channel == channel && wanted(voice.status)) action(i);
    }
}

bool is_held(uint8_t status) { return status == VOICE_ON || status == VOICE_SUSTAINED; }
bool is_on(uint8_t status) { return status == VOICE_ON; }
bool is_sustained(uint8_t status) { return status == VOICE_SUSTAINED; }
bool is_sounding(uint8_t status) { return status != VOICE_FREE; }
bool is_cuttable(uint8_t status) { return status != VOICE_FREE && status != VOICE_DYING; }

bool valid_channel(uint8_t channel) { return channel < CHANNEL_COUNT; }

// The position of a voice of `sample` on a channel panned to `channel_pan` (-1:
// never panned). A channel pan takes the place of a sample's own, except for a
// half of a stereo pair: both halves then move toward the side the channel
// leans to, as a balance control moves them, so that the pair stays apart
// until the channel is hard left or right. A centred sample goes to the
// channel's pan either way.
int32_t panned(const Sample& sample, int32_t channel_pan) {
    if (channel_pan == -1) return sample.panning;
    if (!sample.stereo_half) return channel_pan;
    constexpr int32_t CENTRE = 64;
    constexpr int32_t RIGHT = 127;
    // Multiplying first keeps the fraction until the division. With the channel at 32, a half at
    // 127 moves to 127 * 32 / 64 = 63 and one at 0 stays; at 64 both keep their own place.
    if (channel_pan <= CENTRE) return sample.panning * channel_pan / CENTRE;
    // The mirror image, measured from the right: with the channel at 96, a half at 0 moves to 127
    // - 127 * 31 / 63 = 65 and one at 127 stays.
    return RIGHT - (RIGHT - sample.panning) * (RIGHT - channel_pan) / (RIGHT - CENTRE);
}

void relevel_voice(int32_t voice) {
    compute_levels(voice);
    apply_gains(voice);
}

// A key let go: held by the pedal, or released.
void let_go(int32_t voice) {
    if (channels[voice_table[voice].channel].sustain) {
        voice_table[voice].status = VOICE_SUSTAINED;
        notify::note(voice);
    } else {
        release_voice(voice);
    }
}

}  // namespace

int32_t voices_in_use() {
    // Limited to the table's size, so loops over this count stay inside voice_table even when the
    // setting does not.
    int32_t voices = engine_settings.voices;
    if (voices < 0) return 0;
    return voices > MAX_VOICES ? MAX_VOICES : voices;
}

void note_on(const MidiEvent& event) {
    if (!valid_channel(event.channel)) return;
    int32_t note = event.data1 & 127;
    const Instrument* instrument = instrument_for(event.channel, note);
    if (!instrument || instrument->sample_count <= 0 || !instrument->samples) return;

    // The first sample decides for the whole instrument: a fixed_note of 60 plays every key at
    // 261626. A value of 0 means the key's own frequency, and the mask keeps the index inside the
    // table.
    int32_t fixed_note = instrument->samples[0].fixed_note & 127;
    int32_t frequency = note_frequencies[fixed_note ? fixed_note : note];

    NoteVoices voices;
    bool matched = false;
    for (int32_t i = 0; i < instrument->sample_count && !voices.full(); ++i) {
        Sample& sample = instrument->samples[i];
        if (!sample_can_sound(sample) || !in_range(sample, frequency) || !holds_velocity(sample, event.data2))
            continue;
        // Set even if take finds no slot, so that running out of voices does not bring in the
        // nearest-root fallback as well.
        matched = true;
        voices.take(event, &sample, frequency);
    }
    if (!matched) {
        Sample* nearest = nearest_root_sample(*instrument, frequency, event.data2);
        if (nearest) voices.take(event, nearest, frequency);
    }
    // Starting waits until the layers have their slots: find_voice cuts voices of the same channel
    // and note, so a layer started earlier would be cut by the search for the next one.
    for (int32_t k = 0; k < voices.count; ++k) {
        slot_reserved[voices.slots[k]] = false;
        start_voice(event, voices.slots[k]);
    }
}

void note_off(const MidiEvent& event) {
    if (!valid_channel(event.channel)) return;
    for (int32_t i = voices_in_use() - 1; i >= 0; --i) {
        const Voice& voice = voice_table[i];
        // There is no early return, since a layered note has several voices. Voices already
        // sustained are passed over; they wait for release_sustained.
        if (voice.status == VOICE_ON && voice.channel == event.channel && voice.note == event.data1) let_go(i);
    }
}

void key_pressure(const MidiEvent& event) {
    if (!valid_channel(event.channel)) return;
    for (int32_t i = voices_in_use() - 1; i >= 0; --i) {
        Voice& voice = voice_table[i];
        if (voice.status == VOICE_ON && voice.channel == event.channel && voice.note == event.data1) {
            voice.velocity = event.data2;
            relevel_voice(i);
            return;
        }
    }
}

// Makes way for a note and returns its slot, or -1 if there is none. The scan goes on after a free
// slot turns up, because the remaining voices of the same channel and note must still be cut.
// Going downward, the last free slot seen is the lowest.
int32_t find_voice(const MidiEvent& event) {
    int32_t free_slot = -1;
    for (int32_t i = voices_in_use() - 1; i >= 0; --i) {
        if (slot_reserved[i]) continue;
        const Voice& voice = voice_table[i];
        if (voice.status == VOICE_FREE)
            free_slot = i;
        else if (voice.channel == event.channel && voice.note == event.data1)
            cut_voice(i);
    }
    if (free_slot >= 0) return free_slot;

    // Voices that are on or dying are not taken, and the latter include those the loop above has
    // just cut, so a table full of them loses the note.
    int32_t taken = quietest_releasing_voice();
    if (taken < 0) {
        ++play_state.notes_lost;
        return -1;
    }
    ++play_state.notes_cut;
    voice_table[taken].status = VOICE_FREE;
    notify::note(taken);
    return taken;
}

void start_voice(const MidiEvent& event, int32_t index) {
    Voice& voice = voice_table[index];
    const Sample& sample = *voice.sample;
    voice.status = VOICE_ON;
    voice.channel = event.channel;
    voice.note = event.data1;
    voice.velocity = event.data2;
    voice.position = 0;
    // compute_frequency keeps the sign of the old step, so a negative one left from the previous
    // note would start this note backward.
    voice.step = 0;
    voice.tremolo_phase = 0;
    voice.tremolo_phase_step = sample.tremolo_phase_step;
    voice.tremolo_sweep = sample.tremolo_sweep_step;
    voice.vibrato_sweep = sample.vibrato_sweep_step;
    voice.vibrato_interval = sample.vibrato_step_interval;
    voice.tremolo_sweep_pos = 0;
    voice.vibrato_sweep_pos = 0;
    voice.vibrato_phase = 0;
    voice.vibrato_countdown = 0;
    for (int32_t& cached : voice.vibrato_steps) cached = 0;
    // Nothing of the slot's previous note may leak into this one: pre-resampled
    // data keeps the note's own frequency, and the first control update runs at
    // the voice's first sample.
    voice.frequency = voice.base_frequency;
    voice.tremolo_gain = 1.0f;
    voice.control_countdown = 0;

    voice.pan = panned(sample, channels[voice.channel].panning);
    compute_frequency(index);
    compute_levels(index);
    if (sample.mode_flags & MODE_ENVELOPE) {
        voice.env_stage = 0;
        voice.env_level = 0;
        next_envelope_stage(index);
    } else {
        voice.env_step = 0;
    }
    apply_gains(index);
    notify::note(index);
}

// Moves a voice to its release. Without an envelope the voice gets just the new status, which
// opens its slot to quietest_releasing_voice.
void release_voice(int32_t index) {
    Voice& voice = voice_table[index];
    voice.status = VOICE_OFF;
    if (!(voice.sample->mode_flags & MODE_ENVELOPE)) return;
    voice.env_stage = 3;
    // An envelope with nothing left to do frees the voice and reports it itself.
    if (next_envelope_stage(index)) return;
    apply_gains(index);
    notify::note(index);
}

// Marks the voice as dying without freeing its slot, so find_voice cannot hand the slot out until
// its status becomes free.
void cut_voice(int32_t index) {
    voice_table[index].status = VOICE_DYING;
    notify::note(index);
}

// Works out the frequency from the channel's bend, then the step through the sample. Starting from
// base_frequency each time keeps repeated bends from adding up.
void compute_frequency(int32_t index) {
    Voice& voice = voice_table[index];
    const Sample& sample = *voice.sample;
    if (sample.sample_rate == 0) return;
    if (voice.vibrato_interval != 0)
        for (int32_t& cached : voice.vibrato_steps) cached = 0;

    const Channel& channel = channels[voice.channel];
    int32_t bend = channel.pitch_bend;
    if (bend == 8192 || bend < 0 || bend > 16383) {
        voice.frequency = voice.base_frequency;
    } else {
        double factor = compute_bend_factor(voice.channel);
        double base = voice.base_frequency;
        // One factor serves both directions: a factor of 2 takes 440000 to 880000 above the centre
        // and to 220000 below it.
        voice.frequency = saturating_int32(bend > 8192 ? base * factor : base / factor);
    }

    int32_t step = 0;
    if (sample.root_frequency > 0) {
        double scale = 1.0 / (static_cast<double>(sample.root_frequency) * current_output->rate);
        scale *= 4096.0;
        // The step is the number of sample values per output value, times 4096. A sample at rate
        // 22050 with root 440000, played at 880000 into a 44100 output, advances 2 * 22050 / 44100
        // = 1 value, a step of 4096.
        step = saturating_int32(scale * (static_cast<double>(voice.frequency) * sample.sample_rate));
    }
    // A negative step means the voice is running backward through its sample, and a new pitch must
    // not turn it round.
    voice.step = voice.step < 0 ? -step : step;
}

void compute_levels(int32_t index) {
    Voice& voice = voice_table[index];
    const Channel& channel = channels[voice.channel];
    int32_t t = voice.velocity * channel.volume * channel.expression;
    long double level = static_cast<long double>(t) * play_state.amp_factor * voice.sample->volume;
    // The scales join up: at pan 64 the right side of a spread voice gets 64 / 2^27 = 1 / 2^21,
    // the centre's scale, and a voice wholly on one side gets twice that.
    constexpr long double CENTRE_SCALE = 1.0L / (1 << 21);
    constexpr long double SIDE_SCALE = 1.0L / (1 << 20);
    constexpr long double SPREAD_SCALE = 1.0L / (1 << 27);

    if ((current_output->encoding & FLAG_MONO) || (voice.pan >= 61 && voice.pan <= 67)) {
        // Centre, left and right modes put their single level in left_level and leave an old value
        // in right_level, so pan_mode must be read first.
        voice.pan_mode = PAN_CENTRE;
        voice.left_level = static_cast<float>(level * CENTRE_SCALE);
    } else if (voice.pan < 5) {
        voice.pan_mode = PAN_LEFT;
        voice.left_level = static_cast<float>(level * SIDE_SCALE);
    } else if (voice.pan > 123) {
        voice.pan_mode = PAN_RIGHT;
        voice.left_level = static_cast<float>(level * SIDE_SCALE);
    } else {
        voice.pan_mode = PAN_SPREAD;
        long double spread = level * SPREAD_SCALE;
        voice.left_level = static_cast<float>(spread * (127 - voice.pan));
        voice.right_level = static_cast<float>(spread * voice.pan);
    }
}

// Voices already released or dying keep their levels; sustained ones still follow the channel.
void relevel_channel(int32_t channel) { each_voice_of_channel(channel, is_held, relevel_voice); }

void repan_channel(int32_t channel) {
    each_voice_of_channel(channel, is_held, [channel](int32_t voice) {
        voice_table[voice].pan = panned(*voice_table[voice].sample, channels[channel].panning);
        relevel_voice(voice);
    });
}

// Unlike the levels, the pitch follows the channel for released and dying voices too.
void retune_channel(int32_t channel) { each_voice_of_channel(channel, is_sounding, compute_frequency); }
void release_sustained(int32_t channel) { each_voice_of_channel(channel, is_sustained, release_voice); }
void cut_channel(int32_t channel) { each_voice_of_channel(channel, is_cuttable, cut_voice); }
// Goes through let_go, so with the pedal down the voices turn sustained and wait for
// release_sustained.
void all_notes_off(int32_t channel) { each_voice_of_channel(channel, is_on, let_go); }
