// The compressed-sample decoder: its 16-bit rounding, the points of the
// committed bank's streams (in any order, with setups kept from stream to
// stream or not), and the damaged streams the fuzz targets found
// (fuzz/corpus/soundfont), which decode inside defined behaviour (the sanitize
// stage runs them under the sanitizers) and alike on several threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "input/vorbis_decoder.h"
#include "support/recorder.h"
#include "support/sha256.h"

namespace {

struct PointCase {
    float value;
    int16_t point;
};

constexpr float POINT = 1.0f / 32768.0f;
const float INF = std::numeric_limits<float>::infinity();

const PointCase POINT_CASES[] = {
    {0.0f, 0},
    {-0.0f, 0},
    {0.5f, 16384},
    {-0.5f, -16384},
    {0.5f * POINT, 0},          // a tie goes to the even point
    {1.5f * POINT, 2},
    {-0.5f * POINT, 0},
    {-1.5f * POINT, -2},
    {2.5f * POINT, 2},
    {0.500001f * POINT, 1},     // past the tie
    {1e-30f, 0},
    {std::numeric_limits<float>::denorm_min(), 0},
    {32766.5f * POINT, 32766},
    {32767.0f * POINT, 32767},
    {32767.5f * POINT, 32767},  // rounds to 32768: clamped
    {1.0f, 32767},
    {-1.0f, -32768},
    {-32768.5f * POINT, -32768},
    {1.5f, 32767},
    {-1.5f, -32768},
    {127.99f, 32767},
    {-128.0f, -32768},
    {128.0f, 32767},
    {-129.0f, -32768},
    {-384.0f, -32768},          // the decoder's own form overflows from here on
    {-1e9f, -32768},
    {1e9f, 32767},
    {-std::numeric_limits<float>::max(), -32768},
    {std::numeric_limits<float>::max(), 32767},
    {-INF, -32768},
    {INF, 32767},
    {std::numeric_limits<float>::quiet_NaN(), 0},
    {-std::numeric_limits<float>::quiet_NaN(), 0},
};

class VorbisPoint : public ::testing::TestWithParam<PointCase> {};

TEST_P(VorbisPoint, RoundsToTheNearestPointATieToTheEvenOneAndClamps) {
    EXPECT_EQ(vorbis_point(GetParam().value), GetParam().point) << GetParam().value;
}

INSTANTIATE_TEST_SUITE_P(Values, VorbisPoint, ::testing::ValuesIn(POINT_CASES));

// Around every point of the range: the tie below it, and the floats just past it.
TEST(VorbisPointSweep, EveryPointOwnsTheValuesNearestToIt) {
    for (int32_t k = -32767; k <= 32766; ++k) {
        const float exact = static_cast<float>(k) * POINT;
        const float tie_below = (static_cast<float>(k) - 0.5f) * POINT;
        const int32_t even_of_tie = (k % 2 == 0) ? k : k - 1;
        ASSERT_EQ(vorbis_point(exact), k);
        ASSERT_EQ(vorbis_point(tie_below), even_of_tie) << k;
        ASSERT_EQ(vorbis_point(std::nextafter(tie_below, 2.0f)), k) << k;
        ASSERT_EQ(vorbis_point(std::nextafter(tie_below, -2.0f)), k - 1) << k;
    }
}

// The values of the cases and of the sweep around every 97th point, in every
// lane of the vector form and in its ragged end: vorbis_points gives what
// vorbis_point gives for each.
TEST(VorbisPoints, GiveThePointOfEachValue) {
    std::vector<float> values;
    for (const PointCase& c : POINT_CASES) values.push_back(c.value);
    for (int32_t k = -32767; k <= 32766; k += 97) {
        const float tie_below = (static_cast<float>(k) - 0.5f) * POINT;
        for (float v : {static_cast<float>(k) * POINT, tie_below, std::nextafter(tie_below, 2.0f),
                        std::nextafter(tie_below, -2.0f)})
            values.push_back(v);
    }
    for (size_t shift = 0; shift < 9; ++shift) {
        const std::vector<float> shifted(values.begin() + static_cast<std::ptrdiff_t>(shift), values.end());
        std::vector<int16_t> points(shifted.size(), 12345);
        vorbis_points(shifted.data(), shifted.size(), points.data());
        for (size_t i = 0; i < shifted.size(); ++i)
            ASSERT_EQ(points[i], vorbis_point(shifted[i])) << shifted[i] << " at " << i << ", shifted by " << shift;
    }
}

// The container's page checksum (CRC-32, polynomial 0x04C11DB7, not reflected),
// so that a damaged stream found with checksums skipped reaches the decoder here
// too.
uint32_t page_checksum(const uint8_t* page, size_t size) {
    uint32_t crc = 0;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t byte = (i >= 22 && i < 26) ? 0 : page[i];
        crc ^= uint32_t{byte} << 24;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// Gives every whole page in the bytes its right checksum; returns where the
// streams start (pages that begin one).
std::vector<size_t> repair_pages(std::vector<uint8_t>& bytes) {
    std::vector<size_t> starts;
    for (size_t at = 0; at + 27 <= bytes.size(); ++at) {
        if (std::memcmp(&bytes[at], "OggS", 4) != 0 || bytes[at + 4] != 0) continue;
        const size_t segments = bytes[at + 26];
        if (at + 27 + segments > bytes.size()) continue;
        size_t size = 27 + segments;
        for (size_t s = 0; s < segments; ++s) size += bytes[at + 27 + s];
        if (at + size > bytes.size()) continue;
        const uint32_t crc = page_checksum(&bytes[at], size);
        for (size_t i = 0; i < 4; ++i) bytes[at + 22 + i] = static_cast<uint8_t>(crc >> (8 * i));
        if (bytes[at + 5] & 0x02) starts.push_back(at);
    }
    return starts;
}

constexpr int32_t MOST_POINTS = 1 << 20;
constexpr int32_t THREADS = 4;

// Files of the fuzz corpus, from its folder.
const char* const DAMAGED_INPUTS[] = {
    "soundfont/codebook_power_overflow.sf3",
    "soundfont/comment_length_wraps.sf3",
    "soundfont/comment_list_unallocated.sf3",
    "soundfont/damaged_codebook_leak.sf3",
    "soundfont/float_conversion_overflow_1.sf3",
    "soundfont/float_conversion_overflow_2.sf3",
    "soundfont/float_conversion_overflow_3.sf3",
    "soundfont/float_conversion_overflow_4.sf3",
    "soundfont/float_conversion_overflow_5.sf3",
    "soundfont/float_conversion_overflow_6.sf3",
    "soundfont/float_conversion_overflow_7.sf3",
    "soundfont/float_conversion_overflow_8.sf3",
    "soundfont/float_conversion_overflow_9.sf3",
    "compressed_sample/code_length_31_in_small_book.sample",
};

std::vector<uint8_t> corpus_file(const std::string& name) {
    return read_file_bytes(std::string(SONIVERA_FUZZ_CORPUS "/") + name);
}

class DamagedStreams : public ::testing::TestWithParam<const char*> {};

// Each stream decodes (or is refused) the same way alone and on several
// threads at once: what the decoder keeps between calls (setups) changes no
// points.
TEST_P(DamagedStreams, DecodeAloneAndOnSeveralThreadsAlike) {
    std::vector<uint8_t> bytes = corpus_file(GetParam());
    ASSERT_FALSE(bytes.empty()) << GetParam();
    const std::vector<size_t> starts = repair_pages(bytes);
    ASSERT_FALSE(starts.empty()) << GetParam();
    for (size_t start : starts) {
        const uint8_t* stream = bytes.data() + start;
        const size_t size = bytes.size() - start;
        std::vector<int16_t> alone;
        const bool decoded = decode_vorbis_stream(stream, size, MOST_POINTS, &alone);
        EXPECT_EQ(decoded, !alone.empty());
        std::array<std::vector<int16_t>, THREADS> points;
        std::array<bool, THREADS> results{};
        std::vector<std::thread> threads;
        for (size_t t = 0; t < THREADS; ++t)
            threads.emplace_back([&, t] { results[t] = decode_vorbis_stream(stream, size, MOST_POINTS, &points[t]); });
        for (std::thread& thread : threads) thread.join();
        for (size_t t = 0; t < THREADS; ++t) {
            EXPECT_EQ(results[t], decoded) << GetParam() << " at " << start;
            EXPECT_EQ(points[t], alone) << GetParam() << " at " << start;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Corpus, DamagedStreams, ::testing::ValuesIn(DAMAGED_INPUTS));

// The committed bank's streams (tests/data/compressed.sf3, written by
// tools/make_compressed_banks.cpp): where each starts in the file, and the
// SHA-256 of its points as 16-bit little-endian values, as the decoder gave
// them when it built every stream's setup anew. The first three streams share
// their headers, the fourth has others.
struct StreamDigest {
    size_t start;
    size_t points;
    const char* sha256;
};

const StreamDigest COMMITTED_BANK_STREAMS[] = {
    {92, 11025, "c30331a93451ffaceb1b6ea95b06a401781a0a0bf8844d4159be7a0a77675269"},
    {4173, 11025, "75bca001e15c4d00dd03d833c934b120a0194ee3c04f69bd12afa663d6e543e4"},
    {8207, 8820, "d9117dbbcd012cd8c0f0d5eaee962f86eba8dd38b2e1421039ddc7d6a4996e37"},
    {12291, 4410, "9cc9b02842ee177467b7b96f0fdb135f524afadbe12e1f2e28024d77077848de"},
};

std::vector<uint8_t> committed_bank() { return read_file_bytes(SONIVERA_TEST_DATA "/compressed.sf3"); }

std::string points_digest(const std::vector<int16_t>& points) {
    std::vector<uint8_t> bytes;
    for (int16_t point : points) {
        const auto value = static_cast<uint16_t>(point);
        bytes.push_back(static_cast<uint8_t>(value));
        bytes.push_back(static_cast<uint8_t>(value >> 8));
    }
    return sha256_hex(bytes);
}

// Decoded into `points`, whatever they held before.
void expect_recorded_points(const std::vector<uint8_t>& bank, const StreamDigest& stream, std::vector<int16_t>& points) {
    ASSERT_LT(stream.start, bank.size());
    ASSERT_TRUE(decode_vorbis_stream(bank.data() + stream.start, bank.size() - stream.start, MOST_POINTS, &points))
        << "stream at " << stream.start;
    EXPECT_EQ(points.size(), stream.points) << "stream at " << stream.start;
    EXPECT_EQ(points_digest(points), stream.sha256) << "stream at " << stream.start;
}

void expect_recorded_points(const std::vector<uint8_t>& bank, const StreamDigest& stream) {
    std::vector<int16_t> points;
    expect_recorded_points(bank, stream, points);
}

TEST(CommittedBankStreams, AreWhereRecorded) {
    std::vector<uint8_t> bank = committed_bank();
    const std::vector<size_t> starts = repair_pages(bank);
    ASSERT_EQ(starts.size(), std::size(COMMITTED_BANK_STREAMS));
    for (size_t s = 0; s < starts.size(); ++s) EXPECT_EQ(starts[s], COMMITTED_BANK_STREAMS[s].start);
}

// In the file's order a stream takes the setup kept from the one before it
// with the same headers; backwards, from one after it; on a thread of its own,
// the setup built from itself.
TEST(CommittedBankStreams, DecodeToTheRecordedPointsInEveryOrderAndAlone) {
    const std::vector<uint8_t> bank = committed_bank();
    std::vector<StreamDigest> streams(std::begin(COMMITTED_BANK_STREAMS), std::end(COMMITTED_BANK_STREAMS));
    for (const StreamDigest& stream : streams) expect_recorded_points(bank, stream);
    std::reverse(streams.begin(), streams.end());
    for (const StreamDigest& stream : streams) expect_recorded_points(bank, stream);
    for (const StreamDigest& stream : streams) std::thread([&] { expect_recorded_points(bank, stream); }).join();
}

// A decoding thread decodes each stream in the room the one before it left:
// a stream after a longer one, or after one cut short, gives its own points
// and no more.
TEST(CommittedBankStreams, DecodeToTheRecordedPointsInTheRoomOfTheStreamBefore) {
    const std::vector<uint8_t> bank = committed_bank();
    std::vector<int16_t> room;
    std::vector<StreamDigest> streams(std::begin(COMMITTED_BANK_STREAMS), std::end(COMMITTED_BANK_STREAMS));
    std::sort(streams.begin(), streams.end(), [](const StreamDigest& a, const StreamDigest& b) { return a.points > b.points; });
    for (const StreamDigest& stream : streams) expect_recorded_points(bank, stream, room);
    const StreamDigest& last = COMMITTED_BANK_STREAMS[std::size(COMMITTED_BANK_STREAMS) - 1];
    const std::vector<uint8_t> cut(bank.begin(), bank.begin() + static_cast<std::ptrdiff_t>(last.start + 200));
    EXPECT_FALSE(decode_vorbis_stream(cut.data() + last.start, cut.size() - last.start, MOST_POINTS, &room));
    EXPECT_TRUE(room.empty());
    expect_recorded_points(bank, streams.front(), room);
}

// A flag the decoder does not read, set on a stream's first page: its headers
// are not paged the plain way that a kept setup asks for, and the stream is
// opened on its own, to the same points.
TEST(CommittedBankStreams, AStreamOpenedOnItsOwnDecodesToTheSamePoints) {
    std::vector<uint8_t> bank = committed_bank();
    constexpr uint8_t UNREAD_FLAG = 0x08;
    for (const StreamDigest& stream : COMMITTED_BANK_STREAMS) {
        ASSERT_LT(stream.start + 5, bank.size());
        bank[stream.start + 5] |= UNREAD_FLAG;
    }
    repair_pages(bank);
    for (const StreamDigest& stream : COMMITTED_BANK_STREAMS) expect_recorded_points(bank, stream);
}

// A code book of a few entries with a code 31 bits long, which the decoder's
// search of small code books cannot mask (found by the compressed-sample
// target): the stream is refused before its audio is decoded.
TEST(DamagedStreamsRefused, ACodeTooLongForASmallCodeBook) {
    std::vector<uint8_t> bytes = corpus_file("compressed_sample/code_length_31_in_small_book.sample");
    ASSERT_FALSE(bytes.empty());
    const std::vector<size_t> starts = repair_pages(bytes);
    ASSERT_EQ(starts.size(), 1u);
    std::vector<int16_t> points{1, 2, 3};
    EXPECT_FALSE(decode_vorbis_stream(bytes.data() + starts[0], bytes.size() - starts[0], MOST_POINTS, &points));
    EXPECT_TRUE(points.empty());
}

}  // namespace
