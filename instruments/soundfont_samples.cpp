#include "instruments/soundfont_samples.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "engine/resample.h"
#include "engine/settings.h"
#include "input/search_path.h"
#include "input/vorbis_decoder.h"
#include "instruments/sample_cache.h"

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

DecodedStream decode_sample_stream(const std::vector<uint8_t>& bytes, std::vector<int16_t> room) {
    DecodedStream stream;
    stream.points = std::move(room);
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

// The point after the last of a placement in the stream's points.
int64_t end_of(const SamplePlacement& placement) { return int64_t{placement.start} + placement.length; }

// Whether the record's data may lie inside a block it shares with other
// records of its stream: the filter changes data in place, pre-resampling
// makes new data, and sample mode 3 puts its guard points inside the data.
bool may_share_data(const SfSampleRecord& record) {
    return !engine_settings.antialiasing && !is_pre_resampled(record.sample) && record.compressed.sample_mode != 3;
}

// Room for the points and the guard points, on a decoding thread: null when
// the memory is not there, which the loading then makes do without.
int16_t* try_alloc_sample_data(int32_t points) {
    return static_cast<int16_t*>(
        std::malloc((static_cast<size_t>(points) + SAMPLE_GUARD_POINTS) * sizeof(int16_t)));
}

// The placement's points with room for the guard points; null when the memory
// is not there.
int16_t* copy_points(const DecodedStream& stream, const SamplePlacement& placement) {
    int16_t* data = try_alloc_sample_data(placement.length);
    if (data != nullptr)
        std::memcpy(data, stream.points.data() + placement.start, static_cast<size_t>(placement.length) * sizeof(int16_t));
    return data;
}

constexpr size_t OWN_DATA = SIZE_MAX;

// For each placed record, the one whose data block it shares (itself for the
// one that holds it), or OWN_DATA. Records ending at the same point share the
// data of the first start among them; a start met before would give data
// where another's lies, and the sample cache tells data apart by where it
// lies.
std::vector<size_t> data_holders(const std::vector<PlacedData>& placed) {
    std::map<int64_t, size_t> first_of_end;
    for (size_t i = 0; i < placed.size(); ++i) {
        if (!may_share_data(*placed[i].record)) continue;
        auto [first, added] = first_of_end.try_emplace(end_of(placed[i].placement), i);
        if (!added && placed[i].placement.start < placed[first->second].placement.start) first->second = i;
    }
    std::vector<size_t> holder(placed.size(), OWN_DATA);
    std::set<std::pair<int64_t, int32_t>> taken;  // end and start
    for (size_t i = 0; i < placed.size(); ++i) {
        const SamplePlacement& placement = placed[i].placement;
        if (!may_share_data(*placed[i].record) || !taken.emplace(end_of(placement), placement.start).second) continue;
        const size_t first = first_of_end.at(end_of(placement));
        if (first == i) continue;
        holder[i] = first;
        holder[first] = first;
    }
    return holder;
}

// Pre-resamples the data made ahead for a fixed-note record, as its loading
// would once it had the data; the data stays as it was when the memory for
// the new is not there.
void pre_resample_ahead(PlacedData* placed) {
    const SfSampleRecord& record = *placed->record;
    Sample sample = record.sample;
    sample.data = placed->data.get();
    set_sample_positions(&sample, placed->placement, record.compressed.sample_mode);
    set_sample_guard(&sample);
    if (const int32_t points = pre_resampled_points(sample); points > 0) {
        int16_t* data = try_alloc_sample_data(points);
        if (data == nullptr) return;
        pre_resample_into(&sample, data);
        placed->data.reset(data);
    }
    placed->fixed_note = FixedNoteData{sample.length, sample.loop_start, sample.loop_end, sample.sample_rate};
}

}  // namespace

bool place_ahead(const std::vector<const SfSampleRecord*>& records, DecodedStream* stream) {
    if (!stream->decoded) return false;
    std::vector<PlacedData>& placed = stream->placed;
    bool all_placed = true;
    for (const SfSampleRecord* record : records) {
        PlacedData p{record, {}, nullptr, nullptr, nullptr, std::nullopt};
        if (placement_in(*record, *stream, &p.placement))
            placed.push_back(std::move(p));
        else
            all_placed = false;
    }
    const std::vector<size_t> holder = data_holders(placed);
    for (size_t i = 0; i < placed.size(); ++i)
        if (holder[i] == OWN_DATA || holder[i] == i) placed[i].data.reset(copy_points(*stream, placed[i].placement));
    for (size_t i = 0; i < placed.size(); ++i) {
        if (holder[i] != i || !placed[i].data) continue;
        placed[i].inside = placed[i].data.get();
        placed[i].block = std::shared_ptr<int16_t>(placed[i].data.release(), FreeSampleData{});
    }
    for (size_t i = 0; i < placed.size(); ++i) {
        if (holder[i] == OWN_DATA || holder[i] == i) continue;
        const PlacedData& first = placed[holder[i]];
        if (!first.block) continue;
        placed[i].block = first.block;
        placed[i].inside = first.inside + (placed[i].placement.start - first.placement.start);
    }
    for (PlacedData& p : placed)
        if (p.data && is_pre_resampled(p.record->sample) && !engine_settings.antialiasing) pre_resample_ahead(&p);
    const size_t made = placed.size();
    std::erase_if(placed, [](const PlacedData& p) { return !p.data && !p.block; });
    return all_placed && placed.size() == made;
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
                              [&record](const PlacedData& p) { return p.record == &record && (p.data || p.block); });
    if (ahead != stream.placed.end()) {
        placement = ahead->placement;
        if (ahead->block) {
            sample->data = ahead->inside;
            hold_data_inside(ahead->inside, std::move(ahead->block));
        } else {
            sample->data = ahead->data.release();
        }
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
