// A song's compressed samples are decoded on several threads while its
// instruments load: the points each slot gets, and the messages about streams
// that do not decode, are the same for any number of threads.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/settings.h"
#include "engine/voice.h"
#include "input/soundfont_file.h"
#include "instruments/banks.h"
#include "instruments/decoding_ahead.h"
#include "instruments/instrument.h"
#include "instruments/soundfont.h"
#include "support/bank_tables.h"
#include "support/recorder.h"
#include "tools/fixtures/compressed_bank.h"
#include "tools/fixtures/soundfont_writer.h"

#if defined(_WIN32)
// After the project's headers: it defines `interface`, a name they use.
#include <windows.h>
#endif

namespace {

using sf_writer::Font;
using sf_writer::Zone;

constexpr const char* COMPRESSED_BANK = SONIVERA_TEST_DATA "/compressed.sf3";
constexpr int32_t MELODIC_PRESETS = 12;  // each with a stream of its own
constexpr int32_t FIRST_DRUM_KEY = 36;   // keys 36..40 share one stream, each at its own pitch
constexpr int32_t LAST_DRUM_KEY = 40;
constexpr int32_t HIT = 3;  // the committed bank's one-shot sample
constexpr int32_t NO_DAMAGE = -1;
// A preset whose zones play one stream from several starts, most of them to
// its end: (start offset, end offset, sample mode) for keys 0, 1, 2, ...
constexpr int32_t SHARED_PRESET = MELODIC_PRESETS;
struct Part {
    int16_t start_offset, end_offset, sample_mode;
};
constexpr Part PARTS[] = {{0, 0, 1},   {700, 0, 1}, {250, 0, 1},   {700, 0, 0},
                          {250, -90, 1}, {900, 0, 3}, {1200, 0, 0}};
// The parts whose data lies inside that of the first: the ones to the end
// from a later start, but for sample mode 3, and one of two from the same
// start (the other has data of its own).
constexpr size_t INSIDE_THE_FIRST[] = {2, 6};
constexpr size_t SAME_START[] = {1, 3};

// The committed bank's streams, in the order of its samples.
std::vector<std::vector<uint8_t>> committed_streams() {
    std::vector<uint8_t> file = read_file_bytes(COMPRESSED_BANK);
    SfTables t{};
    FILE* stream = std::fopen(COMPRESSED_BANK, "rb");
    if (stream == nullptr) return {};
    read_soundfont_tables(stream, &t);
    std::fclose(stream);
    std::vector<std::vector<uint8_t>> streams;
    for (int32_t i = 0; i + 1 < t.sample_count; ++i) {
        const size_t first = static_cast<size_t>(t.sample_data_position) + t.samples[i].start;
        streams.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(first),
                             file.begin() + static_cast<std::ptrdiff_t>(first + t.samples[i].end - t.samples[i].start));
    }
    free_soundfont_tables(&t);
    return streams;
}

