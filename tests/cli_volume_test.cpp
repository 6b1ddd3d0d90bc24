// How the sonivera program chooses the volume of file and standard output: 45
// unless that clips, the largest below 45 that does not; --volume=auto, the
// largest that does not clip at all; -g N, exactly N.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "support/recorder.h"
#include "tools/fixtures/midi_writer.h"
#include "tools/fixtures/patch_writer.h"

namespace {

constexpr int TPQ = 480;

// `notes` equal notes at once, each on its own channel (never the drum channel),
// at `velocity`, for two seconds: the sines add up in phase.
std::vector<uint8_t> chord_song(int notes, int velocity) {
    MidiTrack tempo;
    tempo.tempo(0, 500000).end();
    MidiTrack track;
    std::vector<int> channels;
    for (int c = 0; c < 16 && static_cast<int>(channels.size()) < notes; ++c)
        if (c != 9) channels.push_back(c);
    for (int c : channels) track.program(0, c, 0).note_on(0, c, 60, velocity);
    uint32_t wait = 4 * TPQ;
    for (int c : channels) {
        track.note_off(wait, c, 60);
        wait = 0;
    }
    track.end();
    return build_midi_file(1, TPQ, {tempo, track});
}

class CliVolumeTest : public ::testing::Test {
protected:
    void SetUp() override {
        write_sine_configuration(dir.path());
        dir.write("loud.mid", chord_song(15, 127));
        dir.write("quiet.mid", chord_song(2, 60));
    }

    ProgramRun run(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), {"-c", "test.cfg"});
        return run_sonivera_program(dir.path(), args, input, isolated_environment(dir.path()));
    }

    // Renders to `name` and returns its audio, failing the test on a bad run.
    std::vector<uint8_t> render(std::vector<std::string> args, const std::string& name, ProgramRun* out = nullptr) {
        args.insert(args.end(), {"-o", name});
        ProgramRun r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        if (out) *out = r;
        return read_wav(dir.file(name)).data;
    }

    TempDir dir;
};

bool clipped(const ProgramRun& r) { return r.err.find("samples clipped") != std::string::npos; }

// The volume that -v reports for a song, or -1.
int volume_told(const ProgramRun& r, const std::string& song) {
    const std::string prefix = song + ": volume ";
    size_t at = r.err.find(prefix);
    return at == std::string::npos ? -1 : std::atoi(r.err.c_str() + at + prefix.size());
}

// Renders of a song: each prints its statistics once at -v.
int renders_in(const ProgramRun& r) {
    int count = 0;
    for (size_t at = r.err.find("Playing time:"); at != std::string::npos; at = r.err.find("Playing time:", at + 1))
        ++count;
    return count;
}

int16_t peak_of(const std::vector<uint8_t>& data) {
    int peak = 0;
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        int v = static_cast<int16_t>(data[i] | (data[i + 1] << 8));
        peak = std::max(peak, std::abs(v));
    }
    return static_cast<int16_t>(std::min(peak, 32767));
}

TEST_F(CliVolumeTest, ASongThatClipsAt45TakesTheLargestVolumeBelowThatDoesNot) {
    ProgramRun chosen_run;
    std::vector<uint8_t> chosen = render({"-v", "loud.mid"}, "default.wav", &chosen_run);
    EXPECT_FALSE(clipped(chosen_run)) << chosen_run.err;
    int volume = volume_told(chosen_run, "loud.mid");
    ASSERT_GT(volume, 0) << chosen_run.err;
    ASSERT_LT(volume, 45) << chosen_run.err;
    EXPECT_NE(chosen_run.err.find("loud.mid: volume " + std::to_string(volume) + " (45 would clip)"),
              std::string::npos);
    // 45 and the chosen volume are rendered whole (each reports its playing
    // time); the try one above the chosen volume is over at its first clip.
    EXPECT_EQ(renders_in(chosen_run), 2) << chosen_run.err;

    // It is exactly what -g gives for that volume, and one more clips.
    ProgramRun same_run;
    EXPECT_EQ(render({"-v", "-g", std::to_string(volume), "loud.mid"}, "same.wav", &same_run), chosen);
    EXPECT_EQ(renders_in(same_run), 1);
    EXPECT_FALSE(clipped(same_run)) << same_run.err;
    ProgramRun louder_run;
    render({"-g", std::to_string(volume + 1), "loud.mid"}, "louder.wav", &louder_run);
    EXPECT_TRUE(clipped(louder_run)) << louder_run.err;

    // -g 45 keeps 45, clips, and says so.
    ProgramRun forced_run;
    std::vector<uint8_t> forced = render({"-v", "-g", "45", "loud.mid"}, "forced.wav", &forced_run);
    EXPECT_TRUE(clipped(forced_run)) << forced_run.err;
    EXPECT_EQ(volume_told(forced_run, "loud.mid"), 45);
    EXPECT_GT(peak_of(forced), peak_of(chosen));
}

