#include "cli/volume.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "cli/song_output.h"
#include "engine/convert.h"
#include "engine/play.h"
#include "engine/reverb.h"
#include "engine/settings.h"
#include "engine/stems.h"
#include "interfaces/stderr_interface.h"
#include "output/file_output.h"

namespace {

constexpr int32_t LOWEST_AMPLIFICATION = 1;
// The estimate is rarely off by more than a step; past this many renders the
// song takes the largest amplification known not to clip.
constexpr int32_t MAX_RENDERS = 8;

struct Song {
    const char* name;
    MidiEvent* events;
    int32_t count;
    int32_t length;
    int64_t time_limit_frames;
};

struct Render {
    int32_t rc;
    bool clipped;
    int32_t lowest;
    int32_t highest;
};

// A render that is only measured: its buffers go through the song's output
// guard (so that the time limit cuts it where it cuts the written song), are
// converted, which counts the clips and the extremes, and dropped.
OutputMode measuring_mode;

int32_t open_nothing() { return 0; }
void do_nothing() {}

// The frames a whole render of the song gives: its events, the two seconds
// of tail after them, no more than the time limit.
int64_t frames_of(const Song& song) {
    const int64_t whole = int64_t{song.length} + 2 * int64_t{current_output->rate};
    return song.time_limit_frames > 0 ? std::min(whole, song.time_limit_frames) : whole;
}

Render render(const Song& song, int32_t amplification, int32_t number) {
    engine_settings.amplification = amplification;
    reset_reverb();
    reset_clipped_values();
    begin_song_timing();
    set_progress_render(number);
    begin_guarded_song(song.time_limit_frames);
    int32_t rc = play_song_again(song.events, song.count, song.length);
    return Render{rc, clipped_values > 0, lowest_value, highest_value};
}

Render measure(const Song& song, int32_t amplification, int32_t number) {
    OutputMode* real = current_output;
    measuring_mode = *real;
    measuring_mode.open = open_nothing;
    measuring_mode.close = do_nothing;
    measuring_mode.flush = do_nothing;
    measuring_mode.purge = do_nothing;
    current_output = &measuring_mode;
    // A measured render needs no stems.
    StemBuffers* stems = stem_buffers;
    stem_buffers = nullptr;
    measure_guarded_songs(true);
    Render result = render(song, amplification, number);
    measure_guarded_songs(false);
    stem_buffers = stems;
    current_output = real;
    return result;
}

// The largest amplification at which the measured render would just not clip,
// if its values grew in proportion to the amplification; above the largest
// amplification for a silent song.
int64_t fitting_amplification(const Render& r, int32_t amplification) {
    double scale = HUGE_VAL;
    if (r.highest > 0) scale = (CLIP_LIMIT - 1.0) / r.highest;
    if (r.lowest < 0) scale = std::min(scale, CLIP_LIMIT / -static_cast<double>(r.lowest));
    double estimate = std::floor(amplification * scale);
    return estimate > MAX_AMPLIFICATION ? MAX_AMPLIFICATION + 1 : static_cast<int64_t>(estimate);
}

// Finds the amplification and leaves the song rendered at it in current_output.
// A file is written by every render, so that the render at the amplification
// that fits is the output: a song that fits at 45 is rendered once, one that
// clips twice (at 45, then at the amplification its extremes give), and only an
// estimate that still clips costs a third. Standard output and pipes take one
// render only: the search there is measured, and its result written once.
class VolumeSearch {
public:
    VolumeSearch(const Song& song, int32_t mode, int32_t target)
        : song_(song), auto_(mode == VOLUME_AUTO), writes_(target == TARGET_FILE),
          clips_(auto_ ? MAX_AMPLIFICATION + 1 : DEFAULT_AMPLIFICATION + 1) {}

