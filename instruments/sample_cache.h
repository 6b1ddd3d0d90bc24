// Prepared sample data shared by every sample that is made the same way: the
// zones, velocity layers, presets and drum keys of a bank that use one
// recording read it, convert it and filter it once. A preparation is known by
// what it is made from and how (SamplePreparation); pre-resampling for a fixed
// note makes a preparation of its own. Each sample holding the data counts as
// one reference, and the data goes with the last one.
//
// Threads: the play thread, or the front end's thread while no song plays,
// like the instruments that hold the data; nothing is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "instruments/instrument.h"

struct SamplePreparation {
    int32_t patch;        // 1: data of a patch file, known by what it holds; 0: of a SoundFont
    int32_t source;       // a SoundFont file, as a serial number of its opening
    int32_t data_offset;  // where the data is read, in bytes
    int32_t data_length;  // bytes read
    int32_t length;       // the sample's length: its guard points go there
    int32_t sample_rate;  // the filter's and pre-resampling's input rate
    int32_t antialiasing; // the filter's output rate, 0 without the filter
    // A compressed sample: its points are decoded from the stream at data_offset,
    // and these choose the points kept and the loop; the sample's length and
    // loop points are set from the decoded data.
    int32_t decoded;
    int64_t decoded_start;
    int64_t decoded_end_offset;
    int64_t decoded_loop_start;
    int64_t decoded_loop_end;
    int32_t sample_mode;
    // Pre-resampling for a fixed note also reads these and sets the length, the
    // loop points and the rate anew; all 0 for data that is not pre-resampled,
    // which then keeps each sample's own loop points.
    int32_t pre_resampled;
    int32_t loop_start;
    int32_t loop_end;
    int32_t root_frequency;
    int32_t fixed_note;
    int32_t output_rate;
    // A patch sample: a digest of the bytes read (and data_length their
    // count), the loop's fractions, its volume taken from its own points (1)
    // rather than given, and its tail cut at the loop's end (1), which moves
    // its guard points. sample_mode holds its mode bits and the loop points,
    // sample rate and root frequency come from its header.
    uint64_t content;
    int32_t loop_fractions;
    int32_t automatic_volume;
    int32_t strip_tail;

    bool operator==(const SamplePreparation&) const = default;
};

struct SamplePreparationHash {
    size_t operator()(const SamplePreparation& p) const;
};

// Whether data of this preparation is held now.
bool is_sample_shared(const SamplePreparation& preparation);

// On a preparation already held: gives `sample` its data, adds a reference and
// returns true. Otherwise leaves `sample` alone and returns false. Data that was
// decoded or pre-resampled, and patch data, also gives the length, loop points
// and rate it set; a patch's automatic volume comes with its data too. A patch
// sample passes the bytes it read: a digest can be the same for other bytes,
// so the data is shared only when the bytes are the same too.
bool take_shared_sample(const SamplePreparation& preparation, Sample* sample,
                        const std::vector<uint8_t>* bytes = nullptr);

// Registers the data `sample` has just been prepared with (from `bytes`, for a
// patch sample), holding the one reference of `sample`. Data whose
// preparation is already held by other bytes stays unshared.
void share_sample(const SamplePreparation& preparation, const Sample& sample,
                  const std::vector<uint8_t>* bytes = nullptr);

// Drops one reference to sample data: data that is not shared, or the last
// reference, is freed. Null does nothing.
void release_sample_data(int16_t* data);

// Data that lies inside a block of memory it shares with other samples' data
// (the points of one stream from several starts, all ending where the block
// does): freeing it lets go of `block`, which goes with the last of them.
void hold_data_inside(const int16_t* data, std::shared_ptr<int16_t> block);

// Distinct prepared data held now.
int32_t shared_sample_count();