// Preset p of bank 0 plays a copy of one of the committed looped streams, a
// stream of its own; drum kit 0 plays the one-shot stream on keys 36..40. The
// stream of preset `damaged` has a byte of its audio changed.
Font many_streams_bank(const std::vector<std::vector<uint8_t>>& streams, int32_t damaged) {
    std::vector<sf_writer::FixtureSample> samples = sf_writer::compressed_test_samples();
    Font font;
    font.version_major = 3;
    font.version_minor = 0;
    font.pad_odd_chunks = false;
    for (int32_t p = 0; p < MELODIC_PRESETS; ++p) {
        const sf_writer::FixtureSample& s = samples[static_cast<size_t>(p % HIT)];
        std::vector<uint8_t> stream = streams[static_cast<size_t>(p % HIT)];
        if (p == damaged) stream[stream.size() - stream.size() / 4] ^= 0x5A;
        const std::string name = "copy " + std::to_string(p);
        uint16_t index = sf_writer::add_compressed_sample(font, name, stream, s.sample_rate, s.root_key, s.loop_start,
                                                          s.loop_end);
        font.instruments.push_back({name, {Zone().set(SF_GEN_SAMPLE_MODES, 1).set(SF_GEN_SAMPLE, index)}});
        font.presets.push_back({name, static_cast<uint16_t>(p), 0, {Zone().set(SF_GEN_INSTRUMENT, static_cast<int16_t>(p))}});
    }
    const sf_writer::FixtureSample& hit = samples[HIT];
    uint16_t index = sf_writer::add_compressed_sample(font, hit.name, streams[HIT], hit.sample_rate, hit.root_key, 0, 0);
    font.instruments.push_back({"Kit", {Zone().key_range(FIRST_DRUM_KEY, LAST_DRUM_KEY).set(SF_GEN_SAMPLE, index)}});
    font.presets.push_back({"Kit", 0, 128, {Zone().set(SF_GEN_INSTRUMENT, MELODIC_PRESETS)}});
    const sf_writer::FixtureSample& looped = samples[0];
    index = sf_writer::add_compressed_sample(font, "parts", streams[0], looped.sample_rate, looped.root_key,
                                             looped.loop_start, looped.loop_end);
    sf_writer::Instrument parts{"Parts", {}};
    for (size_t k = 0; k < std::size(PARTS); ++k) {
        const int32_t key = static_cast<int32_t>(k);
        parts.zones.push_back(Zone()
                                  .key_range(key, key)
                                  .set(SF_GEN_START_OFFSET, PARTS[k].start_offset)
                                  .set(SF_GEN_END_OFFSET, PARTS[k].end_offset)
                                  .set(SF_GEN_SAMPLE_MODES, PARTS[k].sample_mode)
                                  .set(SF_GEN_SAMPLE, index));
    }
    font.instruments.push_back(parts);
    font.presets.push_back({"Parts", static_cast<uint16_t>(SHARED_PRESET), 0,
                            {Zone().set(SF_GEN_INSTRUMENT, MELODIC_PRESETS + 1)}});
    return font;
}

// What a slot was given: each sample's positions, rate and points.
struct LoadedSample {
    int32_t length, loop_start, loop_end, sample_rate;
    std::vector<int16_t> points;
    bool operator==(const LoadedSample&) const = default;
};
using LoadedSlot = std::vector<LoadedSample>;

LoadedSlot snapshot(const Instrument* instrument) {
    LoadedSlot slot;
    if (!is_loaded(instrument)) return slot;
    for (int32_t i = 0; i < instrument->sample_count; ++i) {
        const Sample& s = instrument->samples[i];
        const int16_t* data = s.data;
        slot.push_back({s.length, s.loop_start, s.loop_end, s.sample_rate,
                        std::vector<int16_t>(data, data + (s.length >> FRACTION_BITS) + SAMPLE_GUARD_POINTS)});
    }
    return slot;
}

struct Loaded {
    std::vector<LoadedSlot> slots;  // the melodic presets, then the drum keys
    std::vector<RecordedMessage> messages;
};

struct Case {
    int32_t threads;
    int32_t damaged;  // the preset whose stream does not decode, or NO_DAMAGE
    // The filter runs over the samples (at an output rate below theirs)
    // before the drum keys are pre-resampled, on the loading thread.
    bool filtered = false;
};

constexpr int32_t FILTERING_RATE = 11025;

class DecodingAheadTest : public ::testing::TestWithParam<Case> {
protected:
    DecodingAheadTest() : scope(44100) {
        streams = committed_streams();
        EXPECT_EQ(streams.size(), static_cast<size_t>(HIT + 1));
    }
    ~DecodingAheadTest() override {
        free_loaded_instruments();
        close_soundfont();
    }

