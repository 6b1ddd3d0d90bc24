/*
 * Lets samples that were prepared the same way share one data block, counted by references. A
 * loader asks take_shared_sample first and, on a miss, prepares the data and registers it with
 * share_sample; release_sample_data gives up one use. Two maps mirror each other, one from
 * preparation to data and one from data back to preparation, and must gain and lose entries
 * together.
 */
#include "instruments/sample_cache.h"

#include <cstdlib>
#include <functional>
#include <unordered_map>

size_t SamplePreparationHash::operator()(const SamplePreparation& p) const {
    const int32_t fields[] = {p.patch,          p.source,        p.data_offset,  p.data_length,
                              p.length,         p.sample_rate,   p.antialiasing, p.pre_resampled,
                              p.loop_start,     p.loop_end,      p.root_frequency, p.fixed_note,
                              p.output_rate,    p.loop_fractions, p.automatic_volume, p.strip_tail};
    const int64_t decoded_fields[] = {p.decoded,          p.decoded_start,    p.decoded_end_offset,
                                      p.decoded_loop_start, p.decoded_loop_end, p.sample_mode,
                                      static_cast<int64_t>(p.content)};
    size_t h = 0;
    for (int32_t f : fields) h = h * 1000003u ^ std::hash<int32_t>{}(f);
    for (int64_t f : decoded_fields) h = h * 1000003u ^ std::hash<int64_t>{}(f);
    return h;
}

namespace {

// Besides the data, this keeps the values that preparing may have changed, so that a later sample
// can take them over.
struct Prepared {
    int16_t* data;
    int32_t length;
    int32_t loop_start;
    int32_t loop_end;
    int32_t sample_rate;
    float volume;
    int32_t references;
    std::vector<uint8_t> bytes;  // a patch sample's bytes as read
};

// Both ways round: a preparation finds its data, data finds its count.
std::unordered_map<SamplePreparation, Prepared, SamplePreparationHash> by_preparation;
std::unordered_map<const int16_t*, SamplePreparation> by_data;

// The blocks that data lying inside them holds.
std::unordered_map<const int16_t*, std::shared_ptr<int16_t>> blocks;

void free_data(int16_t* data) {
    // A pointer into a larger block must not go to free. Erasing its entry drops one hold on the
    // block, which goes away with the last holder.
    if (auto inside = blocks.find(data); inside != blocks.end()) {
        blocks.erase(inside);
        return;
    }
    std::free(data);
}

}  // namespace

bool take_shared_sample(const SamplePreparation& preparation, Sample* sample, const std::vector<uint8_t>* bytes) {
    auto found = by_preparation.find(preparation);
    if (found == by_preparation.end()) return false;
    Prepared& p = found->second;
    // The key carries just a digest of the bytes, so equal keys are confirmed by comparing the
    // bytes themselves.
    if (bytes != nullptr && p.bytes != *bytes) return false;
    ++p.references;
    sample->data = p.data;
    if (preparation.pre_resampled || preparation.decoded || preparation.patch) {
        sample->length = p.length;
        sample->loop_start = p.loop_start;
        sample->loop_end = p.loop_end;
        sample->sample_rate = p.sample_rate;
    }
    if (preparation.automatic_volume) sample->volume = p.volume;
    return true;
}

void share_sample(const SamplePreparation& preparation, const Sample& sample, const std::vector<uint8_t>* bytes) {
    // When the key is already taken, as after a digest collision, the data stays unregistered and
    // release_sample_data later frees it directly.
    if (sample.data == nullptr || by_data.count(sample.data) != 0 || by_preparation.count(preparation) != 0) return;
    // The count starts at 1 for the sample passed in.
    by_preparation[preparation] = Prepared{sample.data, sample.length,  sample.loop_start,
                                           sample.loop_end, sample.sample_rate, sample.volume,
                                           1,           bytes != nullptr ? *bytes : std::vector<uint8_t>{}};
    by_data[sample.data] = preparation;
}

void release_sample_data(int16_t* data) {
    if (data == nullptr) return;
    auto owner = by_data.find(data);
    if (owner == by_data.end()) {
        free_data(data);
        return;
    }
    auto prepared = by_preparation.find(owner->second);
    // With two users, the first release lowers the count to 1 and stops here; the second reaches 0
    // and frees the data.
    if (--prepared->second.references > 0) return;
    by_preparation.erase(prepared);
    by_data.erase(owner);
    free_data(data);
}

bool is_sample_shared(const SamplePreparation& preparation) { return by_preparation.count(preparation) != 0; }

int32_t shared_sample_count() { return static_cast<int32_t>(by_data.size()); }

// Call this before the data is released, or free_data would pass an inner pointer to free.
void hold_data_inside(const int16_t* data, std::shared_ptr<int16_t> block) { blocks[data] = std::move(block); }
