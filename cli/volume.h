// The amplification a song is rendered at. File outputs and standard output
// choose it so that the song does not clip: a render is measured (the extremes of
// its unclipped values), the engine's nearly linear level arithmetic gives the
// amplification that fits, and the render at it is kept when it does not clip.
// Volume 0 (silence) is never chosen: a song that clips even at 1 is rendered at
// 1. The sound card cannot look ahead and plays at the amplification it is given.
//
// Threads: main thread (the engine plays on it).
#pragma once

#include <cstdint>

constexpr int32_t DEFAULT_AMPLIFICATION = 45;

// How the amplification is chosen (CliOptions::volume_mode).
constexpr int32_t VOLUME_UNLESS_CLIPPING = 0;  // 45, or the largest below 45 that does not clip
constexpr int32_t VOLUME_FIXED = 1;            // -g N: exactly N
constexpr int32_t VOLUME_AUTO = 2;             // the largest from 1 to 800 that does not clip

// Where the render goes.
constexpr int32_t TARGET_FILE = 0;    // can be written again from the start
constexpr int32_t TARGET_STREAM = 1;  // standard output: written once, in order
constexpr int32_t TARGET_DEVICE = 2;

// Plays the song `input` into current_output, which is open, at the chosen
// amplification; returns what play_file returns. Each render starts from a quiet
// reverb, a cleared clip count and the per-song frame limit (0: none). A file that has to
// be rendered again is closed and opened again through current_output.
int32_t render_at_volume(const char* input, int32_t volume_mode, int32_t target,
                         int64_t time_limit_frames);