    void open(int32_t damaged) {
        free_loaded_instruments();
        if (GetParam().filtered) {
            scope.output.rate = FILTERING_RATE;
            engine_settings.antialiasing = 1;
        }
        dir.write("bank.sf3", sf_writer::write_soundfont(many_streams_bank(streams, damaged)));
        ASSERT_EQ(open_soundfont(dir.file("bank.sf3").c_str(), 0), 0);
        scope.recorder.messages.clear();
    }

    // Every slot of the bank loaded by load_missing_instruments on `threads` threads.
    Loaded load_song(int32_t threads, int32_t damaged) {
        open(damaged);
        engine_settings.decode_threads = threads;
        for (int32_t p = 0; p <= SHARED_PRESET; ++p) tone_bank_at(0)->entries[p].instrument = INSTRUMENT_TO_LOAD;
        for (int32_t k = FIRST_DRUM_KEY; k <= LAST_DRUM_KEY; ++k) drum_set_at(0)->entries[k].instrument = INSTRUMENT_TO_LOAD;
        load_missing_instruments();
        Loaded loaded;
        for (int32_t p = 0; p <= SHARED_PRESET; ++p) loaded.slots.push_back(snapshot(tone_bank_at(0)->entries[p].instrument));
        for (int32_t k = FIRST_DRUM_KEY; k <= LAST_DRUM_KEY; ++k)
            loaded.slots.push_back(snapshot(drum_set_at(0)->entries[k].instrument));
        loaded.messages = scope.recorder.messages;
        return loaded;
    }

    // The same slots loaded one by one, each stream decoded as it is met.
    std::vector<LoadedSlot> load_each(int32_t damaged) {
        open(damaged);
        std::vector<LoadedSlot> slots;
        auto load = [&slots](int32_t bank, int32_t preset, int32_t key) {
            Instrument* instrument = load_soundfont_instrument(0, bank, preset, key);
            slots.push_back(snapshot(instrument));
            free_instrument(instrument);
        };
        for (int32_t p = 0; p <= SHARED_PRESET; ++p) load(0, p, -1);
        for (int32_t k = FIRST_DRUM_KEY; k <= LAST_DRUM_KEY; ++k) load(128, 0, k);
        return slots;
    }

    RecordingScope scope;
    BankTablesScope banks;
    TempDir dir;
    std::vector<std::vector<uint8_t>> streams;
};

int32_t count_of(const std::vector<RecordedMessage>& messages, const std::string& text) {
    int32_t count = 0;
    for (const RecordedMessage& m : messages) count += m.text == text;
    return count;
}

TEST_P(DecodingAheadTest, EverySlotGetsThePointsOfDecodingEachStreamAlone) {
    const Case c = GetParam();
    const std::vector<LoadedSlot> expected = load_each(c.damaged);
    const Loaded loaded = load_song(c.threads, c.damaged);
    ASSERT_EQ(loaded.slots.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const bool damaged = static_cast<int32_t>(i) == c.damaged;
        EXPECT_EQ(expected[i].empty(), damaged) << "slot " << i;
        EXPECT_TRUE(loaded.slots[i] == expected[i]) << "slot " << i << ", " << c.threads << " threads";
    }
}

// The sample of the shared preset's part `k`, by its key.
const Sample* part_sample(const Instrument* instrument, size_t k) {
    for (int32_t i = 0; i < instrument->sample_count; ++i)
        if (instrument->samples[i].low_frequency == note_frequencies[k]) return &instrument->samples[i];
    return nullptr;
}