TEST_F(CliVolumeTest, ASongThatDoesNotClipAt45IsRenderedOnceAt45) {
    ProgramRun default_run;
    std::vector<uint8_t> by_default = render({"-v", "quiet.mid"}, "default.wav", &default_run);
    EXPECT_EQ(renders_in(default_run), 1) << default_run.err;
    EXPECT_NE(default_run.err.find("quiet.mid: volume 45 (the default)"), std::string::npos) << default_run.err;
    EXPECT_EQ(render({"-g", "45", "quiet.mid"}, "fixed.wav"), by_default);
}

TEST_F(CliVolumeTest, AutoMakesAQuietSongAsLoudAsItCanBeWithoutClipping) {
    ProgramRun auto_run;
    std::vector<uint8_t> loudest = render({"-v", "--volume=auto", "quiet.mid"}, "auto.wav", &auto_run);
    EXPECT_FALSE(clipped(auto_run)) << auto_run.err;
    int volume = volume_told(auto_run, "quiet.mid");
    ASSERT_GT(volume, 45) << auto_run.err;
    ASSERT_LT(volume, 800) << auto_run.err;
    EXPECT_LE(renders_in(auto_run), 4) << auto_run.err;
    EXPECT_GT(peak_of(loudest), 2 * peak_of(render({"quiet.mid"}, "default.wav")));
    EXPECT_EQ(render({"-g", std::to_string(volume), "quiet.mid"}, "same.wav"), loudest);
    ProgramRun louder_run;
    render({"-g", std::to_string(volume + 1), "quiet.mid"}, "louder.wav", &louder_run);
    EXPECT_TRUE(clipped(louder_run)) << louder_run.err;

    // A song that clips at 45 comes down as far as without auto.
    ProgramRun loud_auto;
    std::vector<uint8_t> loud = render({"-v", "-g", "auto", "loud.mid"}, "loud_auto.wav", &loud_auto);
    EXPECT_FALSE(clipped(loud_auto)) << loud_auto.err;
    EXPECT_EQ(loud, render({"loud.mid"}, "loud_default.wav"));
}

TEST_F(CliVolumeTest, StandardOutputAndInputGiveTheSameBytesAsFiles) {
    struct Case {
        std::vector<std::string> options;
        std::string song;
    } cases[] = {{{}, "loud.mid"}, {{}, "quiet.mid"}, {{"--volume=auto"}, "quiet.mid"}, {{"-t", "raw", "-e", "u8"}, "loud.mid"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.song + (c.options.empty() ? "" : " " + c.options.front()));
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-o", "file.out", c.song});
        ProgramRun to_file = run(args);
        ASSERT_EQ(to_file.status, 0) << to_file.err;
        std::vector<uint8_t> file = read_file_bytes(dir.file("file.out"));

        args = c.options;
        args.insert(args.end(), {"-o", "-", "-"});
        ProgramRun piped = run(args, dir.file(c.song));
        ASSERT_EQ(piped.status, 0) << piped.err;
        std::vector<uint8_t> out = read_file_bytes(piped.out_path);
        ASSERT_EQ(out.size(), file.size());
        // A WAVE header on standard output leaves its sizes unknown.
        size_t header = c.options.empty() || c.options.front() != "-t" ? 44 : 0;
        EXPECT_TRUE(std::equal(out.begin() + static_cast<long>(header), out.end(), file.begin() + static_cast<long>(header)));
    }
}

