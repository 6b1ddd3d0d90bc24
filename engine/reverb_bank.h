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

// How the reverbed values leave the bank.
enum class BankOutput {
    // In place, as they are.
    values,
    // As the elements of the signed 16-bit conversion (engine/convert.h),
    // written over the start of each lane's values, the element of value i
    // after value i was read: packed straight from the vectors that hold
    // them, where a conversion would write them out and read them again.
    // The lanes left alone hold zeros, which are their elements as well.
    s16_elements,
};

// Passes values[s][0 .. count) through lane s's reverb, in place, for every
// lane. The lanes outside `sounding` (bit s: lane s) hold only zeros.
void reverb_bank_values(int32_t* const (&values)[BANK_LANES], int32_t count, uint32_t sounding,
                        BankOutput output = BankOutput::values);

// The lanes known to be quiet after the last call (bit s: lane s), which a
// call that sounds none of their group leaves alone.
uint32_t reverb_bank_quiet_lanes();