TEST_P(DecodingAheadTest, PartsOfAStreamEndingAtOnePointShareItsData) {
    const Case c = GetParam();
    load_song(c.threads, c.damaged);
    const Instrument* instrument = tone_bank_at(0)->entries[SHARED_PRESET].instrument;
    ASSERT_TRUE(is_loaded(instrument));
    ASSERT_EQ(instrument->sample_count, static_cast<int32_t>(std::size(PARTS)));
    const Sample* first = part_sample(instrument, 0);
    ASSERT_NE(first, nullptr);
    auto inside_the_first = [first, instrument](size_t k) {
        const Sample* part = part_sample(instrument, k);
        return part != nullptr && part->data == first->data + PARTS[k].start_offset;
    };
    // Data decoded ahead, with no filter to run over it, is shared.
    const bool shares = c.threads > 1 && !c.filtered;
    int32_t inside = 0;
    for (size_t k = 1; k < std::size(PARTS); ++k) inside += inside_the_first(k);
    EXPECT_EQ(inside, shares ? static_cast<int32_t>(std::size(INSIDE_THE_FIRST) + 1) : 0);
    for (size_t k : INSIDE_THE_FIRST) EXPECT_EQ(inside_the_first(k), shares) << "part " << k;
    EXPECT_EQ(inside_the_first(SAME_START[0]) + inside_the_first(SAME_START[1]), shares ? 1 : 0);
}

TEST_P(DecodingAheadTest, MessagesAreThoseOfOneThread) {
    const Case c = GetParam();
    const std::vector<RecordedMessage> messages = load_song(c.threads, c.damaged).messages;
    if (c.threads > 1) {
        const std::vector<RecordedMessage> one_thread = load_song(1, c.damaged).messages;
        ASSERT_EQ(messages.size(), one_thread.size());
        for (size_t i = 0; i < messages.size(); ++i) {
            EXPECT_EQ(messages[i].kind, one_thread[i].kind) << i;
            EXPECT_EQ(messages[i].level, one_thread[i].level) << i;
            EXPECT_EQ(messages[i].text, one_thread[i].text) << i;
        }
    }
    if (c.damaged != NO_DAMAGE) {
        const std::string name = "copy " + std::to_string(c.damaged);
        EXPECT_EQ(count_of(messages, "SoundFont sample " + name + " does not decode: its zone is skipped"), 1);
    }
}

const Case CASES[] = {
    {1, NO_DAMAGE},       {2, NO_DAMAGE}, {7, NO_DAMAGE}, {16, NO_DAMAGE},
    {1, 5},               {2, 5},         {7, 0},         {7, MELODIC_PRESETS - 1},
    {1, NO_DAMAGE, true}, {7, NO_DAMAGE, true},
};

INSTANTIATE_TEST_SUITE_P(Threads, DecodingAheadTest, ::testing::ValuesIn(CASES), [](const auto& info) {
    const Case& c = info.param;
    return std::to_string(c.threads) + "Threads" +
           (c.damaged == NO_DAMAGE ? std::string("Intact") : "Damaged" + std::to_string(c.damaged)) +
           (c.filtered ? "Filtered" : "");
});

// The order in which the decoding threads begin streams, seen through the
// decoding function: stream i's record has i as its offset, its length in
// bytes as given, and decodes to the one point i (not placed, so that the
// taker sees it). The decoding of `held` waits, off the loading thread, until
// `release` (or a bound that only a fault reaches, which the test then reports).
class DecodingOrder {
public:
    DecodingOrder(const std::vector<int32_t>& lengths, int32_t held) : held_(held) {
        for (size_t i = 0; i < lengths.size(); ++i) {
            SfSampleRecord r{};
            r.data_offset = static_cast<int32_t>(i);
            r.data_length = lengths[i];
            records_.push_back(r);
        }
    }

    std::vector<const SfSampleRecord*> records() const {
        std::vector<const SfSampleRecord*> all;
        for (const SfSampleRecord& r : records_) all.push_back(&r);
        return all;
    }
    const SfSampleRecord* record(size_t i) const { return &records_[i]; }