// The renders of a song that -v reports, in order: their volumes, and whether
// each was only measured.
struct RenderTold {
    int volume;
    bool measured;
};
std::vector<RenderTold> renders_told(const ProgramRun& r, const std::string& song) {
    std::vector<RenderTold> told;
    const std::string prefix = song + ": render ";
    for (size_t at = r.err.find(prefix); at != std::string::npos; at = r.err.find(prefix, at + 1)) {
        size_t volume = r.err.find("at volume ", at);
        size_t line_end = r.err.find('\n', at);
        told.push_back({std::atoi(r.err.c_str() + volume + 10),
                        r.err.substr(at, line_end - at).find("measured only") != std::string::npos});
    }
    return told;
}

// A song that fits at 45 is rendered once, one that clips twice: the render at
// the volume computed from the first is the output. With --volume=auto the
// first is only measured (most songs do not stay at 45). The volume is still
// the largest that does not clip.
TEST_F(CliVolumeTest, ASongIsRenderedOnceWhenItFitsAndTwiceWhenItClips) {
    dir.write("louder.mid", chord_song(15, 100));
    dir.write("loudest.mid", chord_song(12, 127));
    struct Case {
        std::string song;
        std::vector<std::string> options;
        size_t renders;
    };
    const Case cases[] = {{"quiet.mid", {}, 1},     {"loud.mid", {}, 2},
                          {"louder.mid", {}, 2},    {"loudest.mid", {}, 2},
                          {"quiet.mid", {"--volume=auto"}, 2}, {"loud.mid", {"--volume=auto"}, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.song + (c.options.empty() ? "" : " auto"));
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-v", c.song});
        ProgramRun chosen_run;
        std::vector<uint8_t> chosen = render(args, "chosen.wav", &chosen_run);
        EXPECT_FALSE(clipped(chosen_run)) << chosen_run.err;
        std::vector<RenderTold> told = renders_told(chosen_run, c.song);
        ASSERT_EQ(told.size(), c.renders) << chosen_run.err;
        int volume = volume_told(chosen_run, c.song);
        EXPECT_EQ(told.back().volume, volume);
        for (size_t i = 0; i < told.size(); ++i)
            EXPECT_EQ(told[i].measured, i == 0 && !c.options.empty()) << told[i].volume;
        // The largest that does not clip.
        ProgramRun louder_run;
        render({"-g", std::to_string(volume + 1), c.song}, "louder.wav", &louder_run);
        EXPECT_TRUE(clipped(louder_run) || volume == 45) << louder_run.err;
        EXPECT_EQ(render({"-g", std::to_string(volume), c.song}, "same.wav"), chosen);
    }
}

TEST_F(CliVolumeTest, AClippingRenderShowsWhichRenderItIsInTheProgressLine) {
    ProgramRun r = run({"--progress=always", "-v", "-o", "out.wav", "loud.mid"});
    ASSERT_EQ(r.status, 0) << r.err;
    size_t second = r.err.find("(render 2)");
    ASSERT_NE(second, std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind("(render", second - 1), std::string::npos) << "the first render is not numbered";
    // Within each render the percentage only grows.
    for (const auto& [from, to] : {std::pair<size_t, size_t>{0, second}, {second, r.err.size()}}) {
        int last = -1;
        for (size_t at = r.err.find('%', from); at != std::string::npos && at < to; at = r.err.find('%', at + 1)) {
            int percent = std::atoi(r.err.c_str() + r.err.rfind(' ', at - 1 - (r.err[at - 1] == ' ')) + 1);
            EXPECT_GE(percent, last) << r.err.substr(from, to - from);
            last = percent;
        }
    }
}

