// The stems of the play loop: each channel's voices mixed into a buffer of its
// own, whose 32-bit sums are the very mix of a plain render, block by block.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/channel.h"
#include "engine/play.h"
#include "engine/reverb.h"
#include "engine/stems.h"
#include "engine/voice.h"
#include "support/instrument_builder.h"
#include "support/recorder.h"

namespace {

constexpr int32_t RATE = 22050;

Instrument* sine_instrument(int16_t amplitude) {
    SampleShape shape;
    for (int32_t i = 0; i < 84; ++i)
        shape.data.push_back(static_cast<int16_t>(amplitude * std::sin(2 * 3.14159265358979 * i / 84)));
    shape.sample_rate = RATE;
    shape.root_frequency = 262500;  // 84 points a period at 22050 Hz
    shape.looped = true;
    return build_instrument({build_sample(shape)});
}

// Sixteen channels, each with its own program, panning, volume and notes, the
// drums on channel 10, and channel 7 with a program but not a single note.
std::vector<MidiEvent> sixteen_channel_song() {
    std::vector<MidiEvent> events;
    const auto at = [&](int32_t time, int32_t channel, uint8_t type, int32_t a, int32_t b = 0) {
        events.push_back(MidiEvent{time, static_cast<uint8_t>(channel), type, static_cast<uint8_t>(a), static_cast<uint8_t>(b)});
    };
    for (int32_t c = 0; c < CHANNEL_COUNT; ++c) {
        at(0, c, EV_PROGRAM, c % 2);
        at(0, c, EV_PAN, c * 127 / 15);
        at(0, c, EV_VOLUME, 60 + c * 4);
    }
    for (int32_t step = 0; step < 40; ++step) {
        const int32_t time = step * RATE / 10;
        for (int32_t c = 0; c < CHANNEL_COUNT; ++c) {
            if (c == 6 || (step + c) % 3 == 0) continue;
            const int32_t note = c == 9 ? 36 : 40 + (c * 7 + step * 5) % 40;
            at(time + c * 37, c, EV_NOTE_ON, note, 50 + (step * 11 + c) % 77);
            at(time + c * 37 + RATE / 7, c, EV_NOTE_OFF, note);
        }
    }
    std::stable_sort(events.begin(), events.end(), [](const MidiEvent& a, const MidiEvent& b) { return a.time < b.time; });
    events.push_back(MidiEvent{events.back().time + RATE / 2, 0, EV_END_OF_SONG, 0, 0});
    return events;
}

// Makes every delivered buffer the sum of the stems, as the stems' output
// does, before it reaches the recording output: the play loop leaves the mix
// buffer to the output.
StemBuffers stems;
void (*recording_output)(int32_t*, int32_t) = nullptr;
int32_t values_per_frame = 2;
int64_t summed_values = 0;

void summing_output(int32_t* buffer, int32_t frames) {
    for (int32_t i = 0; i < frames * values_per_frame; ++i) {
        uint32_t sum = 0;
        for (const auto& stem : stems.values) sum += static_cast<uint32_t>(stem[i]);
        buffer[i] = static_cast<int32_t>(sum);
        ++summed_values;
    }
    recording_output(buffer, frames);
}

class StemsTest : public ::testing::TestWithParam<int32_t> {
protected:
    StemsTest() : scope(RATE, FLAG_16BIT | FLAG_SIGNED | GetParam()) { values_per_frame = GetParam() ? 1 : 2; }
    ~StemsTest() override {
        stem_buffers = nullptr;
        reset_channels_and_voices();
    }

    std::vector<int32_t> render(std::vector<MidiEvent> song) {
        scope.recorder.delivered.clear();
        reset_reverb();
        update_amp_factor();
        play_event_list(song.data(), static_cast<int32_t>(song.size()), song.back().time);
        return scope.recorder.delivered;
    }

    RecordingScope scope;
    InstalledInstrument soft{SlotTable::TONE_BANK, 0, 0, sine_instrument(9000)};
    InstalledInstrument loud{SlotTable::TONE_BANK, 0, 1, sine_instrument(30000)};
    InstalledInstrument kick{SlotTable::DRUM_SET, 0, 36, sine_instrument(20000)};
};

TEST_P(StemsTest, TheStemsSumToThePlainMixInEveryBlock) {
    const std::vector<MidiEvent> song = sixteen_channel_song();
    const std::vector<int32_t> plain = render(song);
    ASSERT_GT(plain.size(), 0u);

    stems = StemBuffers{};
    // Every part stays at its place in the block until the output sums them.
    stems.take_part = [](int32_t*, int32_t, int32_t) {};
    stem_buffers = &stems;
    recording_output = scope.output.output;
    scope.output.output = summing_output;
    summed_values = 0;
    const std::vector<int32_t> with_stems = render(song);
    scope.output.output = recording_output;

    // This output leaves the stems as they are: each block clears its place first.
    EXPECT_TRUE(with_stems == plain);
    EXPECT_EQ(summed_values, static_cast<int64_t>(plain.size()));
    // Every channel with notes sounded; the one without never did.
    EXPECT_EQ(stems.sounded, 0xFFFFu & ~(1u << 6));
}

INSTANTIATE_TEST_SUITE_P(Layouts, StemsTest, ::testing::Values(0, FLAG_MONO));

}  // namespace