    DecodedStream decode(const SfSampleRecord& record) {
        const int32_t index = record.data_offset;
        std::unique_lock<std::mutex> hold(lock_);
        const bool loading = std::this_thread::get_id() == loading_thread_;
        (loading ? by_loading_ : by_threads_).push_back(index);
        changed_.notify_all();
        // A stream the loading thread decodes lets the held one go.
        if (loading) released_ = true;
        if (index == held_ && !loading &&
            !changed_.wait_for(hold, std::chrono::seconds(20), [this] { return released_; }))
            never_released_ = true;
        changed_.notify_all();
        DecodedStream stream;
        stream.points = {static_cast<int16_t>(index)};
        return stream;
    }

    void release() {
        std::lock_guard<std::mutex> hold(lock_);
        released_ = true;
        changed_.notify_all();
    }

    // Waits until the threads have begun `count` streams; false when they
    // begin no more before a bound that only a fault reaches.
    bool wait_for_threads(size_t count) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, std::chrono::seconds(20), [this, count] { return by_threads_.size() >= count; });
    }

    std::vector<int32_t> by_threads() {
        std::lock_guard<std::mutex> hold(lock_);
        return by_threads_;
    }
    std::vector<int32_t> by_loading() {
        std::lock_guard<std::mutex> hold(lock_);
        return by_loading_;
    }
    bool never_released() {
        std::lock_guard<std::mutex> hold(lock_);
        return never_released_;
    }

private:
    std::vector<SfSampleRecord> records_;
    const int32_t held_;
    const std::thread::id loading_thread_ = std::this_thread::get_id();
    std::mutex lock_;
    std::condition_variable changed_;
    bool released_ = false;
    bool never_released_ = false;
    std::vector<int32_t> by_threads_;
    std::vector<int32_t> by_loading_;
};

// Takes the records first..count-1 in order, each of which must give its own point.
void take_in_order(DecodingAhead& ahead, DecodingOrder& order, size_t first, size_t count) {
    for (size_t i = first; i < count; ++i) {
        DecodedStream* stream = ahead.take(order.record(i));
        ASSERT_NE(stream, nullptr) << i;
        EXPECT_EQ(stream->points, std::vector<int16_t>{static_cast<int16_t>(i)}) << i;
    }
}

// Each of the `count` streams was decoded once, by a thread or the loading thread.
void expect_each_decoded_once(DecodingOrder& order, size_t count) {
    std::vector<int32_t> all = order.by_threads();
    const std::vector<int32_t> by_loading = order.by_loading();
    all.insert(all.end(), by_loading.begin(), by_loading.end());
    std::sort(all.begin(), all.end());
    std::vector<int32_t> each(count);
    for (size_t i = 0; i < count; ++i) each[i] = static_cast<int32_t>(i);
    EXPECT_EQ(all, each);
}

constexpr int32_t ONE_THREAD_BESIDE_THE_LOADING = 2;

TEST(DecodingAheadOrder, ThreadsBeginTheLongestStreamsWithinTheReachFirst) {
    const size_t reach = streams_ahead(ONE_THREAD_BESIDE_THE_LOADING);
    const size_t count = reach + 4;
    const size_t longest_within = 5;
    const size_t longest_beyond = reach + 2;
    std::vector<int32_t> lengths;
    for (size_t i = 0; i < count; ++i) lengths.push_back(100 + static_cast<int32_t>(i));
    lengths[longest_within] = 5000;
    lengths[longest_beyond] = 9000;
    DecodingOrder order(lengths, static_cast<int32_t>(longest_within));
    DecodingAhead ahead(order.records(), ONE_THREAD_BESIDE_THE_LOADING,
                        [&order](const SfSampleRecord& r, StreamScratch&) { return order.decode(r); });
    // Before the loading asks for anything, the one thread decodes every
    // stream within the reach of the first, the longest first, and none past it.
    ASSERT_TRUE(order.wait_for_threads(1));
    order.release();
    ASSERT_TRUE(order.wait_for_threads(reach + 1));
    std::vector<int32_t> expected = {static_cast<int32_t>(longest_within)};
    for (size_t i = reach + 1; i-- > 0;)
        if (i != longest_within) expected.push_back(static_cast<int32_t>(i));
    EXPECT_EQ(order.by_threads(), expected);
    take_in_order(ahead, order, 0, count);
    expect_each_decoded_once(order, count);
    EXPECT_FALSE(order.never_released());
}