// A bank so loud that even volume 1 clips: the song is rendered at 1, never at
// 0 (silence), and the warning says that every volume clips.
TEST_F(CliVolumeTest, ASongThatClipsAtEveryVolumeIsRenderedAtOneAndSaysSo) {
    write_patch(dir.file("full.pat"), single_sample_patch(constant_patch_sample(32767, 44100)));
    dir.write("full.cfg", "dir " + dir.path() + "\nbank 0\n0 full.pat amp=800\n");
    MidiTrack track;
    for (int c = 0; c < 16; ++c)
        if (c != 9) track.controller(0, c, 7, 127).controller(0, c, 11, 127);
    for (int n = 0; n < 30; ++n) track.note_on(0, n % 15 < 9 ? n % 15 : n % 15 + 1, 40 + n, 127);
    track.note_off(TPQ, 0, 40).end();
    dir.write("full.mid", build_midi_file(0, TPQ, {track}));
    for (const std::vector<std::string>& mode : {std::vector<std::string>{}, {"--volume=auto"}}) {
        SCOPED_TRACE(mode.empty() ? "default" : "auto");
        std::vector<std::string> args = {"-c", "full.cfg", "-v"};
        args.insert(args.end(), mode.begin(), mode.end());
        args.insert(args.end(), {"-o", "full.wav", "full.mid"});
        ProgramRun r = run_sonivera_program(dir.path(), args, "", isolated_environment(dir.path()));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(volume_told(r, "full.mid"), 1) << r.err;
        EXPECT_NE(r.err.find("full.mid: volume 1 (it clips at every volume)"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("samples clipped (it clips at every volume)"), std::string::npos) << r.err;
        EXPECT_GT(peak_of(read_wav(dir.file("full.wav")).data), 30000);
    }
}

// Freeing the instruments after each song must not take them from any render
// of the volume choice: every way of choosing the volume, to every kind of
// output, alone and in parallel, gives the bytes it gives without the option.
TEST_F(CliVolumeTest, FreeInstrumentsChangesNoRender) {
    dir.write("medium.mid", chord_song(8, 100));
    const std::vector<std::string> songs = {"loud.mid", "quiet.mid", "medium.mid"};
    const std::vector<std::vector<std::string>> volumes = {{}, {"--volume=auto"}, {"-g", "30"}};
    enum Output { FILE_OUTPUT, DIRECTORY, STANDARD_OUTPUT };
    int run_number = 0;
    for (const std::vector<std::string>& volume : volumes) {
        for (Output output : {FILE_OUTPUT, DIRECTORY, STANDARD_OUTPUT}) {
            for (const char* jobs : {"1", "3"}) {
                // The audio of each song, with and without the option.
                std::vector<std::vector<uint8_t>> audio[2];
                int status[2];
                for (int free_them = 0; free_them < 2; ++free_them) {
                    SCOPED_TRACE((volume.empty() ? std::string("default") : volume.back()) + ", output " +
                                 std::to_string(output) + ", -j " + jobs + (free_them ? ", freed" : ""));
                    const std::string name = "run" + std::to_string(++run_number);
                    std::vector<std::string> args = volume;
                    args.insert(args.end(), {"-j", jobs});
                    if (free_them) args.push_back("--free-instruments");
                    if (output == FILE_OUTPUT) args.insert(args.end(), {"-o", name + ".wav", songs[0]});
                    if (output == STANDARD_OUTPUT) args.insert(args.end(), {"-o", "-", songs[0]});
                    if (output == DIRECTORY) {
                        args.insert(args.end(), {"-o", name + "/"});
                        args.insert(args.end(), songs.begin(), songs.end());
                    }
                    ProgramRun r = run(args);
                    status[free_them] = r.status;
                    if (r.status != 0) continue;
                    if (output == FILE_OUTPUT) audio[free_them].push_back(read_wav(dir.file(name + ".wav")).data);
                    if (output == STANDARD_OUTPUT) audio[free_them].push_back(read_wav(r.out_path).data);
                    if (output == DIRECTORY)
                        for (const std::string& song : songs)
                            audio[free_them].push_back(
                                read_wav(dir.file(name + "/" + song.substr(0, song.size() - 4) + ".wav")).data);
                    for (const std::vector<uint8_t>& a : audio[free_them]) EXPECT_GT(peak_of(a), 1000);
                }
                // One file or standard output takes one song: more jobs are refused alike.
                const bool refused = output != DIRECTORY && std::string(jobs) == "3";
                EXPECT_EQ(status[0], refused ? 2 : 0);
                EXPECT_EQ(status[1], status[0]);
                EXPECT_EQ(audio[1], audio[0]);
            }
        }
    }
}

}  // namespace
