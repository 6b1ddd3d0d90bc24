// Mixing voices into the 32-bit mix buffer. Threads: play thread only.
#pragma once

#include <cstdint>

// A cut voice fades out over at most this many frames of the block it is cut in.
constexpr int32_t FADE_FRAMES = 20;

// Where a stretch of frames lies in its block. The file player mixes each
// block (the frames from an event or a 4096th frame to the next) whole; live
// play mixes a block in parts where periods end inside it. The first part of a
// block decides, as the whole block does, which loops each voice takes and how
// long a cut voice's fade is: `frames_ahead` counts the frames from the part's
// start to the block's end, or at least FADE_FRAMES of them when the end is not
// known yet.
struct BlockPart {
    bool starts_block;
    int32_t frames_ahead;
};

// Adds `count` frames (1..4096) of the voice at `buffer`: a whole block.
void mix_voice(int32_t* buffer, int32_t voice, int32_t count);
// The same for a part of a block; the parts of one block come in order.
void mix_voice_part(int32_t* buffer, int32_t voice, int32_t count, BlockPart part);
