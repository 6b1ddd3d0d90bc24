#include "output/stems_output.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <utility>

#include "engine/channel.h"
#include "engine/convert.h"
#include "engine/reverb.h"
#include "engine/reverb_bank.h"
#include "engine/stems.h"
#include "input/file_names.h"
#include "instruments/general_midi_names.h"
#include "output/file_output.h"
#include "output/sndfile_output.h"

namespace fs = std::filesystem;

namespace {

// Everything of one stem's file that is not the file mode's open one: swapped
// with the globals of the file handling, the file mode and its encoder around
// every call into the file mode. The stems' reverbs are the bank's lanes.
struct Stem {
    bool opened = false;
    std::string name;
    int32_t handle = -1;
    OpenOutputFile file;
    uint64_t wav_bytes = 0;
    CompressedEncoder encoder;
    // Frames whose elements wait in the stem's staged buffer.
    int32_t staged_frames = 0;
};

OutputMode* file_mode = nullptr;
StemBuffers buffers;
Stem stems[CHANNEL_COUNT];
static_assert(BANK_LANES == CHANNEL_COUNT, "one reverb lane for each channel");
int64_t frames_written = 0;
std::string song_directory;
bool song_directory_made = false;

// The 16-bit elements of each stem, packed here by the bank, wait until they
// make one write of the size a file of this run takes at once: that write
// goes to the file from here, where each block on its own would be copied
// into the file's buffer first. Only the modes that write the elements as
// they are wait so long; an encoder takes them block by block, as the mix's.
constexpr int32_t STAGED_VALUES = OWN_FILE_WRITE_BYTES / sizeof(int32_t);
alignas(32) int32_t staged[CHANNEL_COUNT][STAGED_VALUES];
bool stages_whole_writes = false;
// The stems leave the bank as the 16-bit elements their mode writes; otherwise
// their reverbed values wait in their buffers for the block's conversion.
bool packs_elements = false;
// Where the elements of a lane without a file go (no channel, or a file that
// could not be opened); nothing reads them.
unsigned char unfiled_elements[2 * 2 * MIX_FRAMES];
// The bank's lanes go to the channels in the order they first sound. The bank
// leaves a group of eight lanes alone while all of it is quiet, so a song on
// eight channels or fewer (the drums' channel 10 among them) keeps one group
// at work, not two. Every lane starts quiet and moves in step with the
// others, so a channel's reverb is the same in any lane.
int32_t channel_of_lane[BANK_LANES];  // -1: no channel yet
int32_t lanes_given = 0;
// What a lane without a channel reads and leaves: only zeros.
alignas(32) int32_t unused_lane[2 * MIX_FRAMES];

void swap_in(Stem& stem) {
    std::swap(file_mode->handle, stem.handle);
    swap_open_output_file(stem.file);
    std::swap(wav_data_bytes, stem.wav_bytes);
    swap_compressed_encoder(stem.encoder);
}

// Runs `step` with the stem's file as the file mode's open one; the mix's
// comes back after it.
template <typename Step>
void with_stem(Stem& stem, Step step) {
    const char* mix_name = file_mode->file_name;
    swap_in(stem);
    file_mode->file_name = stem.name.c_str();
    step();
    file_mode->file_name = mix_name;
    swap_in(stem);
}

bool has_file(const Stem& stem) { return stem.opened && stem.handle >= 0; }

int32_t element_bytes_per_frame() { return 2 * values_per_frames(stems_output_mode.encoding, 1); }

std::string extension_of_mix() { return name_of_path(path_of_name(stems_output_mode.file_name).extension()); }

// The silence of the song before the channel first sounded (its lane in the
// reverb bank has been quiet all along).
void write_silence(Stem& stem, int64_t frames) {
    static int32_t zeros[2 * 4096];
    const int32_t most = 4096;
    while (frames > 0) {
        const auto count = static_cast<int32_t>(frames < most ? frames : most);
        std::memset(zeros, 0, sizeof zeros);
        with_stem(stem, [&] { file_mode->output(zeros, count); });
        frames -= count;
    }
}

// The stem's file, from the part of the block at `frame` on where its channel
// first sounded: the silence of the blocks before goes to the file, and the
// block's so far to the staged elements (the bank packed it elsewhere).
void open_stem(int32_t channel, int32_t frame) {
    Stem& stem = stems[channel];
    stem.opened = true;
    stem.name = name_of_path(path_of_name(song_directory) /
                             path_of_name(stem_file_name(channel, channels[channel].program, is_drum_channel(channel),
                                                         extension_of_mix())));
    bool opened = false;
    with_stem(stem, [&] { opened = file_mode->open() == 0; });
    if (!opened) {
        // Reported by the file handling; the set fails with it.
        adopt_output_failure(stem.file);
        return;
    }
    write_silence(stem, frames_written);
    if (packs_elements) std::memset(staged[channel], 0, static_cast<size_t>(frame) * element_bytes_per_frame());
}

// The stem's staged elements to its file.
void write_staged(int32_t channel) {
    Stem& stem = stems[channel];
    if (stem.staged_frames == 0 || !has_file(stem)) return;
    stems_packed_s16 = true;
    with_stem(stem, [&] { file_mode->output(staged[channel], stem.staged_frames); });
    stems_packed_s16 = false;
    adopt_output_failure(stem.file);
    stem.staged_frames = 0;
}

// Every sounding channel's values of the part through its own reverb, in its
// lane of the bank, and their sum into the mix at `mix_at`. Packed, a stem's
// elements go to its staged buffer at the part's frame of the block, and its
// values are left clear.
void reverb_stems(int32_t* mix_at, int32_t block_offset, int32_t values, int32_t frame) {
    const int32_t place = packs_elements ? 0 : block_offset;
    int32_t* lanes[BANK_LANES];
    unsigned char* elements[BANK_LANES];
    uint32_t mixed_lanes = 0;
    for (int32_t lane = 0; lane < BANK_LANES; ++lane) {
        const int32_t channel = channel_of_lane[lane];
        if (channel < 0) {
            lanes[lane] = unused_lane + place;
            elements[lane] = unfiled_elements;
            continue;
        }
        lanes[lane] = buffers.values[channel] + place;
        const Stem& stem = stems[channel];
        elements[lane] = has_file(stem) ? reinterpret_cast<unsigned char*>(staged[channel]) +
                                              static_cast<size_t>(stem.staged_frames + frame) * element_bytes_per_frame()
                                        : unfiled_elements;
        if (buffers.mixed >> channel & 1) mixed_lanes |= 1u << lane;
    }
    // A channel mixed without a lane has not sounded: its values are zeros.
    reverb_bank_values(lanes, values, mixed_lanes, BankOutput{mix_at, packs_elements ? elements : nullptr});
    buffers.mixed = 0;
    if (packs_elements) buffers.used_values = 0;
}

// A part of the block, just mixed: a channel that sounds in it for the first
// time gets its file before the bank packs into it.
void stems_take_part(int32_t* mix_at, int32_t block_offset, int32_t values) {
    const int32_t frame = block_offset / values_per_frames(stems_output_mode.encoding, 1);
    // A stem opened late writes its silence so far on its own, past the mix's
    // reverb and its count of clips and extremes.
    converting_stems = true;
    for (int32_t channel = 0; channel < CHANNEL_COUNT; ++channel) {
        if (!(buffers.sounded >> channel & 1) || stems[channel].opened) continue;
        channel_of_lane[lanes_given++] = channel;
        open_stem(channel, frame);
    }
    converting_stems = false;
    reverb_stems(mix_at, block_offset, values, frame);
}

int32_t stems_open() {
    file_mode->file_name = stems_output_mode.file_name;
    file_mode->rate = stems_output_mode.rate;
    file_mode->encoding = stems_output_mode.encoding;
    song_directory = name_of_path(path_of_name(stems_output_mode.file_name).parent_path());
    std::error_code ec;
    song_directory_made = fs::create_directory(path_of_name(song_directory), ec);
    if (ec) {
        current_interface->message(MSG_ERROR, LEVEL_NORMAL, "%s: %s", song_directory.c_str(), ec.message().c_str());
        return -1;
    }
    if (file_mode->open() != 0) return -1;
    // The file mode settles the encoding it writes; the measured renders convert with it too.
    stems_output_mode.encoding = file_mode->encoding;
    stems_output_mode.handle = file_mode->handle;
    for (Stem& stem : stems) stem = Stem{};
    stages_whole_writes = file_mode == &raw_output_mode || file_mode == &wav_output_mode;
    // Every file mode converts with the encoding it settled here.
    packs_elements = select_conversion(stems_output_mode.encoding) == convert_s16;
    reset_reverb_bank();
    std::fill(std::begin(channel_of_lane), std::end(channel_of_lane), -1);
    lanes_given = 0;
    std::memset(buffers.values, 0, sizeof buffers.values);
    buffers.sounded = 0;
    buffers.mixed = 0;
    buffers.used_values = 0;
    buffers.parts_at_start = packs_elements;
    buffers.take_part = stems_take_part;
    stem_buffers = &buffers;
    frames_written = 0;
    return 0;
}

void stems_output(int32_t* buffer, int32_t frames) {
    // Only the mix goes through the mix's reverb and counts clips and extremes.
    converting_stems = true;
    const int32_t most_staged = static_cast<int32_t>(OWN_FILE_WRITE_BYTES) / element_bytes_per_frame();
    for (int32_t channel = 0; channel < CHANNEL_COUNT; ++channel) {
        Stem& stem = stems[channel];
        if (!has_file(stem)) continue;
        if (!packs_elements) {
            with_stem(stem, [&] { file_mode->output(buffers.values[channel], frames); });
            adopt_output_failure(stem.file);
            continue;
        }
        stem.staged_frames += frames;
        if (!stages_whole_writes || stem.staged_frames + MIX_FRAMES > most_staged) write_staged(channel);
    }
    converting_stems = false;
    file_mode->output(buffer, frames);
    frames_written += frames;
}

// Removes a stem that took its name, for a set that failed after it.
void remove_kept(const std::string& name) {
    std::error_code ec;
    if (fs::symlink_status(path_of_name(name), ec).type() == fs::file_type::regular) fs::remove(path_of_name(name), ec);
}

void stems_close() {
    stem_buffers = nullptr;
    if (file_mode->handle < 0) return;
    converting_stems = true;
    for (int32_t channel = 0; channel < CHANNEL_COUNT; ++channel) write_staged(channel);
    converting_stems = false;
    // A mix that failed takes its stems with it.
    const bool discarded = output_discarded() || output_failed();
    const std::string mix_kept_as = output_final_name();
    const bool cut = mix_kept_as != stems_output_mode.file_name;
    for (Stem& stem : stems) {
        if (stem.handle < 0) continue;
        with_stem(stem, [&] {
            if (discarded) discard_output();
            if (cut) keep_output_as(unfinished_output_name(stem.name));
            file_mode->close();
        });
        adopt_output_failure(stem.file);
    }
    // Last, so that a mix under its name tells a complete set.
    file_mode->close();
    stems_output_mode.handle = -1;
    const bool failed = discarded || output_failed();
    for (Stem& stem : stems) {
        if (!stem.opened) continue;
        if (failed) remove_kept(cut ? unfinished_output_name(stem.name) : stem.name);
        // A render cut by an earlier interrupt is replaced by the complete one.
        else if (!cut) remove_kept(unfinished_output_name(stem.name));
    }
    std::error_code ec;
    if (failed && song_directory_made && fs::is_empty(path_of_name(song_directory), ec)) fs::remove(path_of_name(song_directory), ec);
}

// A name for any file system: the General MIDI names use none of the
// characters Windows or Unix refuse, and end in no dot or space.
const char* instrument_name(int32_t program, bool drums) {
    if (drums) return "Drums";
    const char* name = general_midi_program_name(program);
    return name != nullptr ? name : "Default Instrument";
}

}  // namespace

OutputMode stems_output_mode = {
    44100, FLAG_SIGNED | FLAG_16BIT, -1, {0, 0, 0, 0, 0}, "stems", 's', "mix.wav",
    stems_open, stems_close, stems_output, no_pending_audio, no_pending_audio,
};

void set_stems_file_mode(OutputMode* mode) { file_mode = mode; }

std::string stem_file_name(int32_t channel, int32_t program, bool drums, const std::string& extension) {
    const std::string number = std::to_string(channel + 1);
    return "ch" + std::string(number.size() < 2 ? "0" : "") + number + " " + instrument_name(program, drums) + extension;
}
