/*
 * Plays one song: an event list is read from a file or standard input, its events are carried out
 * as they fall due, and the frames between them are mixed and sent to the current output.
 * play_event_list drives the work: it dispatches due events, then has render_samples fill the gap
 * to the next event. Whenever the mix buffer fills, render_samples sends it out and polls the
 * interface through check_commands, which may seek, change settings or end the song. All of this
 * shares play_state, so song_events must be set before any seek, and the list must stay alive
 * while it plays.
 */
#include "engine/play.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "engine/channel.h"
#include "engine/envelope.h"
#include "engine/mix.h"
#include "engine/reverb.h"
#include "engine/settings.h"
#include "engine/stems.h"
#include "engine/voice.h"
#include "input/midi_file.h"
#include "input/search_path.h"
#include "instruments/banks.h"

// mix_cursor points into this object's own mix_buffer, so a plain copy of the object would keep
// writing into the original's buffer.
PlayState play_state;

namespace {

constexpr const char* STDIN_NAME = "(stdin)";
constexpr double REVERB_LEVEL_STEP = 0.015;
constexpr int32_t REVERB_DELAY_STEP = 10;

int32_t output_rate() { return current_output->rate; }
bool output_is_mono() { return current_output->encoding & FLAG_MONO; }

// Commands carry values from the interface; targets are formed wide and brought
// back into 0 .. INT32_MAX so that no value can overflow a position.
int32_t clamp_position(int64_t value) {
    if (value < 0) return 0;
    return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}

FILE* open_song(const char* name) {
    if (std::strcmp(name, "-") == 0) {
#ifdef _WIN32
        // Text mode on Windows would translate line ends and stop at a Ctrl-Z byte, which corrupts
        // binary MIDI data.
        _setmode(_fileno(stdin), _O_BINARY);
#endif
        // read_song announces last_opened_name after a successful open, so this path has to fill
        // it as well.
        std::snprintf(last_opened_name, sizeof last_opened_name, "%s", STDIN_NAME);
        return stdin;
    }
    return open_on_path(name, OPEN_REPORT_ALL);
}

// Zero steps restores the default level. Otherwise each step adds 0.015, so 4 steps raise the
// level by 0.06, held within 0 and MAX_REVERB_LEVEL.
void change_reverb_level(int32_t steps) {
    if (steps == 0) {
        engine_settings.reverb_level = DEFAULT_REVERB_LEVEL;
        return;
    }
    double level = engine_settings.reverb_level + steps * REVERB_LEVEL_STEP;
    if (level < 0.0) level = 0.0;
    if (level > MAX_REVERB_LEVEL) level = MAX_REVERB_LEVEL;
    engine_settings.reverb_level = static_cast<float>(level);
}

void change_reverb_delay(int32_t steps) {
    if (steps == 0) {
        engine_settings.reverb_delay = engine_settings.reverb_default_delay;
    } else {
        int64_t delay = engine_settings.reverb_delay + static_cast<int64_t>(REVERB_DELAY_STEP) * steps;
        // The delay stays at least 1, so that position 0 is valid in the check below. From a delay
        // of 25, -3 steps give 25 - 30 = -5, which becomes 1.
        if (delay <= 0) delay = 1;
        if (delay > MAX_REVERB_DELAY) delay = MAX_REVERB_DELAY;
        engine_settings.reverb_delay = static_cast<int32_t>(delay);
    }
    // A shorter line must not leave the reverb's position beyond its end.
    if (steps <= 0 && reverb_pos > engine_settings.reverb_delay - 1) reverb_pos = 0;
}

void report_statistics() {
    current_interface->message(MSG_INFO, LEVEL_VERBOSE, "Playing time: ~%d seconds",
                               play_state.current_sample / output_rate() + 2);
    current_interface->message(MSG_INFO, LEVEL_VERBOSE, "Notes cut: %d", play_state.notes_cut);
    current_interface->message(MSG_INFO, LEVEL_VERBOSE, "Notes lost totally: %d", play_state.notes_lost);
}

// A jump counts as playing on because check_commands has already moved the position and the
// current event; the loop just carries on from there.
bool keeps_playing(int32_t rc) { return rc == CMD_NONE || rc == CMD_JUMP; }

}  // namespace

void dispatch_event(const MidiEvent& event) {
    switch (event.type) {
    case EV_NOTE_ON:
        // In MIDI a note-on with velocity 0 means note-off.
        if (event.data2 == 0)
            note_off(event);
        else
            note_on(event);
        break;
    case EV_NOTE_OFF:
        note_off(event);
        break;
    case EV_KEY_PRESSURE:
        key_pressure(event);
        break;
    default:
        handle_channel_event(event);
        break;
    }
}