    int32_t run() {
        // Without --volume=auto the first render may well be the output: most
        // songs do not clip at 45.
        Render last = pass(DEFAULT_AMPLIFICATION, !auto_ && writes_);
        if (stopped(last)) return stop(last);
        while (fits_ + 1 < clips_ && renders_ < MAX_RENDERS) {
            int64_t estimate = fitting_amplification(last, last_amplification_);
            auto candidate = static_cast<int32_t>(std::clamp<int64_t>(estimate, fits_ + 1, clips_ - 1));
            last = pass(candidate, writes_);
            if (stopped(last)) return stop(last);
            if (!last.clipped) break;
        }
        int32_t chosen = std::max(fits_, LOWEST_AMPLIFICATION);
        if (written_ != chosen) last = pass(chosen, true);
        return last.rc;
    }

private:
    Render pass(int32_t amplification, bool write) {
        ++renders_;
        last_amplification_ = amplification;
        if (write && written_ >= 0 && !start_output_again()) return Render{-1, false, 0, 0};
        current_interface->message(MSG_INFO, LEVEL_VERBOSE, "%s: render %d at volume %d%s", song_.name, renders_,
                                   amplification, write ? "" : ", measured only");
        Render result{};
        if (!write) {
            result = measure(song_, amplification, renders_);
        } else {
            written_ = amplification;
            result = render(song_, amplification, renders_);
            written_cut_ = result.rc == CMD_QUIT;
        }
        if (result.clipped)
            clips_ = std::min(clips_, amplification);
        else
            fits_ = std::max(fits_, amplification);
        return result;
    }

    // The render written before is thrown away, never kept under the final name.
    static bool start_output_again() {
        discard_output();
        current_output->close();
        return current_output->open() == 0;
    }

    // A write that failed ends the search too: opening the file again would
    // forget the failure.
    static bool stopped(const Render& r) { return r.rc == -1 || quit_requested() || output_failed(); }

    // A stop keeps the written render only when the stop cut it before it
    // clipped: a render that clipped was to be done again, and before any
    // render is written the file holds nothing. Neither is kept under the
    // final name.
    // A stop that came between two renders stopped the song all the same.
    int32_t stop(const Render& last) {
        if (!(written_cut_ && written_ < clips_)) discard_output();
        return quit_requested() ? CMD_QUIT : last.rc;
    }

    const Song& song_;
    bool auto_;
    bool writes_;
    int32_t fits_ = 0;  // amplification 0 is silence, which never clips
    int32_t clips_;     // the smallest amplification known to clip
    int32_t written_ = -1;
    bool written_cut_ = false;  // the written render was ended by a stop
    int32_t renders_ = 0;
    int32_t last_amplification_ = 0;
};

// Float samples cannot clip: there is no volume to choose for them.
bool output_cannot_clip() { return (current_output->encoding & FLAG_FLOAT) != 0; }

const char* reason_for(int32_t volume_mode, int32_t target, int32_t used) {
    if (output_cannot_clip()) return volume_mode == VOLUME_FIXED ? "as set" : "float samples do not clip";
    if (target == TARGET_DEVICE || volume_mode == VOLUME_FIXED) return "as set";
    if (clipped_values > 0) return "it clips at every volume";
    if (volume_mode == VOLUME_AUTO) return "the loudest that does not clip";
    return used == DEFAULT_AMPLIFICATION ? "the default" : "45 would clip";
}

}  // namespace

int32_t render_at_volume(const char* input, int32_t volume_mode, int32_t target,
                         int64_t time_limit_frames) {
    int32_t count = 0;
    int32_t length = 0;
    MidiEvent* events = read_song(input, &count, &length);
    if (!events) return -1;
    Song song{input, events, count, length, time_limit_frames};
    expect_output_frames(frames_of(song));
    int32_t rc;
    if (target == TARGET_DEVICE || volume_mode == VOLUME_FIXED || output_cannot_clip()) {
        // The amplification stays as it is: -g, or what the keys made of it.
        if (target == TARGET_DEVICE && volume_mode == VOLUME_AUTO)
            current_interface->message(MSG_WARNING, LEVEL_NORMAL,
                                       "--volume=auto needs file output; the sound card plays at volume %d",
                                       engine_settings.amplification);
        rc = render(song, engine_settings.amplification, 1).rc;
    } else {
        rc = VolumeSearch(song, volume_mode, target).run();
    }
    release_song_instruments();
    if (rc != -1 && !quit_requested())
        current_interface->message(MSG_INFO, LEVEL_VERBOSE, "%s: volume %d (%s)", input,
                                   engine_settings.amplification,
                                   reason_for(volume_mode, target, engine_settings.amplification));
    std::free(events);
    return rc;
}
