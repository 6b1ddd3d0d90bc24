/*
 * Drives the WAV and raw output modes through real files and compares the bytes, names and
 * messages that result. Each test points a global mode at a path, sets its encoding, then opens
 * it, delivers frames and closes it, since the final name and the WAV sizes are settled only at
 * close. The fixture holds what the tests share: the two modes, a temporary directory, a message
 * recorder and the reverb state, which it saves or resets around each test. Expected sizes follow
 * from 44 header bytes plus frames times channels times bytes per sample. Links, permissions,
 * pipes and standard output are tested only where the system is not Windows.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/reverb.h"
#include "engine/settings.h"
#include "output/file_output.h"
#include "support/recorder.h"

#ifndef _WIN32
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Reads bytes at to at + 3, so callers assert the size of the data first. The top byte is cast
// before its shift because a byte promotes to int, and 0x80 or more shifted by 24 would reach the
// sign bit.
uint32_t u32le_at(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint32_t u16le_at(const std::vector<uint8_t>& b, size_t at) { return b[at] | (b[at + 1] << 8); }

// Keeps the two file modes as the test found them, records messages, and starts
// the reverb from zero so that silence stays silence.
class FileOutput : public ::testing::Test {
protected:
    // Whole structures are copied, so the rate, encoding and file name that a test changes all
    // come back in TearDown.
    void SetUp() override {
        saved_wav = wav_output_mode;
        saved_raw = raw_output_mode;
        reset_reverb();
    }
    // A test that stops at a failed assertion can leave a mode open. It must be closed before the
    // saved copy goes back, because the copy overwrites the handle. Restoring also drops the
    // pointers into file_name, which dies with the fixture.
    void TearDown() override {
        if (wav_output_mode.handle >= 0) wav_output_mode.close();
        if (raw_output_mode.handle >= 0) raw_output_mode.close();
        wav_output_mode = saved_wav;
        raw_output_mode = saved_raw;
        reset_reverb();
    }

    // Opens `mode` on `name` with `encoding`, delivers `frames` silent frames and closes.
    std::vector<uint8_t> write_silence(OutputMode& mode, int32_t encoding, int32_t frames,
                                       const std::string& name) {
        // The mode holds only a character pointer, so the text is kept in the fixture member,
        // where it outlives both this call and the mode's use of it.
        file_name = name;
        mode.file_name = file_name.c_str();
        // Set on each call, because open may rewrite the encoding to one the format can hold.
        mode.encoding = encoding;
        // ASSERT_EQ would need a function returning void, so a failure here is recorded and the
        // helper goes on.
        EXPECT_EQ(mode.open(), 0);
        // Two values per frame cover stereo, and mono reads only the first half. The extra one
        // keeps the vector from being empty when there are no frames.
        std::vector<int32_t> buffer(2 * static_cast<size_t>(frames) + 1, 0);
        if (frames > 0) mode.output(buffer.data(), frames);
        mode.close();
        return read_file_bytes(name);
    }

    // Opens the raw mode, 16-bit signed, on `name`.
    void open_raw(const std::string& name) {
        file_name = name;
        raw_output_mode.file_name = file_name.c_str();
        raw_output_mode.encoding = FLAG_16BIT | FLAG_SIGNED;
        ASSERT_EQ(raw_output_mode.open(), 0);
    }

    // TearDown runs before the members are destroyed, so the outputs are closed while the recorder
    // and the directory still exist.
    RecordingScope scope;
    TempDir dir;
    std::string file_name;
    OutputMode saved_wav{};
    OutputMode saved_raw{};
};

TEST_F(FileOutput, ModesStandAfterAnyDeviceModeAndEndTheList) {
    size_t count = 0;
    while (output_modes[count]) ++count;
    // Checked before the subtractions below: with fewer than two modes, the unsigned count - 2
    // would wrap to a huge index.
    ASSERT_GE(count, 2u);
    EXPECT_EQ(output_modes[count - 2], &wav_output_mode);
    EXPECT_EQ(output_modes[count - 1], &raw_output_mode);
    EXPECT_EQ(wav_output_mode.id_letter, 'w');
    EXPECT_STREQ(wav_output_mode.id_name, "RIFF WAVE file");
    // The default names, rates and encodings hold in any test order only because TearDown puts the
    // modes back.
    EXPECT_STREQ(wav_output_mode.file_name, "output.wav");
    EXPECT_EQ(raw_output_mode.id_letter, 'r');
    EXPECT_STREQ(raw_output_mode.id_name, "raw waveform data");
    EXPECT_STREQ(raw_output_mode.file_name, "output.raw");
    for (const OutputMode* mode : {&wav_output_mode, &raw_output_mode}) {
        EXPECT_EQ(mode->rate, 22050);
        EXPECT_EQ(mode->encoding, FLAG_SIGNED | FLAG_16BIT);
        EXPECT_EQ(mode->handle, -1);
    }
}

TEST_F(FileOutput, WavHeaderOfStereo16BitAt22050) {
    const std::vector<uint8_t> file = write_silence(wav_output_mode, FLAG_SIGNED | FLAG_16BIT, 0, dir.file("a.wav"));
    ASSERT_EQ(file.size(), 44u);
    // Bytes 22 to 35 hold channels, rate, byte rate, block size and bits. In little-endian order
    // 22 56 00 00 is 0x5622 = 22050, and 88 58 01 00 is 0x15888 = 88200 = 22050 * 2 channels * 2
    // bytes.
    const std::vector<uint8_t> format(file.begin() + 22, file.begin() + 36);
    EXPECT_EQ(format, (std::vector<uint8_t>{0x02, 0x00, 0x22, 0x56, 0x00, 0x00, 0x88, 0x58, 0x01, 0x00, 0x04,
                                            0x00, 0x10, 0x00}));
    EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "RIFF");
    EXPECT_EQ(std::string(file.begin() + 8, file.begin() + 16), "WAVEfmt ");
    // 16 is the length of the format chunk, and the 1 after it marks plain PCM.
    EXPECT_EQ(u32le_at(file, 16), 16u);
    EXPECT_EQ(u16le_at(file, 20), 1u);
    EXPECT_EQ(std::string(file.begin() + 36, file.begin() + 40), "data");
    // No frames: the sizes count the header alone.
    EXPECT_EQ(u32le_at(file, 4), 36u);
    EXPECT_EQ(u32le_at(file, 40), 0u);
}

// The block size is channels * bits / 8 and the byte rate is that times the rate: 44100 Hz stereo
// 16-bit gives 4 and 176400. The last field is the encoding that open leaves in the mode, which
// can differ from the one asked for.
struct FormatCase {
    int32_t encoding;
    int32_t rate;
    uint32_t channels, byte_rate, block_align, bits;
    int32_t encoding_after_open;
};

TEST_F(FileOutput, WavFormatFieldsForEveryShape) {
    // Open moves each request to the nearest form the WAV header describes: byte swapping and
    // u-law are dropped, 16-bit gains the signed flag and 8-bit loses it. The u-law row therefore
    // ends with no flags at all, which is unsigned 8-bit stereo.
    const FormatCase cases[] = {
        {FLAG_SIGNED | FLAG_16BIT, 22050, 2, 88200, 4, 16, FLAG_SIGNED | FLAG_16BIT},
        {FLAG_16BIT, 44100, 2, 176400, 4, 16, FLAG_SIGNED | FLAG_16BIT},  // 16-bit WAV is signed
        {FLAG_MONO | FLAG_16BIT | FLAG_SWAPPED, 8000, 1, 16000, 2, 16, FLAG_MONO | FLAG_SIGNED | FLAG_16BIT},
        {FLAG_MONO | FLAG_SIGNED, 22050, 1, 22050, 1, 8, FLAG_MONO},  // 8-bit WAV is unsigned
        {FLAG_ULAW, 11025, 2, 22050, 2, 8, 0},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.encoding);
        wav_output_mode.rate = c.rate;
        const std::vector<uint8_t> file = write_silence(wav_output_mode, c.encoding, 0, dir.file("f.wav"));
        ASSERT_EQ(file.size(), 44u);
        EXPECT_EQ(u16le_at(file, 22), c.channels);
        EXPECT_EQ(u32le_at(file, 24), static_cast<uint32_t>(c.rate));
        EXPECT_EQ(u32le_at(file, 28), c.byte_rate);
        EXPECT_EQ(u16le_at(file, 32), c.block_align);
        EXPECT_EQ(u16le_at(file, 34), c.bits);
        // Read after close, so this also shows that close leaves the adjusted encoding in place.
        EXPECT_EQ(wav_output_mode.encoding, c.encoding_after_open);
    }
}

TEST_F(FileOutput, WavOfTenFramesCountsFortyDataBytes) {
    const std::vector<uint8_t> file = write_silence(wav_output_mode, FLAG_SIGNED | FLAG_16BIT, 10, dir.file("t.wav"));
    // 10 frames * 2 channels * 2 bytes = 40 data bytes, so the file has 44 + 40 = 84 and the RIFF
    // size, which leaves out its own first 8 bytes, is 76.
    ASSERT_EQ(file.size(), 84u);
    EXPECT_EQ(u32le_at(file, 4), 76u);
    EXPECT_EQ(u32le_at(file, 40), 40u);
    // The count survives close, while the handle goes back to -1.
    EXPECT_EQ(wav_data_bytes, 40u);
    EXPECT_EQ(wav_output_mode.handle, -1);
    EXPECT_FALSE(output_failed());
}

TEST_F(FileOutput, WavSizesAddUpOverSeveralBuffers) {
    file_name = dir.file("m.wav");
    wav_output_mode.file_name = file_name.c_str();
    wav_output_mode.encoding = FLAG_MONO | FLAG_16BIT | FLAG_SIGNED;
    ASSERT_EQ(wav_output_mode.open(), 0);
    // Mono takes one value per frame, so 100 values serve both the call with 100 frames and the
    // one with 7. At 2 bytes each they add up to 200 + 14 = 214.
    std::vector<int32_t> buffer(100, 0);
    wav_output_mode.output(buffer.data(), 100);
    wav_output_mode.output(buffer.data(), 7);
    wav_output_mode.close();
    const std::vector<uint8_t> file = read_file_bytes(file_name);
    ASSERT_EQ(file.size(), 44u + 214u);
    EXPECT_EQ(u32le_at(file, 4), 214u + 36u);
    EXPECT_EQ(u32le_at(file, 40), 214u);
}

// In the test of the size functions data_bytes is the whole count. In the test that closes a file
// it is the count before a last buffer of 40 bytes, and the two sizes are those expected after it.
struct SizeCase {
    uint64_t data_bytes;
    uint32_t riff_size;
    uint32_t data_size;
};

// 13.5 hours of 44.1 kHz stereo 16-bit: 8.5 GB, which modulo 2^32 would read as
// about 4 GB less.
constexpr uint64_t LONG_SONG_BYTES = 44100ull * 4 * 3600 * 27 / 2;

TEST_F(FileOutput, WavSizeFieldsStopAtTheLargestValueInsteadOfWrapping) {
    // The RIFF size is the data size plus 36, so it reaches its limit 36 bytes before the data
    // size does: in the rows between, one field is capped and the other still exact. The
    // UINT64_MAX row catches an addition made before the limit is applied, since adding 36 would
    // wrap to 35.
    const SizeCase cases[] = {
        {0, 36, 0},
        {40, 76, 40},
        {0xFFFFFFFFull - 37, 0xFFFFFFFEu, 0xFFFFFFDAu},
        {0xFFFFFFFFull - 36, 0xFFFFFFFFu, 0xFFFFFFDBu},  // the RIFF size just fits
        {0xFFFFFFFFull - 35, 0xFFFFFFFFu, 0xFFFFFFDCu},  // the RIFF size would need 33 bits
        {0xFFFFFFFEull, 0xFFFFFFFFu, 0xFFFFFFFEu},
        {0xFFFFFFFFull, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {0x100000000ull, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {LONG_SONG_BYTES, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {UINT64_MAX, 0xFFFFFFFFu, 0xFFFFFFFFu},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.data_bytes);
        EXPECT_EQ(wav_riff_size(c.data_bytes), c.riff_size);
        EXPECT_EQ(wav_data_size(c.data_bytes), c.data_size);
    }
}

// The count of a long song is set up directly after open: the last buffer's bytes
// must add up in 64 bits, and close must write the limited fields.
TEST_F(FileOutput, WavCloseLimitsSizesOfOutputsPastFourGigabytes) {
    // Ten stereo 16-bit frames add 40 bytes to each count. The first row then lands on 0xFFFFFFDB,
    // whose RIFF size is exactly 0xFFFFFFFF. The second passes 2^32 and would read as 24 if it
    // wrapped.
    const SizeCase cases[] = {
        {0xFFFFFFFFull - 36 - 40, 0xFFFFFFFFu, 0xFFFFFFDBu},
        {0xFFFFFFF0ull, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {0x100000000ull - 40, 0xFFFFFFFFu, 0xFFFFFFFFu},  // wrapping would give 36 and 0
        {LONG_SONG_BYTES, 0xFFFFFFFFu, 0xFFFFFFFFu},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.data_bytes);
        file_name = dir.file("long.wav");
        wav_output_mode.file_name = file_name.c_str();
        wav_output_mode.encoding = FLAG_SIGNED | FLAG_16BIT;
        ASSERT_EQ(wav_output_mode.open(), 0);
        // This has to follow open, which starts the count afresh for each file.
        wav_data_bytes = c.data_bytes;
        std::vector<int32_t> buffer(2 * 10, 0);
        wav_output_mode.output(buffer.data(), 10);
        wav_output_mode.close();
        EXPECT_EQ(wav_data_bytes, c.data_bytes + 40);
        const std::vector<uint8_t> file = read_file_bytes(file_name);
        // Only the count is large: the file itself holds the header and the 40 bytes of the one
        // buffer.
        ASSERT_EQ(file.size(), 84u);
        EXPECT_EQ(u32le_at(file, 4), c.riff_size);
        EXPECT_EQ(u32le_at(file, 40), c.data_size);
    }
}

TEST_F(FileOutput, WavEightBitDataIsUnsignedEvenWhenUlawAsked) {
    const std::vector<uint8_t> file = write_silence(wav_output_mode, FLAG_MONO | FLAG_ULAW, 6, dir.file("u.wav"));
    ASSERT_EQ(file.size(), 50u);
    EXPECT_EQ(wav_output_mode.encoding & FLAG_ULAW, 0);
    // Silence in 8-bit unsigned is 0x80 (in u-law it would be 0xFF).
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + 44, file.end()), std::vector<uint8_t>(6, 0x80));
}

TEST_F(FileOutput, WavDataIsSixteenBitSignedLittleEndian) {
    file_name = dir.file("d.wav");
    wav_output_mode.file_name = file_name.c_str();
    wav_output_mode.encoding = FLAG_16BIT | FLAG_SWAPPED;
    ASSERT_EQ(wav_output_mode.open(), 0);
    // From the zero reverb state the first frame passes unchanged.
    int32_t buffer[2] = {0x1234 << 13, -(2 << 13)};
    wav_output_mode.output(buffer, 1);
    wav_output_mode.close();
    const std::vector<uint8_t> file = read_file_bytes(file_name);
    ASSERT_EQ(file.size(), 48u);
    // The mode drops the low 13 bits of each value: 0x1234 << 13 becomes 0x1234, stored as 34 12,
    // and -(2 << 13) becomes -2 = 0xFFFE, stored as FE FF. The swapped order asked for has no
    // effect on a WAV file.
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + 44, file.end()), (std::vector<uint8_t>{0x34, 0x12, 0xFE, 0xFF}));
}

TEST_F(FileOutput, ReopeningRewritesTheFileFromItsStart) {
    write_silence(wav_output_mode, FLAG_SIGNED | FLAG_16BIT, 50, dir.file("r.wav"));
    const std::vector<uint8_t> file = write_silence(wav_output_mode, FLAG_SIGNED | FLAG_16BIT, 1, dir.file("r.wav"));
    // The first file had 44 + 200 bytes. A size of 48 shows that nothing of its tail is left and
    // that the data count began again at zero.
    ASSERT_EQ(file.size(), 48u);
    EXPECT_EQ(u32le_at(file, 40), 4u);
}

TEST_F(FileOutput, RawUlawForcesEightBit) {
    const std::vector<uint8_t> file =
        write_silence(raw_output_mode, FLAG_ULAW | FLAG_16BIT | FLAG_SIGNED | FLAG_SWAPPED, 10, dir.file("u.raw"));
    // The 16-bit and swapped flags go, but the signed flag stays as it was given. Ten stereo
    // frames at one byte per sample then make 20 bytes.
    EXPECT_EQ(raw_output_mode.encoding, FLAG_ULAW | FLAG_SIGNED);
    ASSERT_EQ(file.size(), 20u);
    EXPECT_EQ(file, std::vector<uint8_t>(20, 0xFF));  // u-law silence
}

struct RawCase {
    int32_t encoding;
    int32_t encoding_after_open;
    std::vector<uint8_t> bytes;  // of the frame {0x1234 << 13, -(1 << 21)}
};

TEST_F(FileOutput, RawWritesEveryEncoding) {
    // The two values stand for 0x1234 and -256 = 0xFF00 in 16 bits. Unsigned forms flip the top
    // bit, giving 0x9234 and 0x7F00, and swapped forms put the high byte first. Eight-bit forms
    // keep only the high byte, so swapping means nothing there and open clears that flag.
    const RawCase cases[] = {
        {FLAG_16BIT | FLAG_SIGNED, FLAG_16BIT | FLAG_SIGNED, {0x34, 0x12, 0x00, 0xFF}},
        {FLAG_16BIT, FLAG_16BIT, {0x34, 0x92, 0x00, 0x7F}},
        {FLAG_16BIT | FLAG_SIGNED | FLAG_SWAPPED, FLAG_16BIT | FLAG_SIGNED | FLAG_SWAPPED, {0x12, 0x34, 0xFF, 0x00}},
        {FLAG_16BIT | FLAG_SWAPPED, FLAG_16BIT | FLAG_SWAPPED, {0x92, 0x34, 0x7F, 0x00}},
        {FLAG_SIGNED | FLAG_SWAPPED, FLAG_SIGNED, {0x12, 0xFF}},
        {0, 0, {0x92, 0x7F}},
    };
    for (const RawCase& c : cases) {
        SCOPED_TRACE(c.encoding);
        // The frame of the case before has left its trace in the reverb, which would otherwise be
        // mixed into this one and change its bytes.
        reset_reverb();
        file_name = dir.file("e.raw");
        raw_output_mode.file_name = file_name.c_str();
        raw_output_mode.encoding = c.encoding;
        ASSERT_EQ(raw_output_mode.open(), 0);
        EXPECT_EQ(raw_output_mode.encoding, c.encoding_after_open);
        int32_t buffer[2] = {0x1234 << 13, -(1 << 21)};
        raw_output_mode.output(buffer, 1);
        raw_output_mode.close();
        EXPECT_EQ(read_file_bytes(file_name), c.bytes);
    }
}

// The names in `directory`, in order.
std::vector<std::string> names_in(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    // A directory iterator gives no fixed order, so the names are sorted to be comparable. Names
    // with a leading dot are listed too, which lets the tests see leftover temporary files.
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(FileOutput, AFileTakesItsNameOnlyWhenClosedComplete) {
    struct Case {
        const char* name;
        int32_t frames;
        // Runs after the last buffer and before close, the point at which the fate of the finished
        // data can still be changed.
        std::function<void(const std::string& directory)> before_close;
        std::vector<std::string> names;  // in the directory afterwards
        std::string old_content;         // of out.raw afterwards; empty: the new data
    };
    // The old file is replaced only in the first case. Discarding drops the new data, and keeping
    // it under another name puts it beside the old file.
    const Case cases[] = {
        {"complete", 3, [](const std::string&) {}, {"out.raw"}, ""},
        {"discarded (its song failed)", 3, [](const std::string&) { discard_output(); }, {"out.raw"}, "old"},
        {"kept under another name", 3, [](const std::string& d) { keep_output_as(d + "/out.part.raw"); },
         {"out.part.raw", "out.raw"}, "old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty directory, so a file left by the one before cannot appear
        // in the list of names.
        std::filesystem::remove_all(dir.file("d"));
        std::filesystem::create_directories(dir.file("d"));
        dir.write("d/out.raw", std::string("old"));
        open_raw(dir.file("d/out.raw"));
        std::vector<int32_t> buffer(2 * static_cast<size_t>(c.frames), 0);
        raw_output_mode.output(buffer.data(), c.frames);
        // Nothing shows under the final name while it is written.
        EXPECT_EQ(read_file_bytes(file_name), std::vector<uint8_t>({'o', 'l', 'd'}));
        EXPECT_TRUE(output_is_own_file());
        c.before_close(dir.file("d"));
        raw_output_mode.close();
        // The exact list also shows that no temporary file remains, whichever way the output
        // ended.
        EXPECT_EQ(names_in(dir.file("d")), c.names);
        const std::vector<uint8_t> now = read_file_bytes(file_name);
        if (c.old_content.empty()) {
            EXPECT_EQ(now.size(), 4u * static_cast<size_t>(c.frames));
        } else {
            EXPECT_EQ(std::string(now.begin(), now.end()), c.old_content);
        }
    }
}

TEST_F(FileOutput, TemporaryAndUnfinishedNamesComeFromTheFinalName) {
    const std::string d = dir.file("d");
    std::filesystem::create_directories(d);
    // Compared as paths: Windows joins with either separator.
    using std::filesystem::path;
    // The temporary name stays in the directory of the output and is built from a dot, the file
    // name, the number and .tmp. An optional third argument adds one more suffix, here .2, so
    // attempts with the same number do not collide.
    EXPECT_EQ(path(temporary_output_name(d + "/x.wav", 77)), path(d + "/.x.wav.77.tmp"));
    EXPECT_EQ(path(temporary_output_name(d + "/x.wav", 77, 2)), path(d + "/.x.wav.77.tmp.2"));
    // The same for any extension: the unfinished name is never an output's.
    for (const char* name : {"x.wav", "x.raw", "x.flac", "x.part.wav"})
        EXPECT_EQ(unfinished_output_name(d + "/" + name), d + "/" + name + ".part") << name;
#ifndef _WIN32
    // Through a link, live or dangling, the names are those of the target.
    std::filesystem::create_directories(dir.file("elsewhere"));
    dir.write("elsewhere/live.wav", std::string("old"));
    ASSERT_EQ(symlink(dir.file("elsewhere/live.wav").c_str(), dir.file("d/live.wav").c_str()), 0);
    ASSERT_EQ(symlink("../elsewhere/gone.wav", dir.file("d/gone.wav").c_str()), 0);
    // A live link is resolved to the full path of its target, so the expected name is built from
    // the canonical form.
    const std::string live = std::filesystem::canonical(dir.file("elsewhere/live.wav")).string();
    EXPECT_EQ(unfinished_output_name(d + "/live.wav"), live + ".part");
    EXPECT_EQ(temporary_output_name(d + "/live.wav", 5),
              std::filesystem::path(live).parent_path().string() + "/.live.wav.5.tmp");
    // A dangling link has no canonical path. Its relative text is joined to the directory of the
    // link instead, and the .. stays in the result.
    EXPECT_EQ(unfinished_output_name(d + "/gone.wav"), d + "/../elsewhere/gone.wav.part");
#endif
}

TEST_F(FileOutput, RemovingAWorkersTemporaryFilesTakesEveryAttemptAndNothingElse) {
    const std::string d = dir.file("d");
    std::filesystem::create_directories(d);
    for (const char* name : {".x.wav.77.tmp", ".x.wav.77.tmp.3", ".x.wav.78.tmp", "x.wav", ".y.wav.77.tmp"})
        dir.write(std::string("d/") + name, std::string("bytes"));
    // Both the plain name and the one with the suffix .3 must go. The file numbered 78, the one
    // for y.wav and the output itself must stay.
    remove_temporary_outputs(d + "/x.wav", 77);
    EXPECT_EQ(names_in(d), (std::vector<std::string>{".x.wav.78.tmp", ".y.wav.77.tmp", "x.wav"}));
}

// A second stop ends the program at once: the temporary file goes while it is
// still open (on Windows only a file opened for shared deletion can), and the
// file from before stays.
TEST_F(FileOutput, TheOpenTemporaryFileCanBeRemovedAtOnce) {
    std::filesystem::create_directories(dir.file("d"));
    dir.write("d/out.raw", std::string("old"));
    open_raw(dir.file("d/out.raw"));
    std::vector<int32_t> buffer(8, 0);
    raw_output_mode.output(buffer.data(), 4);
    // The old file and the temporary one: this makes sure there is something to remove before the
    // next step.
    ASSERT_EQ(names_in(dir.file("d")).size(), 2u);
    remove_output_at_once();
    // Closing after the removal must neither bring the data back nor touch the old file.
    raw_output_mode.close();
    EXPECT_EQ(names_in(dir.file("d")), std::vector<std::string>{"out.raw"});
    EXPECT_EQ(read_file_bytes(file_name), std::vector<uint8_t>({'o', 'l', 'd'}));
}

TEST_F(FileOutput, FileIdentityTellsTheSameFileUnderEveryName) {
    dir.write("a.mid", std::string("a"));
    dir.write("b.mid", std::string("b"));
    const std::string a = file_identity(dir.file("a.mid"));
    ASSERT_FALSE(a.empty());
    EXPECT_NE(file_identity(dir.file("b.mid")), a);
    EXPECT_EQ(file_identity(dir.file("missing.mid")), "");
    // The second name passes through sub, which has to exist for the system to resolve it. It is
    // created just below, before any of these names is looked up.
    std::vector<std::string> same_names = {dir.path() + "/./a.mid", dir.path() + "/sub/../a.mid"};
    std::filesystem::create_directories(dir.file("sub"));
#ifdef _WIN32
    // On Windows, letter case and the kind of separator do not make another file.
    std::string upper = dir.file("A.MID");
    for (char& c : upper) if (c == '/') c = '\\';
    same_names.push_back(upper);
#else
    // A symbolic link leads to the file, and a hard link is a second directory entry for it. Both
    // must give the same identity as the first name.
    ASSERT_EQ(symlink(dir.file("a.mid").c_str(), dir.file("link.mid").c_str()), 0);
    ASSERT_EQ(link(dir.file("a.mid").c_str(), dir.file("hard.mid").c_str()), 0);
    same_names.push_back(dir.file("link.mid"));
    same_names.push_back(dir.file("hard.mid"));
#endif
    for (const std::string& name : same_names) EXPECT_EQ(file_identity(name), a) << name;
}

#ifndef _WIN32
TEST_F(FileOutput, ALinkIsWrittenThroughAndStaysALink) {
    dir.write("target.raw", std::string("old"));
    ASSERT_EQ(symlink(dir.file("target.raw").c_str(), dir.file("link.raw").c_str()), 0);
    // Moving a finished file onto the link's own name would replace the link. The data must
    // therefore end up at the target, here 2 frames * 4 bytes = 8.
    const std::vector<uint8_t> file = write_silence(raw_output_mode, FLAG_SIGNED | FLAG_16BIT, 2, dir.file("link.raw"));
    EXPECT_EQ(file.size(), 8u);
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link.raw")));
    EXPECT_EQ(read_file_bytes(dir.file("target.raw")).size(), 8u);
}
#endif

TEST_F(FileOutput, OpenInMissingDirectoryFailsAndCreatesNothing) {
    for (OutputMode* mode : {&wav_output_mode, &raw_output_mode}) {
        // Cleared for each mode, so that the count of one message below belongs to this open
        // alone.
        scope.recorder.messages.clear();
        file_name = dir.file("missing") + "/out.bin";
        mode->file_name = file_name.c_str();
        EXPECT_EQ(mode->open(), -1);
        EXPECT_EQ(mode->handle, -1);
        ASSERT_EQ(scope.recorder.messages.size(), 1u);
        EXPECT_EQ(scope.recorder.messages[0].kind, MSG_ERROR);
        EXPECT_EQ(scope.recorder.messages[0].text, file_name + ": " + std::strerror(ENOENT));
        EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
    }
}

#ifndef _WIN32

TEST_F(FileOutput, CreatedFilesAreReadableByAllWritableByOwner) {
    // The mask is cleared so that the permission bits appear just as the program asks for them. It
    // belongs to the whole process, so it is put back before any assertion can leave the test.
    const mode_t saved_mask = umask(0);
    write_silence(raw_output_mode, FLAG_16BIT | FLAG_SIGNED, 1, dir.file("p.raw"));
    write_silence(wav_output_mode, FLAG_16BIT | FLAG_SIGNED, 1, dir.file("p.wav"));
    umask(saved_mask);
    for (const char* name : {"p.raw", "p.wav"}) {
        struct stat info {};
        ASSERT_EQ(stat(dir.file(name).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0644u) << name;
    }
}

// Points the process's standard output somewhere else while alive.
class StandardOutputRedirect {
public:
    explicit StandardOutputRedirect(int target) {
        // Text already buffered belongs to the old target, so it has to leave before the
        // descriptor changes. The destructor flushes for the same reason in the other direction.
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        dup2(target, STDOUT_FILENO);
        // With the default action a write to a closed pipe ends the process, so the output code
        // itself must prevent that for the test to survive.
        saved_pipe_handler_ = std::signal(SIGPIPE, SIG_DFL);
    }
    ~StandardOutputRedirect() {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        std::signal(SIGPIPE, saved_pipe_handler_);
    }
    // A copy would restore and close the same saved descriptor a second time.
    StandardOutputRedirect(const StandardOutputRedirect&) = delete;
    StandardOutputRedirect& operator=(const StandardOutputRedirect&) = delete;

private:
    int saved_;
    void (*saved_pipe_handler_)(int);
};

TEST_F(FileOutput, DashWritesToStandardOutputAndLeavesItOpen) {
    const std::string target = dir.file("stdout.bin");
    const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    {
        // The inner block ends the redirect before the results are checked, so that test messages
        // do not land in the file being examined.
        StandardOutputRedirect redirect(fd);
        wav_output_mode.file_name = "-";
        ASSERT_EQ(wav_output_mode.open(), 0);
        EXPECT_EQ(wav_output_mode.handle, STANDARD_OUTPUT_HANDLE);
        std::vector<int32_t> buffer(2 * 10, 0);
        wav_output_mode.output(buffer.data(), 10);
        wav_output_mode.close();

        raw_output_mode.file_name = "-";
        raw_output_mode.encoding = FLAG_MONO | FLAG_SIGNED;
        ASSERT_EQ(raw_output_mode.open(), 0);
        raw_output_mode.output(buffer.data(), 3);
        raw_output_mode.close();

        EXPECT_NE(fcntl(STDOUT_FILENO, F_GETFD), -1);  // still open
        // Written straight to the descriptor, past both modes. Its place as the last byte shows
        // that they had delivered everything and left the position at the end.
        EXPECT_EQ(write(STDOUT_FILENO, "!", 1), 1);
    }
    close(fd);
    const std::vector<uint8_t> file = read_file_bytes(target);
    ASSERT_EQ(file.size(), 44u + 40u + 3u + 1u);
    // The target here is an ordinary file that could be rewound, yet the sizes stay at the unknown
    // value: for standard output the header is not revisited, and the raw data simply follows the
    // WAV data.
    EXPECT_EQ(u32le_at(file, 4), 0xFFFFFFFFu);  // sizes unknown on a stream
    EXPECT_EQ(u32le_at(file, 40), 0xFFFFFFFFu);
    EXPECT_EQ(file.back(), '!');
    EXPECT_FALSE(std::filesystem::exists("-"));
    EXPECT_TRUE(scope.recorder.messages.empty());
}

TEST_F(FileOutput, ClosedPipeIsReportedNotFatal) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // With no reading end left, writes to the pipe fail with EPIPE.
    close(ends[0]);
    {
        StandardOutputRedirect redirect(ends[1]);
        raw_output_mode.file_name = "-";
        ASSERT_EQ(raw_output_mode.open(), 0);
        std::vector<int32_t> buffer(2 * 64, 0);
        raw_output_mode.output(buffer.data(), 64);
        // A second buffer after the failure must not add a second message.
        raw_output_mode.output(buffer.data(), 64);
        raw_output_mode.close();
    }
    close(ends[1]);
    EXPECT_TRUE(output_failed());
    EXPECT_EQ(scope.recorder.count_messages(std::string("-: ") + std::strerror(EPIPE)), 1);
}

TEST_F(FileOutput, FullDiskIsReportedOncePerFileAndStaysVisible) {
    // This device can be opened like a file, but writes to it fail with ENOSPC. Systems without it
    // skip the test.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
    const std::string expected = std::string("/dev/full: ") + std::strerror(ENOSPC);
    for (OutputMode* mode : {&raw_output_mode, &wav_output_mode}) {
        scope.recorder.messages.clear();
        mode->file_name = "/dev/full";
        ASSERT_EQ(mode->open(), 0);
        std::vector<int32_t> buffer(2 * 32, 0);
        mode->output(buffer.data(), 32);
        mode->output(buffer.data(), 32);
        mode->close();
        EXPECT_TRUE(output_failed());
        // Two buffers and a close lead to a single message, and the failure can still be queried
        // after close.
        ASSERT_EQ(scope.recorder.messages.size(), 1u);
        EXPECT_EQ(scope.recorder.messages[0].kind, MSG_ERROR);
        EXPECT_EQ(scope.recorder.messages[0].text, expected);
    }
    // A new file starts with a clean record.
    const std::vector<uint8_t> file = write_silence(raw_output_mode, FLAG_SIGNED, 2, dir.file("ok.raw"));
    EXPECT_EQ(file.size(), 4u);
    EXPECT_FALSE(output_failed());
}

TEST_F(FileOutput, UnseekableFileKeepsUnknownSizesWithoutError) {
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // The reader comes first, because opening a FIFO for writing alone waits until one exists.
    // Opening it without blocking returns at once, and the few bytes written fit in the pipe, so
    // nobody has to read in the meantime.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    wav_output_mode.file_name = fifo.c_str();
    ASSERT_EQ(wav_output_mode.open(), 0);
    std::vector<int32_t> buffer(2 * 4, 0);
    wav_output_mode.output(buffer.data(), 4);
    wav_output_mode.close();
    // Larger than the 60 bytes expected, so any surplus would show in the count.
    std::vector<uint8_t> got(200);
    const ssize_t n = read(reader, got.data(), got.size());
    close(reader);
    ASSERT_EQ(n, 44 + 16);
    got.resize(static_cast<size_t>(n));
    EXPECT_EQ(u32le_at(got, 4), 0xFFFFFFFFu);
    EXPECT_EQ(u32le_at(got, 40), 0xFFFFFFFFu);
    EXPECT_FALSE(output_failed());
    EXPECT_TRUE(scope.recorder.messages.empty());
}

#endif

}  // namespace