TEST(DecodingAheadOrder, TheLoadingThreadDecodesOthersWhileAThreadDecodesItsStream) {
    const size_t reach = streams_ahead(ONE_THREAD_BESIDE_THE_LOADING);
    const size_t count = reach + 3;
    std::vector<int32_t> lengths;
    for (size_t i = 0; i < count; ++i) lengths.push_back(100 + static_cast<int32_t>(i));
    lengths[0] = 5000;
    // The thread begins stream 0, the longest, and holds it until the loading
    // thread, waiting for it, has decoded another: the longest it may begin.
    DecodingOrder order(lengths, 0);
    DecodingAhead ahead(order.records(), ONE_THREAD_BESIDE_THE_LOADING,
                        [&order](const SfSampleRecord& r, StreamScratch&) { return order.decode(r); });
    ASSERT_TRUE(order.wait_for_threads(1));
    ASSERT_EQ(order.by_threads().front(), 0);
    take_in_order(ahead, order, 0, 1);
    EXPECT_FALSE(order.never_released());
    const std::vector<int32_t> by_loading = order.by_loading();
    ASSERT_FALSE(by_loading.empty());
    EXPECT_EQ(by_loading.front(), static_cast<int32_t>(reach));
    take_in_order(ahead, order, 1, count);
    expect_each_decoded_once(order, count);
}

#if defined(_WIN32) || defined(__linux__)
// Keeps the process (on Linux the calling thread, as the loading thread is)
// to one of the cores it may run on, until it goes.
class OneCoreScope {
public:
    OneCoreScope() {
#if defined(_WIN32)
        DWORD_PTR system_mask = 0;
        restricted_ = GetProcessAffinityMask(GetCurrentProcess(), &allowed_, &system_mask) &&
                      SetProcessAffinityMask(GetCurrentProcess(), allowed_ & (~allowed_ + 1));
#else
        restricted_ = sched_getaffinity(0, sizeof allowed_, &allowed_) == 0;
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; restricted_ && cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &allowed_)) {
                CPU_SET(cpu, &one);
                restricted_ = sched_setaffinity(0, sizeof one, &one) == 0;
                break;
            }
#endif
    }
    ~OneCoreScope() {
        if (!restricted_) return;
#if defined(_WIN32)
        SetProcessAffinityMask(GetCurrentProcess(), allowed_);
#else
        sched_setaffinity(0, sizeof allowed_, &allowed_);
#endif
    }
    OneCoreScope(const OneCoreScope&) = delete;
    OneCoreScope& operator=(const OneCoreScope&) = delete;
    bool restricted() const { return restricted_; }

private:
#if defined(_WIN32)
    DWORD_PTR allowed_ = 0;
#else
    cpu_set_t allowed_;
#endif
    bool restricted_ = false;
};

TEST(DecodingThreadCount, IsOnePerCoreTheProcessMayRunOnUnlessSet) {
    const int32_t saved = engine_settings.decode_threads;
    engine_settings.decode_threads = 0;
    EXPECT_GE(decoding_thread_count(), 1);
    const unsigned machine_cores = std::thread::hardware_concurrency();
    EXPECT_LE(decoding_thread_count(), static_cast<int32_t>(machine_cores > 0 ? machine_cores : 1));
    {
        OneCoreScope one_core;
        ASSERT_TRUE(one_core.restricted());
        EXPECT_EQ(usable_core_count(), 1);
        EXPECT_EQ(decoding_thread_count(), 1);
        engine_settings.decode_threads = 5;
        EXPECT_EQ(decoding_thread_count(), 5);
    }
    engine_settings.decode_threads = saved;
}
#endif

}  // namespace
