// Sixteen reverbs side by side, one for each stem: each is the reverb of
// engine/reverb.h with a state of its own and gives the very values it gives.
// They all start quiet at the lines' start and take the same number of values
// on every call, so they stay in step, and one vector holds the same step of
// several of them (a lane each): one pass does the work of many.
//
// A group of lanes whose values are all zero and whose state is all zero (its
// lines, filters, averages and feedback) would give zeros and keep that state:
// it is left as it is, which gives the same values without the work.
//
// Threads: play thread only.
#pragma once

#include <cstdint>

constexpr int32_t BANK_LANES = 16;

// Every lane back to the quiet state at the lines' start.
void reset_reverb_bank();

// What the bank makes of the lanes besides their reverbed values.
struct BankOutput {
    // When set, sum[0 .. count) becomes the wrapping 32-bit sums of the lanes'
    // values as they came in, value by value: read on the way in, where a
    // pass of its own would read every lane again.
    int32_t* sum = nullptr;
    // When set, lane s leaves as the elements of the signed 16-bit conversion
    // (engine/convert.h) at elements[s], two bytes a value, packed straight
    // from the vectors that hold them, and its values become zeros: the lane
    // is clear for the next values mixed into it. Otherwise the reverbed
    // values replace the lane's values.
    unsigned char* const* elements = nullptr;
};

// Passes values[s][0 .. count) through lane s's reverb for every lane. The
// lanes outside `sounding` (bit s: lane s) hold only zeros.
void reverb_bank_values(int32_t* const (&values)[BANK_LANES], int32_t count, uint32_t sounding,
                        const BankOutput& output = {});

// The lanes known to be quiet after the last call (bit s: lane s), which a
// call that sounds none of their group leaves alone.
uint32_t reverb_bank_quiet_lanes();