void change_volume(int32_t delta) {
    // The sum is formed in 64 bits, so a large delta cannot overflow before the limits apply.
    int64_t amplification = static_cast<int64_t>(engine_settings.amplification) + delta;
    if (delta <= 0 && amplification <= 0) amplification = 0;
    if (amplification > MAX_AMPLIFICATION) amplification = MAX_AMPLIFICATION;
    engine_settings.amplification = static_cast<int32_t>(amplification);
    update_amp_factor();
    for (int32_t i = 0; i < voices_in_use(); ++i) {
        if (voice_table[i].status == VOICE_FREE) continue;
        compute_levels(i);
        apply_gains(i);
    }
    notify::master_volume(engine_settings.amplification);
}

// Returns -1 when the song cannot be read, otherwise the command code that ended playing.
int32_t play_file(const char* name) {
    int32_t count = 0;
    int32_t length = 0;
    MidiEvent* events = read_song(name, &count, &length);
    if (!events) return -1;
    int32_t rc = play_song(events, count, length);
    std::free(events);
    return rc;
}

MidiEvent* read_song(const char* name, int32_t* count, int32_t* length) {
    // strcmp and the %s below both need a real string, so a null name is replaced first.
    if (!name) name = "";
    current_interface->message(MSG_INFO, LEVEL_VERBOSE, "MIDI file: %s", name);
    FILE* stream = open_song(name);
    if (!stream) return nullptr;
    notify::file_name(last_opened_name);
    MidiEvent* events = load_midi_file(stream, count, length);
    // Standard input belongs to the process and stays open; other streams are closed once the
    // events are loaded.
    if (stream != stdin) close_input(stream);
    return events;
}

int32_t play_song(MidiEvent* events, int32_t count, int32_t length) {
    int32_t rc = play_song_again(events, count, length);
    release_song_instruments();
    return rc;
}

int32_t play_song_again(MidiEvent* events, int32_t count, int32_t length) {
    current_interface->message(MSG_INFO, LEVEL_NOISY, "%d supported events, %d samples", count, length);
    notify::total_time(length);
    notify::master_volume(engine_settings.amplification);
    load_missing_instruments();
    return play_event_list(events, count, length);
}

void release_song_instruments() {
    if (engine_settings.free_instruments_afterwards) free_loaded_instruments();
}

// The count is not used: the list has to end with an EV_END_OF_SONG event, which is what stops the
// loops here and in skip_events_to.
int32_t play_event_list(MidiEvent* events, int32_t, int32_t length) {
    update_amp_factor();
    play_state.song_length = length;
    play_state.notes_cut = 0;
    play_state.notes_lost = 0;
    play_state.song_events = events;
    // This comes after song_events is set, because seek_to takes the current event from there.
    seek_to(0);

    for (;;) {
        // Carries out all events due by now, including several at the same time, before any more
        // frames are mixed.
        while (play_state.current_event->time <= play_state.current_sample) {
            if (play_state.current_event->type == EV_END_OF_SONG) {
                // Two more seconds let the last notes fade. The call with 0 then sends out the
                // partly filled buffer, and a command that ended the tail early is returned in
                // place of CMD_TUNE_END.
                int32_t tail = render_samples(2 * output_rate());
                render_samples(0);
                report_statistics();
                return keeps_playing(tail) ? CMD_TUNE_END : tail;
            }
            dispatch_event(*play_state.current_event);
            ++play_state.current_event;
        }
        // The loop above stops only at an event later than the current position, so the count is
        // at least 1 and cannot be mistaken for the flush request 0.
        int32_t rc = render_samples(play_state.current_event->time - play_state.current_sample);
        notify::refresh();
        if (!keeps_playing(rc)) return rc;
    }
}

// Mixes `count` frames on from the play position, or with 0 sends out what is waiting and flushes.
// A code other than CMD_NONE means a command stopped it, and the rest of the count is dropped
// because the position may have moved.
int32_t render_samples(int32_t count) {
    PlayState& s = play_state;
    if (count == 0) {
        if (s.mix_fill > 0) current_output->output(s.mix_buffer, s.mix_fill);
        current_output->flush();
        s.mix_cursor = s.mix_buffer;
        s.mix_fill = 0;
        return CMD_NONE;
    }
    // An exact fit is sent out too, so the buffer is never left full. With 4000 frames waiting and
    // a count of 200, 96 frames complete the buffer and the other 104 start the next one.
    while (count >= MIX_FRAMES - s.mix_fill) {
        int32_t room = MIX_FRAMES - s.mix_fill;
        mix_block(room);
        current_output->output(s.mix_buffer, MIX_FRAMES);
        count -= room;
        // The buffer is marked empty before commands are read, so a command that returns from here
        // leaves no frames to be sent twice.
        s.mix_cursor = s.mix_buffer;
        s.mix_fill = 0;
        notify::current_time(s.current_sample);
        int32_t rc = check_commands();
        if (rc != CMD_NONE) return rc;
    }
    if (count > 0) {
        mix_block(count);
        s.mix_fill += count;
        // The cursor moves in values, not frames: a stereo frame takes two.
        s.mix_cursor += output_is_mono() ? count : 2 * count;
    }
    return CMD_NONE;
}

