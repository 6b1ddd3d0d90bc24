// The sound-card mode's ring of fragments and its pacing, driven by a fake
// device that records what it is given and returns fragments when told to.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "engine/convert.h"
#include "engine/reverb.h"
#include "output/wave_out.h"
#include "support/device_buffers.h"
#include "support/recorder.h"

namespace {

class FakeWaveDevice final : public WaveDevice {
public:
    int32_t devices = 1;
    bool supported = true;
    bool opens = true;
    // Counted against allocations.size(), so a test that clears allocations restarts the numbering
    // at 0.
    int32_t fail_allocation_at = -1;  // the n-th allocation (from 0) fails
    // Fragments the device returns on each sleep; -1: one every time.
    int32_t returns_after_sleeps = -1;

    std::vector<WaveFormat> queried, opened;
    std::vector<uint32_t> allocations;
    // Blocks handed out and not yet freed; TearDown expects this to be empty after wave_close.
    std::set<void*> live_blocks;
    std::vector<std::string> events;  // "prepare N", "unprepare N", "write N", "reset", "close"
    std::vector<uint8_t> played;      // bytes of every write, in order
    std::vector<uint32_t> write_lengths;
    std::deque<Fragment*> queued;
    std::vector<int32_t> sleeps;
    std::set<Fragment*> prepared;
    bool is_open = false;

    int32_t device_count() override { return devices; }
    bool format_supported(const WaveFormat& f) override {
        queried.push_back(f);
        return supported;
    }
    bool open(const WaveFormat& f) override {
        opened.push_back(f);
        is_open = opens;
        return opens;
    }
    void close() override {
        events.push_back("close");
        is_open = false;
    }
    void* allocate_block(uint32_t bytes) override {
        int32_t n = static_cast<int32_t>(allocations.size());
        // Recorded before the failure is decided, so the failing request takes a number too.
        allocations.push_back(bytes);
        if (n == fail_allocation_at) return nullptr;
        void* block = std::calloc(bytes, 1);
        live_blocks.insert(block);
        return block;
    }
    void free_block(void* block) override {
        EXPECT_EQ(live_blocks.erase(block), 1u) << "a block freed twice or never allocated";
        std::free(block);
    }
    uint32_t header_bytes() const override { return 32; }
    void prepare(Fragment& f) override {
        EXPECT_EQ(prepared.count(&f), 0u) << "prepared twice without unprepare";
        prepared.insert(&f);
        events.push_back("prepare " + std::to_string(index_of(f)));
    }
    void unprepare(Fragment& f) override {
        EXPECT_EQ(prepared.erase(&f), 1u) << "unprepared without prepare";
        events.push_back("unprepare " + std::to_string(index_of(f)));
    }
    void write(Fragment& f) override {
        EXPECT_TRUE(is_open);
        EXPECT_EQ(prepared.count(&f), 1u) << "written unprepared";
        events.push_back("write " + std::to_string(index_of(f)));
        // The bytes are copied at once because the mode may refill the same block after the
        // fragment comes back.
        played.insert(played.end(), f.data, f.data + f.length);
        write_lengths.push_back(f.length);
        queued.push_back(&f);
    }
    void reset() override {
        events.push_back("reset");
        while (!queued.empty()) finish_one();
    }
    void sleep_ms(int32_t ms) override {
        sleeps.push_back(ms);
        // The count runs over the whole test, since sleeps is not cleared. With 3, the first two
        // sleeps return nothing, and the third and later ones return one fragment each while the
        // queue holds any.
        if (returns_after_sleeps < 0 || static_cast<int32_t>(sleeps.size()) >= returns_after_sleeps)
            if (!queued.empty()) finish_one();
    }

    void finish_one() {
        Fragment* f = queued.front();
        // Taken off the queue before wave_done runs, so the mode never gets a fragment back that
        // the fake still lists as playing.
        queued.pop_front();
        wave_done(f);
    }

