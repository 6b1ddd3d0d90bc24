/*
 * Replaces the output function of a mode with one that counts frames, shortens the buffer that
 * crosses the limit, and then writes or only converts it. The state is file-wide, so each song
 * must begin with a reset.
 */
#include "cli/song_output.h"

#include "engine/convert.h"
#include "interfaces/stderr_interface.h"
#include "output/file_output.h"

namespace {

void (*unguarded_output)(int32_t* buffer, int32_t frames) = nullptr;
int64_t frame_limit = 0;
int64_t frames_written = 0;
bool limit_reached = false;
bool output_gone = false;
bool only_measuring = false;

void guarded_output(int32_t* buffer, int32_t frames) {
    if (output_gone) return;
    // With a limit of 1000 and 900 written, 256 frames become 100; exactly 100 would pass uncut,
    // leaving limit_reached false.
    if (frame_limit > 0 && frames > frame_limit - frames_written) {
        frames = static_cast<int32_t>(frame_limit - frames_written);
        limit_reached = true;
        request_song_end();
    }
    // Buffers arriving after the cut have 0 frames left.
    if (frames <= 0) return;
    frames_written += frames;
    if (only_measuring) {
        convert_frames(buffer, frames, current_output->encoding);
        return;
    }
    unguarded_output(buffer, frames);
    if (output_failed()) {
        // Reported once where it failed; rendering more would only be lost.
        output_gone = true;
        request_song_end();
    }
}

}  // namespace

void guard_song_output(OutputMode* mode) {
    // Saving the guard as its own target would recurse endlessly.
    if (mode->output == guarded_output) return;
    unguarded_output = mode->output;
    mode->output = guarded_output;
}

// Leaves only_measuring alone, as it is switched on before the song begins.
void begin_guarded_song(int64_t limit) {
    frame_limit = limit > 0 ? limit : 0;
    frames_written = 0;
    limit_reached = false;
    output_gone = false;
}

void measure_guarded_songs(bool on) { only_measuring = on; }

bool song_reached_frame_limit() { return limit_reached; }
