// Stems: the mix of each MIDI channel on its own, from the same render. While
// stem_buffers is set, the play loop mixes every voice into its channel's
// buffer and leaves the mix buffer to the output, which makes it their sum
// (the stems' bank of reverbs does, as it reads them): the same wrapping
// 32-bit sums in another order, so the mix holds the very values of a plain
// render. The stem buffers keep the mix buffer's layout: the values of a
// block stand at the same places in each, or, for an output that takes each
// part of a block as soon as it is mixed, every part at their start.
//
// Threads: play thread only.
#pragma once

#include <cstdint>

#include "engine/channel.h"
#include "engine/play.h"

// A row is a cache line longer than the values it holds: rows of a power of
// two bytes would put the sixteen values at one place in one set of the
// cache, and the loops that go through all stems at once would evict their
// own data.
constexpr int32_t STEM_ROW_VALUES = 2 * MIX_FRAMES + 16;

struct StemBuffers {
    int32_t values[CHANNEL_COUNT][STEM_ROW_VALUES];
    // Bit c: channel c has had a value other than zero since it was cleared.
    uint32_t sounded;
    // Bit c: a voice of channel c was mixed into its buffer since the bits
    // were last cleared; the other buffers hold only zeros since then.
    uint32_t mixed;
    // Every buffer holds only zeros from this value on. A block mixed below
    // it clears its place first; an output that takes the values and leaves
    // zeros in their place (the bank's packing does) sets it back to 0.
    int32_t used_values;
    // Set by the output: the values of every part are mixed from the buffers'
    // start, where the output takes them right away and leaves zeros. Then
    // they are still in the cache when it takes them.
    bool parts_at_start;
    // Called by the play loop once a part's voices are mixed (and `sounded`
    // tells what they hold): its `values` values stand at the buffers' start
    // or at `block_offset`, as parts_at_start says, and the mix's at `mix_at`.
    void (*take_part)(int32_t* mix_at, int32_t block_offset, int32_t values);
};

// Null for the plain render.
extern StemBuffers* stem_buffers;

// Mixes `count` frames (`values` values) of every voice into its channel's
// stem buffer, at the place of `cursor` in the mix buffer or at the start
// (parts_at_start), and hands the part to the output (take_part).
void mix_block_into_stems(int32_t* cursor, int32_t values, int32_t count);