    // Fragments are told apart by the order of their data blocks.
    std::vector<uint8_t*> data_blocks;
    // A block gets the next number when it is first seen, which happens in prepare. Fragment 0 is
    // therefore the first one prepared, whatever its address is.
    int32_t index_of(const Fragment& f) {
        auto it = std::find(data_blocks.begin(), data_blocks.end(), f.data);
        if (it == data_blocks.end()) {
            data_blocks.push_back(f.data);
            return static_cast<int32_t>(data_blocks.size()) - 1;
        }
        return static_cast<int32_t>(it - data_blocks.begin());
    }
};

class WaveOutTest : public ::testing::Test {
protected:
    // The globals are saved before they are changed, and TearDown puts them back, so tests do not
    // depend on the order they run in.
    void SetUp() override {
        saved_mode = wave_out_mode;
        saved_device = wave_device;
        saved_trust = trust_device_rate;
        wave_device = &device;
        wave_out_mode.rate = 22050;
        wave_out_mode.encoding = FLAG_16BIT | FLAG_SIGNED;
        // Four fragments keep the ring short enough to fill with a few buffers; the counts of 4
        // free fragments and 8 allocations below follow from this.
        wave_out_mode.extra[0] = 4;
        trust_device_rate = 1;
        reset_reverb();
    }
    void TearDown() override {
        // Must come before wave_device is restored, because the blocks have to go back to the fake
        // that allocated them. Many tests have already closed by then, so wave_close has to accept
        // a second call.
        wave_close();
        EXPECT_TRUE(device.live_blocks.empty()) << "close left blocks allocated";
        wave_out_mode = saved_mode;
        wave_device = saved_device;
        trust_device_rate = saved_trust;
        reset_reverb();
    }

    // Takes the buffer by value so that wave_output gets writable data while the caller's copy
    // stays intact for comparison. The count passed on is per channel: 8192 values in stereo are
    // 4096 samples.
    void play(std::vector<int32_t> b, int32_t channels) {
        wave_output(b.data(), static_cast<int32_t>(b.size()) / channels);
    }

