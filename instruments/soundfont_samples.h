// Where the points of a SoundFont zone's sample lie, and the loading of samples
// held as compressed streams (version 3 banks), which are decoded when their
// instrument is loaded.
//
// Threads: the SoundFont's (see instruments/soundfont.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "instruments/soundfont.h"

// A zone's sample inside the points available to it.
struct SamplePlacement {
    int32_t start;       // first point, from the first available one
    int32_t length;      // points from there
    int32_t loop_start;  // points from the start
    int32_t loop_end;
};

// Places the points start..end (loop points in the same count) inside
// 0..available: start and end are kept inside, the length to what a sample may
// hold, the loop inside the length. False when no point is left.
bool place_sample(int64_t start, int64_t end, int64_t loop_start, int64_t loop_end, int64_t available,
                  SamplePlacement* placement);

// The sample's fixed-point length and loop points from a placement: sample mode
// 3 plays up to the loop end only (the data keeps the whole length).
void set_sample_positions(Sample* sample, const SamplePlacement& placement, int32_t sample_mode);

struct FreeSampleData {
    void operator()(int16_t* data) const { std::free(data); }
};

// A fixed-note sample's positions once its data was pre-resampled.
struct FixedNoteData {
    int32_t length;
    int32_t loop_start;
    int32_t loop_end;
    int32_t sample_rate;
};

// The sample data of one record that plays a decoded stream: its points,
// with room for the guard points, copied out by the thread that decoded them.
// Records of the stream whose data ends at the same point, from different
// starts, share one block of it instead (which the first start's copy fills):
// their guard points fall in the same place, with the same value. A record of
// a fixed-note sample, when no filter is to run over it first, also has its
// data pre-resampled there, guard points and all.
struct PlacedData {
    const SfSampleRecord* record;
    SamplePlacement placement;
    std::unique_ptr<int16_t, FreeSampleData> data;  // its own, or
    int16_t* inside;                                // its data inside
    std::shared_ptr<int16_t> block;                 // the block it shares
    std::optional<FixedNoteData> fixed_note;
};

// The points of a compressed stream as its decoder gave them, and the data of
// the records made from them ahead of the loading, which takes it as it is.
struct DecodedStream {
    bool decoded = false;  // the stream decoded to its end
    std::vector<int16_t> points;
    std::vector<PlacedData> placed;
};

// Reads the bytes of the record's compressed stream from `stream`; false, with
// none, when they cannot be read.
bool read_stream_bytes(FILE* stream, const SfSampleRecord& record, std::vector<uint8_t>* bytes);

// Decodes a stream from its bytes (none: a stream that could not be read),
// its points in the room of `room` where that is enough. Any thread: it
// touches nothing shared.
DecodedStream decode_sample_stream(const std::vector<uint8_t>& bytes, std::vector<int16_t> room = {});

// What a decoding thread keeps from one stream to the next: new memory for
// every stream would be mapped, faulted in and unmapped again, and while one
// thread unmaps, every other thread that touches new memory waits.
struct StreamScratch {
    std::vector<uint8_t> bytes;
    std::vector<int16_t> points;
};

// Makes the sample data of the stream's `records` from the decoded stream
// ahead of place_decoded_sample, which takes it then; true when made for all.
// Any thread; nothing made for a record that the stream leaves no points or
// when the memory is not there.
bool place_ahead(const std::vector<const SfSampleRecord*>& records, DecodedStream* stream);

// Gives the sample its data, length and loop points from the decoded stream
// (the data made ahead for this record, or a copy of its points);
// `data_points` is how many points the data holds. `pre_resampled` tells
// whether the data made ahead was pre-resampled too, which leaves only its
// message to give. False, with a warning that names the sample and nothing
// allocated, when the stream did not decode or leaves no points.
bool place_decoded_sample(const SfSampleRecord& record, DecodedStream& stream, Sample* sample,
                          int32_t* data_points, bool* pre_resampled);

// The three above in turn: reads the record's compressed stream from the
// stream, decodes it and gives the sample its data, length and loop points.
bool load_compressed_sample(FILE* stream, const SfSampleRecord& record, Sample* sample, int32_t* data_points);

// A stream that does not decode is named once per opened file, however many
// zones use it and however often they are loaded; a new file starts afresh.
void forget_undecodable_samples();
