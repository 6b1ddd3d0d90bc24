// A song played live, its messages sent at the frames where the file player
// applies its events, gives the very samples of its render, in periods of any
// length and wherever the server's clock stands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/channel.h"
#include "engine/convert.h"
#include "engine/live_play.h"
#include "engine/play.h"
#include "engine/reverb.h"
#include "engine/voice.h"
#include "support/instrument_builder.h"
#include "support/recorder.h"
#include "tools/fixtures/event_messages.h"

namespace {

constexpr int32_t RATE = 22050;
constexpr uint32_t BLOCK = MIX_FRAMES;

Sample enveloped_sine(int16_t amplitude, int32_t tremolo_step) {
    SampleShape shape;
    for (int32_t i = 0; i < 84; ++i)
        shape.data.push_back(static_cast<int16_t>(amplitude * std::sin(2 * 3.14159265358979 * i / 84)));
    shape.root_frequency = 262500;
    shape.looped = true;
    Sample sample = build_sample(shape);
    // A quick attack that settles (the voice's gains stop moving), and a
    // release of some hundred frames.
    set_envelope(sample, {1 << 26, 1 << 24, 1 << 24, 1 << 23, 1 << 23, 1 << 23}, {255, 220, 220, 0, 0, 0});
    sample.mode_flags |= MODE_SUSTAIN;
    sample.tremolo_phase_step = tremolo_step;
    sample.tremolo_depth = tremolo_step != 0 ? 60 : 0;
    return sample;
}

MidiEvent at(int32_t time, int32_t channel, uint8_t type, int32_t a, int32_t b = 0) {
    return MidiEvent{time, static_cast<uint8_t>(channel), type, static_cast<uint8_t>(a), static_cast<uint8_t>(b)};
}

// Notes that settle and are let go across the 4096-frame blocks (one settles
// just before a block ends, far from the next event), a note cut by
// itself with the next event 5 frames on (a fade shorter than 20 frames),
// sustain, bends, volume and an all-sound-off just before another event.
std::vector<MidiEvent> song() {
    std::vector<MidiEvent> events = {
        at(0, 0, EV_PROGRAM, 0),          at(0, 1, EV_PROGRAM, 1),          at(0, 1, EV_PAN, 20),
        at(100, 0, EV_NOTE_ON, 60, 100),  at(3990, 0, EV_NOTE_ON, 64, 90),  at(4100, 1, EV_NOTE_ON, 55, 80),
        at(6000, 0, EV_NOTE_OFF, 60),     at(8190, 0, EV_SUSTAIN, 127),     at(8195, 0, EV_NOTE_OFF, 64),
        at(9000, 0, EV_NOTE_ON, 64, 70),  at(9005, 1, EV_PITCH_BEND, 0, 80), at(9031, 1, EV_VOLUME, 70),
        at(11000, 0, EV_SUSTAIN, 0),      at(11500, 0, EV_NOTE_ON, 62, 90), at(13500, 1, EV_BEND_RANGE, 7),
        at(13501, 1, EV_PITCH_BEND, 0, 40), at(14000, 0, EV_NOTE_OFF, 62),
        at(13000, 0, EV_NOTE_ON, 67, 110), at(13000, 0, EV_NOTE_ON, 71, 60), at(15000, 0, EV_ALL_SOUND_OFF, 0),
        at(15003, 0, EV_NOTE_ON, 72, 100), at(16384, 1, EV_NOTE_OFF, 55),   at(17000, 0, EV_NOTE_OFF, 72),
        at(20000, 0, EV_END_OF_SONG, 0)};
    std::stable_sort(events.begin(), events.end(), [](const MidiEvent& a, const MidiEvent& b) { return a.time < b.time; });
    return events;
}

struct Timing {
    int32_t period;
    uint32_t song_start;  // on the server's clock, a multiple of BLOCK
};

class LivePlayTest : public ::testing::TestWithParam<Timing> {
protected:
    ~LivePlayTest() override { reset_channels_and_voices(); }

