// Keeps tests that mark or define tone banks and drum sets from leaking into
// each other: remembers both tables and the contents of the banks that exist,
// and on destruction frees the banks created since and restores the rest.
#pragma once

#include <array>
#include <cstdlib>
#include <vector>

#include "instruments/instrument.h"

class BankSnapshot {
public:
    BankSnapshot() {
        save(tone_banks, saved_tone_banks_, tone_contents_);
        save(drum_sets, saved_drum_sets_, drum_contents_);
    }
    ~BankSnapshot() {
        restore(tone_banks, saved_tone_banks_, tone_contents_);
        restore(drum_sets, saved_drum_sets_, drum_contents_);
    }
    BankSnapshot(const BankSnapshot&) = delete;
    BankSnapshot& operator=(const BankSnapshot&) = delete;

private:
    using Table = std::array<ToneBank*, 128>;
    using Contents = std::vector<ToneBank>;  // on the heap: banks are large

    static void save(ToneBank* const* table, Table& saved, Contents& contents) {
        for (int i = 0; i < 128; ++i) {
            saved[i] = table[i];
            if (table[i]) contents[i] = *table[i];
        }
    }
    static void restore(ToneBank** table, const Table& saved, const Contents& contents) {
        for (int i = 0; i < 128; ++i) {
            if (table[i] != saved[i]) std::free(table[i]);
            table[i] = saved[i];
            if (saved[i]) *saved[i] = contents[i];
        }
    }

    Table saved_tone_banks_{};
    Table saved_drum_sets_{};
    Contents tone_contents_ = Contents(128);
    Contents drum_contents_ = Contents(128);
};
