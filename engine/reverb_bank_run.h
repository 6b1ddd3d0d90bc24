// The bank's runs of a group of lanes, written once for every vector form:
// engine/reverb_bank.cpp includes this once for each, after defining
// `Lanes` (the vector operations of one form) in a namespace of the form's
// own, under that form's target options.

// The group's lanes of a chunk between values[lane][start ..] and `chunk`:
// into the chunk, their sums out as they go, or out of it as `L` says (a
// lane that leaves as elements is cleared on the way in, while the values
// just read are in the cache); eight values of the lanes at a time, the last
// values one by one.
template <bool IntoChunk, Leave L = Leave::values>
void move_chunk(int32_t* const* values, int32_t start, int32_t n, GroupValues& chunk, const GroupOut& out) {
    int32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        if constexpr (IntoChunk)
            Lanes::template lanes_into_chunk<L>(values, start + i, chunk[i], out);
        else
            Lanes::template chunk_into_lanes<L>(chunk[i], values, start + i, out);
    }
    for (; i < n; ++i) {
        uint32_t total = 0;
        for (int32_t j = 0; j < GROUP_LANES; ++j) {
            if constexpr (IntoChunk) {
                total += take_value<L>(values, j, start + i, chunk[i][j]);
            } else {
                put_value<L>(values, out, j, start + i, chunk[i][j]);
            }
        }
        if constexpr (IntoChunk) put_sum(out, start + i, total);
    }
}

// What a value of side K reads: its input and the lines' values at the places.
struct ValueInputs {
    Lanes::V x;
    Lanes::V delayed;  // from the first line
    Lanes::V old2;     // from the second line, the next value's feedback
};

// One value of side K, the fast way: its output over its input in `x`, the
// lines written, the filter and average of the side and the feedback moved on.
template <int32_t K>
inline void fast_value(const ValueInputs& in, Lanes::V& feedback, Lanes::Filter& filter, Lanes::V& average, int32_t* x,
                       int32_t* line1, int32_t* line2, const Lanes::Level& level) {
    using V = Lanes::V;
    const V sum = Lanes::add(feedback, in.delayed);
    const V twice = Lanes::add(sum, sum);
    // The left path subtracts what the right one adds.
    const V e = Lanes::halved(K == 0 ? Lanes::sub(in.x, twice) : Lanes::add(in.x, twice));
    const V half_feedback = Lanes::halved(feedback);
    const V f = K == 0 ? Lanes::add(e, half_feedback) : Lanes::sub(e, half_feedback);
    Lanes::filter_step(filter, f, line2);
    average = Lanes::add(Lanes::halved(in.x), Lanes::halved(average));
    feedback = in.old2;
    const V wet = Lanes::add(e, average);
    Lanes::store(x, wet);
    Lanes::store(line1, Lanes::level_product(wet, level));
}

// Whether every input of `frames` frames from frame `first` on (the values
// at `x`, and what they read from the lines at `lines`, place by place) is
// below 2^28 in magnitude, as the fast form needs.
constexpr int32_t FAST_BATCH_FRAMES = 16;
inline bool inputs_are_small(const int32_t* x, int32_t* const (&lines)[4], int32_t first, int32_t frames) {
    Lanes::V reach = Lanes::biased(Lanes::load(x + 2 * GROUP_LANES * first));
    for (int32_t frame = first; frame < first + frames; ++frame) {
        const int32_t* const left = x + 2 * GROUP_LANES * frame;
        const int32_t place = GROUP_LANES * frame;
        for (int32_t lane = 0; lane < GROUP_LANES; lane += Lanes::WIDTH) {
            for (int32_t k = 0; k < 2; ++k)
                reach = Lanes::either(reach, Lanes::biased(Lanes::load(left + k * GROUP_LANES + lane)));
            for (const int32_t* line : lines) reach = Lanes::either(reach, Lanes::biased(Lanes::load(line + place + lane)));
        }
    }
    return Lanes::all_small(reach);
}