    FakeWaveDevice device;
    RecordingScope scope{22050};
    OutputMode saved_mode{};
    WaveDevice* saved_device = nullptr;
    int32_t saved_trust = 0;
};

// Looks at saved_mode, not wave_out_mode, because SetUp has already overwritten the rate, the
// encoding and the fragment count in the live record.
TEST_F(WaveOutTest, RecordStartsAsTheDefaultSoundCardMode) {
    EXPECT_STREQ(saved_mode.id_name, "Win95 audio driver");
    EXPECT_EQ(saved_mode.id_letter, 'd');
    EXPECT_EQ(saved_mode.rate, 22050);
    EXPECT_EQ(saved_mode.encoding, FLAG_16BIT | FLAG_SIGNED);
    EXPECT_EQ(saved_mode.handle, -1);
    EXPECT_EQ(saved_mode.extra[0], 16);
#ifdef _WIN32
    EXPECT_EQ(output_modes[0], &wave_out_mode);
#endif
}

TEST_F(WaveOutTest, RateAdjustmentKeepsWholeMicrosecondsPerSample) {
    struct Case {
        int32_t requested, adjusted;
    };
    // The sample period is rounded to the nearest microsecond and turned back into a rate. 22050
    // Hz is 45.35 us, so 45 us and 1000000 / 45 = 22222; 44100 Hz is 22.68 us, so 23 us and 43478.
    const Case cases[] = {{22050, 22222}, {44100, 43478}, {11025, 10989}, {8000, 8000}, {32000, 32258}, {22222, 22222}};
    for (const Case& c : cases) {
        for (int32_t trust : {0, 1}) {
            trust_device_rate = trust;
            wave_out_mode.rate = c.requested;
            ASSERT_EQ(wave_open(), 0);
            EXPECT_EQ(wave_out_mode.rate, trust ? c.requested : c.adjusted) << c.requested << " trust " << trust;
            // The device itself stays at the requested rate.
            EXPECT_EQ(device.opened.back().rate, c.requested);
            // Two thirds of the time that 4096 samples last, rounded down: at 22050 Hz, 8192000 /
            // 66150 = 123 ms. It follows the requested rate even when the mode's rate was
            // adjusted.
            EXPECT_EQ(wave_wait_ms(), 8192000 / (3 * c.requested));
            wave_close();
        }
    }
}

// Every rate the program offers stays offered once adjusted; at the top the
// nearest whole microsecond (15 us, 66666 Hz) would pass the limit.
TEST(WaveOutRate, AdjustedRatesStayInsideTheOfferedRange) {
    for (int32_t rate = MIN_PLAY_RATE; rate <= MAX_PLAY_RATE; ++rate) {
        const int32_t adjusted = adjusted_device_rate(rate);
        ASSERT_GE(adjusted, MIN_PLAY_RATE) << rate;
        ASSERT_LE(adjusted, MAX_PLAY_RATE) << rate;
        // Still a whole number of microseconds per sample.
        ASSERT_EQ(1000000 / (1000000 / adjusted), adjusted) << rate;
    }
    struct Case {
        int32_t requested, adjusted;
    };
    // 96000 is beyond the offered rates (the command line takes it): it keeps
    // the nearest whole microsecond.
    const Case cases[] = {{65000, 62500}, {64000, 62500}, {62500, 62500}, {60000, 58823}, {4000, 4000}, {96000, 100000}};
    for (const Case& c : cases) EXPECT_EQ(adjusted_device_rate(c.requested), c.adjusted) << c.requested;
}

TEST_F(WaveOutTest, FragmentSizesAndFormatFollowTheEncoding) {
    struct Case {
        int32_t encoding;
        int32_t bytes, channels, bits;
    };
    // A fragment holds 4096 samples per channel: 4096 * 2 channels * 2 bytes = 16384 for 16-bit
    // stereo, down to 4096 for 8-bit mono.
    const Case cases[] = {{FLAG_16BIT | FLAG_SIGNED, 16384, 2, 16},
                          {FLAG_MONO, 4096, 1, 8},
                          {0, 8192, 2, 8},
                          {FLAG_MONO | FLAG_16BIT, 8192, 1, 16}};
    for (const Case& c : cases) {
        EXPECT_EQ(fragment_bytes_for(c.encoding), c.bytes);
        wave_out_mode.encoding = c.encoding;
        device.allocations.clear();
        ASSERT_EQ(wave_open(), 0);
        ASSERT_EQ(device.allocations.size(), 8u);  // a header and a data block per fragment
        // Requests come in pairs, the header first, so even entries are headers and odd ones are
        // data blocks.
        for (size_t i = 0; i < device.allocations.size(); i += 2) {
            EXPECT_EQ(device.allocations[i], 32u);
            EXPECT_EQ(device.allocations[i + 1], static_cast<uint32_t>(c.bytes)) << c.encoding;
        }
        const WaveFormat& f = device.opened.back();
        EXPECT_EQ(f.channels, c.channels);
        EXPECT_EQ(f.bits, c.bits);
        EXPECT_EQ(f.block_align, c.channels * c.bits / 8);
        EXPECT_EQ(f.bytes_per_second, 22050 * c.channels * c.bits / 8);
        wave_close();
    }
}

TEST_F(WaveOutTest, FullRingWaitsUntilTheDeviceReturnsAFragment) {
    ASSERT_EQ(wave_open(), 0);
    EXPECT_EQ(wave_wait_ms(), 123);
    // Four buffers fill the ring without a wait. The fake gives fragments back only on a sleep or
    // a reset, so none are free afterwards.
    for (int32_t i = 0; i < 4; ++i) play(mix_buffer(4096, 2, i), 2);
    EXPECT_TRUE(device.sleeps.empty());
    EXPECT_EQ(wave_free_fragments(), 0);
    device.returns_after_sleeps = 3;
    // The fifth buffer finds no free fragment and sleeps until one returns, which the setting
    // above delays to the third sleep.
    play(mix_buffer(4096, 2, 4), 2);
    EXPECT_EQ(device.sleeps, (std::vector<int32_t>{123, 123, 123}));
    // The returned fragment (the first written) is unprepared before its reuse.
    ASSERT_GE(device.events.size(), 3u);
    std::vector<std::string> last(device.events.end() - 3, device.events.end());
    EXPECT_EQ(last, (std::vector<std::string>{"unprepare 0", "prepare 0", "write 0"}));
}

TEST_F(WaveOutTest, DeviceReceivesTheConvertedBytesAndTheLastBufferWithItsOwnLength) {
    std::vector<std::vector<int32_t>> buffers;
    // Six full buffers in a ring of four force fragments to be reused, so stale or reordered data
    // would show up in the byte comparison.
    for (int32_t i = 0; i < 6; ++i) buffers.push_back(mix_buffer(4096, 2, i));
    buffers.push_back(mix_buffer(1000, 2, 6));
    std::vector<uint8_t> expected = converted_bytes(buffers, FLAG_16BIT | FLAG_SIGNED);
    ASSERT_EQ(wave_open(), 0);
    for (const auto& b : buffers) play(b, 2);
    wave_flush();
    EXPECT_EQ(wave_free_fragments(), 4);
    EXPECT_EQ(device.played, expected);
    std::vector<uint32_t> lengths(6, 16384);
    // 1000 samples * 2 channels * 2 bytes; the short buffer must not be padded to the 16384 bytes
    // of a full fragment.
    lengths.push_back(4000);
    EXPECT_EQ(device.write_lengths, lengths);
}

TEST_F(WaveOutTest, ULawIsClearedAtOpenAndTheDeviceGetsUnsignedEightBit) {
    wave_out_mode.encoding = FLAG_ULAW | FLAG_SIGNED | FLAG_MONO;
    // Starts with ten zero samples so that the first byte played shows how silence is encoded.
    std::vector<std::vector<int32_t>> buffers = {std::vector<int32_t>(10, 0), mix_buffer(4096, 1, 3)};
    ASSERT_EQ(wave_open(), 0);
    // wave_open rewrites the mode's encoding in place, dropping both the u-law and the signed
    // flag. The expected bytes are therefore built with FLAG_MONO alone.
    EXPECT_EQ(wave_out_mode.encoding, FLAG_MONO);
    std::vector<uint8_t> expected = converted_bytes(buffers, FLAG_MONO);
    for (const auto& b : buffers) play(b, 1);
    wave_flush();
    EXPECT_EQ(device.played, expected);
    ASSERT_FALSE(device.played.empty());
    EXPECT_EQ(device.played.front(), 0x80);  // silence in unsigned 8-bit
}

TEST_F(WaveOutTest, SixteenBitIsAlwaysSignedNativeOrder) {
    wave_out_mode.encoding = FLAG_16BIT | FLAG_SWAPPED;
    ASSERT_EQ(wave_open(), 0);
    EXPECT_EQ(wave_out_mode.encoding, FLAG_16BIT | FLAG_SIGNED);
}

TEST_F(WaveOutTest, DeviceFailuresAreReportedAndCloseReleasesEverything) {
    struct Case {
        int32_t devices;
        bool supported, opens;
        const char* message;
    };
    const Case cases[] = {{0, true, true, "No audio devices present!"},
                          {1, false, true, "Format not supported!"},
                          {1, true, false, "Can't open audio device"}};
    for (const Case& c : cases) {
        device.devices = c.devices;
        device.supported = c.supported;
        device.opens = c.opens;
        // Cleared for each case so that the size check proves one message per failed open.
        scope.recorder.messages.clear();
        EXPECT_EQ(wave_open(), -1) << c.message;
        ASSERT_EQ(scope.recorder.messages.size(), 1u) << c.message;
        EXPECT_EQ(scope.recorder.messages[0].text, c.message);
        EXPECT_EQ(scope.recorder.messages[0].kind, MSG_ERROR);
        // Closing after a failed open must release any blocks without calling close on the device,
        // which the event count below checks.
        wave_close();
        EXPECT_TRUE(device.live_blocks.empty()) << c.message;
        EXPECT_EQ(std::count(device.events.begin(), device.events.end(), "close"), 0) << "closed a device never opened";
    }
}

TEST_F(WaveOutTest, NoDeviceAtAllIsNoDevicePresent) {
    wave_device = nullptr;
    EXPECT_EQ(wave_open(), -1);
    EXPECT_TRUE(scope.recorder.has_message("No audio devices present!"));
    // Called while wave_device is still null, so wave_close has to cope with having no device.
    wave_close();
    wave_device = &device;
}

TEST_F(WaveOutTest, MemoryFailureReturnsWithoutAMessageAndFreesWhatWasMade) {
    // With four fragments the requests run from 0 to 7: 0 is the first header, 1 the first data
    // block, 5 the third fragment's data and 7 the last data block. Together they cover a failure
    // at the start, midway and at the very end.
    for (int32_t failing : {0, 1, 5, 7}) {
        device.allocations.clear();
        device.fail_allocation_at = failing;
        EXPECT_EQ(wave_open(), -1) << failing;
        EXPECT_TRUE(scope.recorder.messages.empty());
        // Checked before wave_close, so wave_open itself has to undo its partial allocations. The
        // empty opened list shows that memory is obtained before the device is opened.
        EXPECT_TRUE(device.live_blocks.empty()) << failing;
        EXPECT_TRUE(device.opened.empty());
        wave_close();
    }
}

TEST_F(WaveOutTest, PurgeBringsEveryFragmentBackAndPlayGoesOn) {
    ASSERT_EQ(wave_open(), 0);
    for (int32_t i = 0; i < 3; ++i) play(mix_buffer(4096, 2, i), 2);
    EXPECT_EQ(wave_free_fragments(), 1);
    wave_purge();
    EXPECT_EQ(wave_free_fragments(), 4);
    // A purge leaves the device open and the ring usable: the next buffer takes one of the four
    // fragments without a new wave_open.
    play(mix_buffer(4096, 2, 9), 2);
    EXPECT_EQ(wave_free_fragments(), 3);
}

TEST_F(WaveOutTest, CloseWaitsForTheDeviceThenUnpreparesAndFrees) {
    ASSERT_EQ(wave_open(), 0);
    for (int32_t i = 0; i < 4; ++i) play(mix_buffer(4096, 2, i), 2);
    wave_close();
    // Each sleep of close's wait gave one fragment back; then the device closed.
    EXPECT_EQ(device.sleeps.size(), 4u);
    EXPECT_TRUE(device.queued.empty());
    // Fifth from the end leaves four events after the close, one unprepare for each fragment of
    // the ring.
    EXPECT_EQ(device.events[device.events.size() - 5], "close");
    EXPECT_TRUE(device.prepared.empty());
    EXPECT_TRUE(device.live_blocks.empty());
    EXPECT_FALSE(device.is_open);
}

TEST_F(WaveOutTest, TooFewFragmentsBecomeTwo) {
    // Zero, negative and single counts are all raised to two.
    for (int32_t count : {0, -3, 1}) {
        wave_out_mode.extra[0] = count;
        ASSERT_EQ(wave_open(), 0);
        EXPECT_EQ(wave_fragment_count(), 2) << count;
        wave_close();
    }
}

// A device that returns finished fragments on a thread of its own, as the
// audio system does.
class ThreadedWaveDevice final : public WaveDevice {
public:
    ThreadedWaveDevice() : worker([this] { run(); }) {}
    ~ThreadedWaveDevice() override {
        {
            std::lock_guard<std::mutex> hold(lock);
            // Set under the lock so that the worker cannot miss it between testing its condition
            // and going to sleep. The join then keeps the members alive until the thread has
            // finished.
            ending = true;
        }
        changed.notify_all();
        worker.join();
    }
    int32_t device_count() override { return 1; }
    bool format_supported(const WaveFormat&) override { return true; }
    bool open(const WaveFormat&) override { return true; }
    void close() override {}
    void* allocate_block(uint32_t bytes) override { return std::calloc(bytes, 1); }
    void free_block(void* block) override { std::free(block); }
    uint32_t header_bytes() const override { return 32; }
    void prepare(Fragment&) override {}
    void unprepare(Fragment&) override {}
    void write(Fragment& f) override {
        std::lock_guard<std::mutex> hold(lock);
        // Copied before the fragment is queued and under the same lock, so the worker cannot
        // return it for refilling while its bytes are being read.
        played.insert(played.end(), f.data, f.data + f.length);
        queued.push_back(&f);
        changed.notify_all();
    }
    void reset() override {}
    // The mode's pacing sleep: over as soon as the device has returned a fragment.
    void sleep_ms(int32_t ms) override {
        // Waits for a change from the count seen on entry. A fragment returned just before this
        // call does not end the wait, but the time limit does, and the mode can then look again.
        std::unique_lock<std::mutex> hold(lock);
        int32_t seen = returned;
        changed.wait_for(hold, std::chrono::milliseconds(ms), [&] { return returned != seen; });
    }

