#include "engine/envelope.h"

#include <algorithm>
#include <cmath>

#include "engine/channel.h"
#include "engine/fixed_point.h"
#include "engine/settings.h"
#include "engine/voice.h"

namespace {

constexpr int32_t ENVELOPE_STAGES = 6;
constexpr int32_t LAST_HELD_STAGE = 2;  // stages 0..2 run while the key is held
constexpr int32_t SWEEP_DONE = 65536;
constexpr int32_t MAX_GAIN = 8191;
constexpr double TWO_PI = 6.283185307179586476925286766559;
constexpr int32_t TREMOLO_TURNS = 1024;

std::array<float, 128> make_env_curve() {
    std::array<float, 128> curve{};
    for (int32_t k = 0; k < 128; ++k) curve[k] = static_cast<float>(std::pow(2.0, 6.0 * (k - 127) / 127.0));
    return curve;
}

bool is_held(const Voice& v) { return v.status == VOICE_ON || v.status == VOICE_SUSTAINED; }

// Advances a tremolo or vibrato fade-in and returns the depth it allows now.
int32_t swept_depth(int32_t& sweep, int32_t& sweep_pos, int32_t depth) {
    if (sweep == 0) return depth;
    int64_t pos = static_cast<int64_t>(sweep_pos) + sweep;
    sweep_pos = static_cast<int32_t>(pos > INT32_MAX ? INT32_MAX : (pos < INT32_MIN ? INT32_MIN : pos));
    if (sweep_pos >= SWEEP_DONE) {
        sweep = 0;
        return depth;
    }
    // A sweep running backwards gives no depth rather than a negative one.
    return static_cast<int32_t>((static_cast<int64_t>(depth) * std::max(sweep_pos, 0)) >> 16);
}

int32_t gain_from_level(float level, float tremolo, float envelope) {
    float g = level * tremolo;
    g *= envelope;
    float scaled = g * 4096.0f;
    if (scaled > MAX_GAIN) return MAX_GAIN;
    if (!(scaled > -MAX_GAIN)) return 0;  // NaN from a broken level
    return static_cast<int32_t>(scaled);
}

// The level's index into env_curve; a level outside 0 .. 255 << 22 would index
// past the table.
int32_t curve_index(int32_t env_level) {
    int32_t index = env_level >> 23;
    if (index < 0) return 0;
    return index > 127 ? 127 : index;
}

}  // namespace

const std::array<float, 128> env_curve = make_env_curve();

namespace {

// The tremolo's sine at each of its 1024 phase steps, the very values the sine
// function gives there, taken once instead of at every control update.
std::array<double, TREMOLO_TURNS> make_tremolo_sine() {
    std::array<double, TREMOLO_TURNS> sine{};
    for (int32_t turn = 0; turn < TREMOLO_TURNS; ++turn) sine[static_cast<size_t>(turn)] = std::sin(TWO_PI * turn / TREMOLO_TURNS);
    return sine;
}

const std::array<double, TREMOLO_TURNS> tremolo_sine = make_tremolo_sine();

}  // namespace

bool next_envelope_stage(int32_t voice) {
    Voice& v = voice_table[voice];
    const Sample& s = *v.sample;
    for (;;) {
        if (v.env_stage >= ENVELOPE_STAGES) {
            bool was_dying = v.status == VOICE_DYING;
            v.status = VOICE_FREE;
            if (!was_dying) notify::note(voice);
            return true;
        }
        if ((s.mode_flags & MODE_ENVELOPE) && is_held(v) && v.env_stage > LAST_HELD_STAGE) {
            v.env_step = 0;
            return false;
        }
        int32_t stage = v.env_stage++;
        if (v.env_level == s.envelope_levels[stage]) continue;
        v.env_target = s.envelope_levels[stage];
        v.env_step = v.env_target < v.env_level ? -s.envelope_rates[stage] : s.envelope_rates[stage];
        return false;
    }
}

