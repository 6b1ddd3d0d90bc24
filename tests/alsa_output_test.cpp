// The sound-card mode driven through the real ALSA library, with a device that
// is ALSA's file plugin over the null device: what reaches the file is what the
// sound card would have been given.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/convert.h"
#include "engine/reverb.h"
#include "output/alsa_output.h"
#include "support/device_buffers.h"
#include "support/recorder.h"

#ifdef SONIVERA_HAVE_ALSA
#include <alsa/asoundlib.h>

namespace {

// Each test gets its own ALSA configuration in a temporary directory, so no sound card is needed.
// SetUp points the library at that file, names the device "capture" and gives the mode a known
// rate, encoding and fragment count; TearDown undoes this, since the mode, the device name and the
// environment are shared by the whole process.
class AlsaOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        capture = dir.file("capture.raw");
        // "capture" writes the raw bytes it is given to the capture file and passes them on to the
        // null device, so the file can be compared byte for byte.
        dir.write("asound.conf", "pcm.nullsink { type null }\n"
                                 "pcm.capture { type file slave.pcm \"nullsink\" file \"" +
                                     capture + "\" format \"raw\" }\n");
        setenv("ALSA_CONFIG_PATH", dir.file("asound.conf").c_str(), 1);
        snd_config_update_free_global();  // read the configuration above, not one read before
        // Saved whole before the first change, because open() also rewrites fields such as
        // encoding in place.
        saved = alsa_output_mode;
        set_alsa_device_name("capture");
        current_output = &alsa_output_mode;
        alsa_output_mode.rate = 22050;
        alsa_output_mode.encoding = FLAG_16BIT | FLAG_SIGNED;
        // extra[0] is where the mode takes its number of fragments from; the last test in this
        // fixture puts values outside the range here.
        alsa_output_mode.extra[0] = 4;
    }
    void TearDown() override {
        alsa_output_mode = saved;
        set_alsa_device_name("default");
        unsetenv("ALSA_CONFIG_PATH");
        snd_config_update_free_global();
        reset_reverb();
    }

    // output() counts frames, not values: 8192 values in 2 channels are 4096 frames. The buffer is
    // taken by value because output() gets a writable pointer, and callers may still need their
    // own data afterwards.
    void play(std::vector<int32_t> b, int32_t channels) {
        alsa_output_mode.output(b.data(), static_cast<int32_t>(b.size()) / channels);
    }

    // Declared first and so destroyed last: the directory outlives the other members.
    TempDir dir;
    RecordingScope scope{22050};
    std::string capture;
    OutputMode saved{};
};

// Three buffers of different content, the last one shorter, show that order is kept and that a
// partly filled end is not lost.
TEST_F(AlsaOutputTest, DeviceReceivesTheConvertedBytesInOrder) {
    current_output = &alsa_output_mode;
    std::vector<std::vector<int32_t>> buffers = {mix_buffer(4096, 2, 1), mix_buffer(4096, 2, 2), mix_buffer(1000, 2, 3)};
    std::vector<uint8_t> expected = converted_bytes(buffers, FLAG_16BIT | FLAG_SIGNED);
    ASSERT_EQ(alsa_output_mode.open(), 0);
    for (const auto& b : buffers) play(b, 2);
    alsa_output_mode.flush();
    // Flush returns once everything has been played: it is all in the file now.
    EXPECT_EQ(read_file_bytes(capture), expected);
    // Closing after a flush must add nothing to the file, neither padding nor a repeated block.
    alsa_output_mode.close();
    EXPECT_EQ(read_file_bytes(capture), expected);
}

// open() may change the encoding it was asked for: here it drops the u-law and signed flags and
// writes the result back, so the expected bytes are converted with FLAG_MONO alone.
TEST_F(AlsaOutputTest, MonoEightBitIsUnsignedAndULawIsRefused) {
    alsa_output_mode.encoding = FLAG_MONO | FLAG_ULAW | FLAG_SIGNED;
    std::vector<std::vector<int32_t>> buffers = {std::vector<int32_t>(10, 0), mix_buffer(4096, 1, 4)};
    ASSERT_EQ(alsa_output_mode.open(), 0);
    EXPECT_EQ(alsa_output_mode.encoding, FLAG_MONO);
    std::vector<uint8_t> expected = converted_bytes(buffers, FLAG_MONO);
    for (const auto& b : buffers) play(b, 1);
    alsa_output_mode.close();
    std::vector<uint8_t> got = read_file_bytes(capture);
    EXPECT_EQ(got, expected);
    // One byte per mono frame: 10 frames of silence and 4096 of sound. The size is asserted first
    // because front() needs a file that is not empty.
    ASSERT_EQ(got.size(), 4106u);
    EXPECT_EQ(got.front(), 0x80);  // silence in unsigned 8-bit, from a quiet reverb
}