// A whole block is its own first part, with all its frames still ahead.
void mix_block(int32_t count) { mix_block_part(play_state.mix_cursor, count, BlockPart{true, count}); }

void mix_block_part(int32_t* buffer, int32_t count, BlockPart part) {
    if (count <= 0) return;
    int32_t values = output_is_mono() ? count : 2 * count;
    if (stem_buffers != nullptr) {
        // Only the file player makes stems, and it mixes whole blocks.
        mix_block_into_stems(buffer, values, count);
    } else {
        std::memset(buffer, 0, static_cast<size_t>(values) * sizeof(int32_t));
        for (int32_t i = 0; i < voices_in_use(); ++i)
            if (voice_table[i].status != VOICE_FREE) mix_voice_part(buffer, i, count, part);
    }
    // The tail of a song that ends near the largest time would pass it.
    play_state.current_sample = clamp_position(static_cast<int64_t>(play_state.current_sample) + count);
}

// Reads commands until none is left. A relative seek or a restart is remembered rather than
// returned, so the commands queued behind it are still carried out, and CMD_JUMP is reported at
// the end.
int32_t check_commands() {
    PlayState& s = play_state;
    bool sought = false;
    for (;;) {
        int32_t value = 0;
        int32_t code = current_interface->read(&value);
        switch (code) {
        case CMD_NONE:
            return sought ? CMD_JUMP : CMD_NONE;
        case CMD_QUIT:
        case CMD_NEXT:
        case CMD_PREVIOUS_FILE:
        case CMD_STOP_AND_RETURN:
            current_output->purge();
            return code;
        case CMD_PREVIOUS:
            current_output->purge();
            // Within the first two seconds this goes to the file before, later it restarts this
            // one. At 44100 Hz the limit is 88200 samples.
            return s.current_sample < 2 * output_rate() ? CMD_PREVIOUS_FILE : CMD_RESTART;
        case CMD_FORWARD: {
            int64_t target = static_cast<int64_t>(s.current_sample) + value;
            // Reaching the song's length exactly already counts as its end.
            if (target >= s.song_length) return CMD_NEXT;
            seek_to(clamp_position(target));
            sought = true;
            break;
        }
        case CMD_BACK:
            // Going back further than the song has played lands at the start: from 1000, a value
            // of 5000 gives 0.
            seek_to(s.current_sample > value ? clamp_position(static_cast<int64_t>(s.current_sample) - value) : 0);
            sought = true;
            break;
        case CMD_JUMP:
            current_output->purge();
            if (value >= s.song_length) return CMD_NEXT;
            seek_to(clamp_position(value));
            return CMD_JUMP;
        case CMD_RESTART:
            seek_to(0);
            current_output->purge();
            sought = true;
            break;
        case CMD_VOLUME:
            change_volume(value);
            break;
        case CMD_REVERB_LEVEL:
            change_reverb_level(value);
            break;
        case CMD_REVERB_DELAY:
            change_reverb_delay(value);
            break;
        default:
            break;
        }
    }
}

// Channels and voices are reset, so even a seek forwards goes through the events from the song's
// start to rebuild the channel state. Frames mixed but not yet sent out are discarded.
void seek_to(int32_t time) {
    PlayState& s = play_state;
    if (time < s.current_sample) s.current_sample = 0;
    reset_channels_and_voices();
    s.mix_fill = 0;
    s.mix_cursor = s.mix_buffer;
    s.current_event = s.song_events;
    if (time != 0) skip_events_to(time);
    notify::reset();
}

// Expects the current event to be the song's first, as seek_to sets it. Earlier events go to
// store_channel_state instead of dispatch_event.
void skip_events_to(int32_t time) {
    PlayState& s = play_state;
    for (Voice& voice : voice_table) voice.status = VOICE_FREE;
    if (time > s.current_event->time) {
        for (; s.current_event->time < time; ++s.current_event) {
            if (s.current_event->type == EV_END_OF_SONG) {
                // The song ends before the wanted time: the position becomes the end event's time
                // and that event stays current, so the play loop meets it at once. Seeking to
                // 60000 in a song ending at 50000 gives 50000.
                s.current_sample = s.current_event->time;
                return;
            }
            store_channel_state(*s.current_event);
        }
    }
    if (s.current_event != s.song_events) --s.current_event;
    s.current_sample = time;
}

void update_amp_factor() {
    // An amplification of 100 gives a factor of 1.0, and 70 gives 0.7.
    play_state.amp_factor = static_cast<float>(engine_settings.amplification / 100.0);
}