    std::vector<uint8_t> played;

private:
    void run() {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            changed.wait(hold, [this] { return ending || !queued.empty(); });
            // Tested before the queue is used, so fragments still queued at shutdown are dropped
            // without a wave_done call.
            if (ending) return;
            Fragment* f = queued.front();
            queued.pop_front();
            // The lock is released around wave_done so that the device's lock is not held while
            // the mode's code runs; the other thread can still enter write or sleep_ms meanwhile.
            hold.unlock();
            wave_done(f);
            hold.lock();
            // Counted only after wave_done has returned, so a sleeper woken by the change finds
            // the fragment already handed back.
            ++returned;
            // The worker and the pacing sleep wait on the same condition variable, so all waiters
            // are woken and each tests its own condition.
            changed.notify_all();
        }
    }

    std::mutex lock;
    std::condition_variable changed;
    std::deque<Fragment*> queued;
    int32_t returned = 0;
    bool ending = false;
    // Declared last because members are constructed in declaration order: the thread starts at
    // once and uses the lock, the queue and the flags above.
    std::thread worker;
};

TEST_F(WaveOutTest, CompletionsFromTheAudioThreadKeepEveryByteInOrder) {
    ThreadedWaveDevice threaded;
    wave_device = &threaded;
    std::vector<std::vector<int32_t>> buffers;
    // Forty buffers go ten times round the ring of four; the last one is short, 777 samples or
    // 3108 bytes, to test its length under threading too.
    for (int32_t i = 0; i < 40; ++i) buffers.push_back(mix_buffer(i == 39 ? 777 : 4096, 2, i));
    std::vector<uint8_t> expected = converted_bytes(buffers, FLAG_16BIT | FLAG_SIGNED);
    ASSERT_EQ(wave_open(), 0);
    for (const auto& b : buffers) play(b, 2);
    wave_flush();
    EXPECT_EQ(wave_free_fragments(), 4);
    // Closed here while threaded is still the current device and still exists. It is destroyed at
    // the end of this body, before TearDown calls wave_close again, so wave_device must point back
    // to the fixture's fake by then.
    wave_close();
    wave_device = &device;
    EXPECT_EQ(threaded.played, expected);
}

}  // namespace