// A byte-swapped unsigned request is replaced, not refused: open() succeeds and leaves the
// encoding it really uses in the mode.
TEST_F(AlsaOutputTest, SixteenBitSwappedBecomesNativeSigned) {
    alsa_output_mode.encoding = FLAG_16BIT | FLAG_SWAPPED;
    ASSERT_EQ(alsa_output_mode.open(), 0);
    EXPECT_EQ(alsa_output_mode.encoding, FLAG_16BIT | FLAG_SIGNED);
    alsa_output_mode.close();
}

TEST_F(AlsaOutputTest, PlayingGoesOnAfterAPurge) {
    std::vector<int32_t> first = mix_buffer(4096, 2, 5);
    std::vector<int32_t> second = mix_buffer(4096, 2, 6);
    ASSERT_EQ(alsa_output_mode.open(), 0);
    play(first, 2);
    alsa_output_mode.purge();
    // The second buffer is compared with a conversion that knows nothing of the first, so no
    // reverb of the first may run into it.
    reset_reverb();
    play(second, 2);
    alsa_output_mode.close();
    std::vector<uint8_t> tail = converted_bytes({second}, FLAG_16BIT | FLAG_SIGNED);
    std::vector<uint8_t> got = read_file_bytes(capture);
    ASSERT_GE(got.size(), tail.size());
    // How much of the first buffer got out before the purge is left open: anything from none to
    // all 16384 bytes. The second must be there in full, hence a total of one to two buffers and a
    // comparison of the tail alone.
    EXPECT_LE(got.size(), 2 * tail.size());
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), got.end() - static_cast<std::ptrdiff_t>(tail.size())));
}

// Each round writes 100 frames of 2 channels at 2 bytes, 400 bytes. Two rounds in one stream would
// give 800.
TEST_F(AlsaOutputTest, ReopeningStartsAFreshStream) {
    for (int32_t round = 0; round < 2; ++round) {
        ASSERT_EQ(alsa_output_mode.open(), 0);
        play(mix_buffer(100, 2, round), 2);
        alsa_output_mode.close();
    }
    // The file plugin starts its file again at each open.
    EXPECT_EQ(read_file_bytes(capture).size(), 400u);
}

TEST_F(AlsaOutputTest, UnknownDeviceIsNamedWithTheLibrarysReason) {
    set_alsa_device_name("no_such_device");
    EXPECT_EQ(alsa_output_mode.open(), -1);
    // The text is asked from the library, so the test does not depend on its wording; snd_strerror
    // takes the negative error code.
    const std::string reason = snd_strerror(-ENOENT);
    ASSERT_FALSE(scope.recorder.messages.empty());
    EXPECT_EQ(scope.recorder.messages.back().kind, MSG_ERROR);
    EXPECT_EQ(scope.recorder.messages.back().level, LEVEL_NORMAL);
    EXPECT_EQ(scope.recorder.messages.back().text, "Can't open audio device (no_such_device: " + reason + ")");
    alsa_output_mode.close();  // closing after a failed open is harmless
    alsa_output_mode.flush();
    alsa_output_mode.purge();
}

TEST_F(AlsaOutputTest, FragmentsOutsideTheirRangeAreLimited) {
    // Two values below the range and two above it. Whichever count open() settles on, all 4096
    // frames of 4 bytes must arrive.
    for (int32_t fragments : {0, 1, 33, 1000}) {
        alsa_output_mode.extra[0] = fragments;
        ASSERT_EQ(alsa_output_mode.open(), 0) << fragments;
        play(mix_buffer(4096, 2, 9), 2);
        alsa_output_mode.close();
        EXPECT_EQ(read_file_bytes(capture).size(), 4096u * 4) << fragments;
    }
}

}  // namespace

#else

// Built without the library, the mode still exists: open() fails and leaves exactly one message
// that gives the reason.
TEST(AlsaOutput, WithoutAlsaTheModeSaysItIsNotAvailable) {
    RecordingScope scope;
    EXPECT_EQ(alsa_output_mode.open(), -1);
    ASSERT_EQ(scope.recorder.messages.size(), 1u);
    EXPECT_NE(scope.recorder.messages[0].text.find("not available"), std::string::npos);
}

#endif
