#include "instruments/soundfont_samples.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "engine/resample.h"
#include "engine/settings.h"
#include "input/search_path.h"
#include "input/vorbis_decoder.h"

namespace {

// Points past the most a sample may hold are never played; decoding stops
// there, with room for a start offset.
constexpr int32_t MOST_DECODED_POINTS = 2 * MAX_SAMPLE_POINTS;

// The data offsets of the streams already named as not decoding.
std::set<int32_t> undecodable_samples;

void warn_not_decoded(const SfSampleRecord& record, const char* reason) {
    if (!undecodable_samples.insert(record.data_offset).second) return;
    const SfCompressedPositions& c = record.compressed;
    current_interface->message(MSG_WARNING, LEVEL_NORMAL, "SoundFont sample %.*s %s: its zone is skipped",
                               static_cast<int>(strnlen(c.name.text, SF_NAME_SIZE)), c.name.text, reason);
}

}  // namespace

void forget_undecodable_samples() { undecodable_samples.clear(); }

bool place_sample(int64_t start, int64_t end, int64_t loop_start, int64_t loop_end, int64_t available,
                  SamplePlacement* placement) {
    start = std::clamp<int64_t>(start, 0, available);
    end = std::clamp<int64_t>(end, 0, available);
    if (end - start <= 0) return false;
    placement->start = static_cast<int32_t>(std::min<int64_t>(start, INT32_MAX));
    placement->length = static_cast<int32_t>(std::clamp<int64_t>(end - start, 1, MAX_SAMPLE_POINTS));
    placement->loop_end = static_cast<int32_t>(std::clamp<int64_t>(loop_end - start, 0, placement->length));
    placement->loop_start = static_cast<int32_t>(std::clamp<int64_t>(loop_start - start, 0, placement->loop_end));
    return true;
}

void set_sample_positions(Sample* sample, const SamplePlacement& placement, int32_t sample_mode) {
    int32_t points = placement.length;
    if (sample_mode == 3) points = std::min(placement.loop_end + 1, placement.length);
    sample->length = points << FRACTION_BITS;
    sample->loop_start = placement.loop_start << FRACTION_BITS;
    sample->loop_end = placement.loop_end << FRACTION_BITS;
}

bool read_stream_bytes(FILE* stream, const SfSampleRecord& record, std::vector<uint8_t>* bytes) {
    bytes->clear();
    if (record.data_length <= 0 || std::fseek(stream, record.data_offset, SEEK_SET) != 0) return false;
    bytes->resize(static_cast<size_t>(record.data_length));
    bytes->resize(std::fread(bytes->data(), 1, bytes->size(), stream));
    return !bytes->empty();
}

DecodedStream decode_sample_stream(const std::vector<uint8_t>& bytes) {
    DecodedStream stream;
    stream.decoded = decode_vorbis_stream(bytes.data(), bytes.size(), MOST_DECODED_POINTS, &stream.points);
    return stream;
}

namespace {

// Where the record's points lie in the stream's; false when none are left.
bool placement_in(const SfSampleRecord& record, const DecodedStream& stream, SamplePlacement* placement) {
    const SfCompressedPositions& c = record.compressed;
    auto available = static_cast<int64_t>(stream.points.size());
    return place_sample(c.start, available + c.end_offset, c.loop_start, c.loop_end, available, placement);
}

// Pre-resamples the data made ahead for a fixed-note record, as its loading
// would once it had the data; the data stays as it was when the memory for
// the new is not there.
void pre_resample_ahead(const SfSampleRecord& record, PlacedData* placed) {
    Sample sample = record.sample;
    sample.data = placed->data.get();
    set_sample_positions(&sample, placed->placement, record.compressed.sample_mode);
    set_sample_guard(&sample);
    if (const int32_t points = pre_resampled_points(sample); points > 0) {
        auto* data = static_cast<int16_t*>(std::malloc((static_cast<size_t>(points) + SAMPLE_GUARD_POINTS) * sizeof(int16_t)));
        if (data == nullptr) return;
        pre_resample_into(&sample, data);
        placed->data.reset(data);
    }
    placed->fixed_note = FixedNoteData{sample.length, sample.loop_start, sample.loop_end, sample.sample_rate};
}

}  // namespace

bool place_ahead(const SfSampleRecord& record, DecodedStream* stream) {
    SamplePlacement placement{};
    if (!stream->decoded || !placement_in(record, *stream, &placement)) return false;
    const size_t points = static_cast<size_t>(placement.length);
    auto* data = static_cast<int16_t*>(std::malloc((points + SAMPLE_GUARD_POINTS) * sizeof(int16_t)));
    if (data == nullptr) return false;
    std::memcpy(data, stream->points.data() + placement.start, points * sizeof(int16_t));
    PlacedData placed{&record, placement, std::unique_ptr<int16_t, FreeSampleData>(data), std::nullopt};
    // The filter runs before pre-resampling, and gives messages of its own.
    if (is_pre_resampled(record.sample) && !engine_settings.antialiasing) pre_resample_ahead(record, &placed);
    stream->placed.push_back(std::move(placed));
    return true;
}

bool place_decoded_sample(const SfSampleRecord& record, DecodedStream& stream, Sample* sample,
                          int32_t* data_points, bool* pre_resampled) {
    *pre_resampled = false;
    if (!stream.decoded) {
        warn_not_decoded(record, "does not decode");
        return false;
    }
    SamplePlacement placement{};
    auto ahead = std::find_if(stream.placed.begin(), stream.placed.end(),
                              [&record](const PlacedData& p) { return p.record == &record && p.data; });
    if (ahead != stream.placed.end()) {
        placement = ahead->placement;
        sample->data = ahead->data.release();
        *pre_resampled = ahead->fixed_note.has_value();
    } else if (!placement_in(record, stream, &placement)) {
        warn_not_decoded(record, "has no points between its start and end");
        return false;
    } else {
        sample->data = alloc_sample_data(placement.length);
        std::memcpy(sample->data, stream.points.data() + placement.start,
                    static_cast<size_t>(placement.length) * sizeof(int16_t));
    }
    set_sample_positions(sample, placement, record.compressed.sample_mode);
    *data_points = placement.length;
    if (*pre_resampled) {
        const FixedNoteData& fixed = *ahead->fixed_note;
        sample->length = fixed.length;
        sample->loop_start = fixed.loop_start;
        sample->loop_end = fixed.loop_end;
        sample->sample_rate = fixed.sample_rate;
    }
    return true;
}

bool load_compressed_sample(FILE* stream, const SfSampleRecord& record, Sample* sample, int32_t* data_points) {
    std::vector<uint8_t> bytes;
    read_stream_bytes(stream, record, &bytes);
    DecodedStream decoded = decode_sample_stream(bytes);
    bool pre_resampled = false;
    return place_decoded_sample(record, decoded, sample, data_points, &pre_resampled);
}