namespace {

// The bodies of step_envelope and apply_gains, inlined into the control
// update that runs every control period of every moving voice.
inline bool advance_envelope(int32_t voice, Voice& v) {
    // In 64 bits: a large rate near the full level must reach the target, not wrap.
    int64_t level = static_cast<int64_t>(v.env_level) + v.env_step;
    if ((v.env_step < 0 && level <= v.env_target) || (v.env_step > 0 && level >= v.env_target)) {
        v.env_level = v.env_target;
        return next_envelope_stage(voice);
    }
    v.env_level = static_cast<int32_t>(level);
    return false;
}

inline void set_gains(Voice& v) {
    // Multiplying by 1.0 is exact, so absent factors change nothing.
    float tremolo = v.tremolo_phase_step != 0 ? v.tremolo_gain : 1.0f;
    float envelope = (v.sample->mode_flags & MODE_ENVELOPE) ? env_curve[curve_index(v.env_level)] : 1.0f;
    v.left_gain = gain_from_level(v.left_level, tremolo, envelope);
    if (v.pan_mode == PAN_SPREAD) v.right_gain = gain_from_level(v.right_level, tremolo, envelope);
}

}  // namespace

bool step_envelope(int32_t voice) { return advance_envelope(voice, voice_table[voice]); }

void step_tremolo(int32_t voice) {
    Voice& v = voice_table[voice];
    int32_t depth = swept_depth(v.tremolo_sweep, v.tremolo_sweep_pos, v.sample->tremolo_depth * 128);
    // The phase wraps at 2^32, a whole number of sine periods.
    v.tremolo_phase = static_cast<int32_t>(static_cast<uint32_t>(v.tremolo_phase) +
                                           static_cast<uint32_t>(v.tremolo_phase_step));
    // The sine repeats every 1024 phase units: reducing first keeps the argument
    // small, which is both exact and far cheaper than reducing a large angle.
    int32_t turn = (v.tremolo_phase >> 5) & (TREMOLO_TURNS - 1);
    long double swing = tremolo_sine[static_cast<size_t>(turn)] + 1.0L;
    // Scaling by the exact inverse of the power of two gives the quotient's
    // very bits, without the division's latency.
    v.tremolo_gain = static_cast<float>(1.0L - swing * depth * 0x1p-17L);
}

void apply_gains(int32_t voice) { set_gains(voice_table[voice]); }

bool update_voice_controls(int32_t voice) {
    Voice& v = voice_table[voice];
    if (v.env_step != 0 && advance_envelope(voice, v)) return true;
    if (v.tremolo_phase_step != 0) step_tremolo(voice);
    set_gains(v);
    return false;
}

int32_t steady_control_updates(const Voice& v, int32_t most) {
    if (v.tremolo_phase_step != 0 || most <= 0) return 0;
    if (v.env_step == 0) return most;
    // In 64 bits, as advance_envelope moves the level: the updates that stay
    // strictly short of the target, and within the level's step of the curve
    // (one of 2^23 levels; the clamped ends are wider, and counted as narrow).
    const int64_t level = v.env_level;
    const int64_t step = v.env_step;
    constexpr int64_t CURVE_STEP = int64_t{1} << 23;
    const int64_t curve_floor = (level >> 23) * CURVE_STEP;
    int64_t steady = 0;
    if (step > 0) {
        steady = (v.env_target - level - 1) / step;
        if (v.sample->mode_flags & MODE_ENVELOPE) steady = std::min(steady, (curve_floor + CURVE_STEP - level - 1) / step);
    } else {
        steady = (level - v.env_target - 1) / -step;
        if (v.sample->mode_flags & MODE_ENVELOPE) steady = std::min(steady, (level - curve_floor) / -step);
    }
    return static_cast<int32_t>(std::clamp<int64_t>(steady, 0, most));
}

int32_t computed_vibrato_step(int32_t voice, int32_t slot, bool backwards) {
    Voice& v = voice_table[voice];
    const Sample& s = *v.sample;
    int32_t depth = swept_depth(v.vibrato_sweep, v.vibrato_sweep_pos, s.vibrato_depth * 128);
    double step = 1.0 / (static_cast<double>(s.root_frequency) * current_output->rate) * 4096.0 *
                  (static_cast<double>(v.frequency) * s.sample_rate);
    double sine = std::sin(TWO_PI * 16.0 * v.vibrato_phase / 1024.0);
    int32_t bend = static_cast<int32_t>(sine * depth);
    int32_t magnitude = bend < 0 ? -bend : bend;
    float ratio = bend_fine[(magnitude >> 5) & 255] * bend_coarse[magnitude >> 13];
    step = bend >= 0 ? step * ratio : step / ratio;
    int32_t result = saturating_int32(step);
    if (v.vibrato_sweep == 0) v.vibrato_steps[slot] = result;
    return backwards ? -result : result;
}