    // The file player's render of the song, through the reverb and the float conversion.
    std::vector<float> rendered(std::vector<MidiEvent> events) {
        reset_reverb();
        update_amp_factor();
        play_event_list(events.data(), static_cast<int32_t>(events.size()), events.back().time);
        std::vector<int32_t>& values = scope.recorder.delivered;
        std::vector<float> floats(values.size());
        reset_reverb();
        convert_to_floats(values.data(), floats.data(), static_cast<int32_t>(values.size()));
        return floats;
    }

    // The song played live from `first_period` on, `frames` frames of the
    // server's clock, interleaved as the render is.
    std::vector<float> played_live(const std::vector<MidiEvent>& events, uint32_t first_period, int32_t frames) {
        const Timing timing = GetParam();
        live_start(LOAD_EVERYTHING, nullptr);
        std::vector<float> out;
        std::vector<float> left(static_cast<size_t>(timing.period)), right(left.size());
        size_t next = 0;
        for (uint32_t start = first_period; static_cast<int32_t>(out.size() / 2) < frames;
             start += static_cast<uint32_t>(timing.period)) {
            std::vector<std::vector<uint8_t>> bytes;
            std::vector<uint32_t> offsets;
            for (; next < events.size(); ++next) {
                const uint32_t frame = timing.song_start + static_cast<uint32_t>(events[next].time);
                if (static_cast<int32_t>(frame - start) >= timing.period) break;
                for (std::vector<uint8_t>& message : messages_of_event(events[next])) {
                    bytes.push_back(message);
                    offsets.push_back(frame - start);
                }
            }
            std::vector<LiveMessage> messages;
            for (size_t i = 0; i < bytes.size(); ++i)
                messages.push_back(LiveMessage{offsets[i], bytes[i].size(), bytes[i].data()});
            live_run_period(messages.data(), static_cast<int32_t>(messages.size()), 0, left.data(), right.data(),
                            timing.period, start);
            for (int32_t i = 0; i < timing.period; ++i) {
                out.push_back(left[static_cast<size_t>(i)]);
                out.push_back(right[static_cast<size_t>(i)]);
            }
        }
        live_finish();
        return out;
    }

    RecordingScope scope{RATE};
    InstalledInstrument plain{SlotTable::TONE_BANK, 0, 0, build_instrument({enveloped_sine(12000, 0)})};
    InstalledInstrument trembling{SlotTable::TONE_BANK, 0, 1, build_instrument({enveloped_sine(9000, 700)})};
};

TEST_P(LivePlayTest, GivesTheSamplesOfTheRender) {
    const std::vector<MidiEvent> events = song();
    const std::vector<float> render = rendered(events);
    ASSERT_GT(render.size(), 40000u);
    const Timing timing = GetParam();
    // Periods run on from some way before the song, not at a period's start.
    const uint32_t first_period = timing.song_start - 3 * static_cast<uint32_t>(timing.period) - 7;
    const uint32_t lead = timing.song_start - first_period + LIVE_DELAY_FRAMES;
    const std::vector<float> live = played_live(events, first_period, static_cast<int32_t>(lead + render.size() / 2));

    for (uint32_t i = 0; i < 2 * lead; ++i) ASSERT_EQ(live[i], 0.0f) << "before the song, value " << i;
    size_t differing = 0;
    size_t first_difference = render.size();
    for (size_t i = 0; i < render.size(); ++i) {
        if (std::memcmp(&render[i], &live[2 * lead + i], sizeof(float)) == 0) continue;
        ++differing;
        first_difference = std::min(first_difference, i);
    }
    EXPECT_EQ(differing, 0u) << "first at frame " << first_difference / 2;
    // The song sounded: the comparison is not one of silences.
    EXPECT_GT(*std::max_element(render.begin(), render.end()), 0.05f);
}

INSTANTIATE_TEST_SUITE_P(Periods, LivePlayTest,
                         ::testing::Values(Timing{64, 3 * BLOCK}, Timing{1, 3 * BLOCK}, Timing{13, 5 * BLOCK},
                                           Timing{1024, 2 * BLOCK}, Timing{4096, 7 * BLOCK},
                                           Timing{4500, 9 * BLOCK}, Timing{128, 0u - 2 * BLOCK}));

}  // namespace