// Up to `frames` frames of the group from a left value on, inside both lines,
// as long as their inputs suit the fast form (the state must suit it when
// called). Returns the frames done; the state is then exactly as the values
// one at a time leave it.
int32_t fast_frames(int32_t first_lane, const Places& at, int32_t* x, int32_t frames, const Lanes::Level& level) {
    using V = Lanes::V;
    constexpr int32_t VECTORS = GROUP_LANES / Lanes::WIDTH;
    frames = std::min({frames, at.length1 - at.pos, at.length2 - at.pos2});
    V feedback[VECTORS], average[2][VECTORS];
    Lanes::Filter filter[2][VECTORS];
    for (int32_t v = 0; v < VECTORS; ++v) {
        const int32_t lane = first_lane + v * Lanes::WIDTH;
        feedback[v] = Lanes::load(bank.feedback + lane);
        for (int32_t k = 0; k < 2; ++k) {
            filter[k][v] = Lanes::load_filter(bank.filter[k] + lane);
            average[k][v] = Lanes::load(bank.average[k] + lane);
        }
    }
    const int32_t group = first_lane / GROUP_LANES;
    int32_t* lines[4] = {bank.line1[group][0][at.pos], bank.line1[group][1][at.pos], bank.line2[group][0][at.pos2],
                         bank.line2[group][1][at.pos2]};
    // Checked a batch of frames ahead: each place of the lines is written
    // only by its own frame, after it was read, so the values ahead are the
    // ones their frames will read. The steps then keep no inputs waiting for
    // a check, and the state stays in registers.
    int32_t done = 0;
    while (done < frames) {
        int32_t batch = std::min(FAST_BATCH_FRAMES, frames - done);
        if (!inputs_are_small(x, lines, done, batch)) {
            if (!inputs_are_small(x, lines, done, 1)) break;
            batch = 1;
        }
        for (const int32_t end = done + batch; done < end; ++done) {
            int32_t* const left = x + 2 * GROUP_LANES * done;
            int32_t* const right = left + GROUP_LANES;
            const int32_t place = GROUP_LANES * done;
            for (int32_t v = 0; v < VECTORS; ++v) {
                const int32_t lane = v * Lanes::WIDTH;
                int32_t* const at[4] = {lines[0] + place + lane, lines[1] + place + lane, lines[2] + place + lane,
                                        lines[3] + place + lane};
                fast_value<0>({Lanes::load(left + lane), Lanes::load(at[0]), Lanes::load(at[2])}, feedback[v],
                              filter[0][v], average[0][v], left + lane, at[0], at[2], level);
                fast_value<1>({Lanes::load(right + lane), Lanes::load(at[1]), Lanes::load(at[3])}, feedback[v],
                              filter[1][v], average[1][v], right + lane, at[1], at[3], level);
            }
        }
    }
    for (int32_t v = 0; v < VECTORS; ++v) {
        const int32_t lane = first_lane + v * Lanes::WIDTH;
        Lanes::store(bank.feedback + lane, feedback[v]);
        for (int32_t k = 0; k < 2; ++k) {
            Lanes::store_filter(bank.filter[k] + lane, filter[k][v]);
            Lanes::store(bank.average[k] + lane, average[k][v]);
        }
    }
    return done;
}

// `count` values of the group's lanes from the bank's places on: runs of
// frames the fast way; a value that may not go so (the right value of a
// frame begun, a frame the fast form refused) goes the exact way, and the
// fast way resumes once the state allows it again. The sums go out as `out`
// says, and the values leave the group as `L` says.
template <Leave L>
void run_group(int32_t* const* values, int32_t first_lane, int32_t count, Places at, const LevelFactor& factor,
               const GroupOut& out) {
    const bool level_fits = factor.plain && std::fabs(factor.level) <= 1.0f;
    const Lanes::Level level = Lanes::level(factor);
    bool fast = level_fits && state_is_small(first_lane);
    alignas(32) GroupValues chunk;
    for (int32_t start = 0; start < count; start += CHUNK_VALUES) {
        const int32_t n = std::min(CHUNK_VALUES, count - start);
        move_chunk<true, L>(values, start, n, chunk, out);
        for (int32_t i = 0; i < n;) {
            if (fast && at.side == 0 && n - i >= 2) {
                const int32_t frames = fast_frames(first_lane, at, chunk[i], (n - i) / 2, level);
                at.skip_frames(frames);
                i += 2 * frames;
                if (frames > 0) continue;
            }
            if (i == n) break;
            if (factor.plain)
                general_group_value<true>(first_lane, at, chunk[i], factor);
            else
                general_group_value<false>(first_lane, at, chunk[i], factor);
            at.next();
            ++i;
            fast = level_fits && state_is_small(first_lane);
        }
        move_chunk<false, L>(values, start, n, chunk, out);
    }
}
