// The sonivera program never destroys a file and reports every failure: outputs
// that are inputs, inputs that cannot be read, full disks, closed pipes, device
// nodes, bad SoundFonts, interrupts of batches (from a terminal, by SIGTERM, a
// worker killed) and their resumption, exact --max-time cuts, and the terminal
// through Ctrl-Z and fg.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cli/build_paths.h"
#include "cli_runner.h"
#include "output/file_output.h"
#include "support/recorder.h"
#include "support/sound_file.h"
#include "tools/fixtures/midi_writer.h"
#include "tools/fixtures/patch_writer.h"
#include "tools/fixtures/soundfont_writer.h"

#ifndef _WIN32
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

constexpr int32_t TPQ = 480;  // at the default tempo a quarter lasts half a second

// One track of `notes` notes of `quarters` each, one after the other.
std::vector<uint8_t> melody(int32_t notes, int32_t quarters, int first_note = 60) {
    MidiTrack track;
    track.program(0, 0, 0);
    for (int32_t i = 0; i < notes; ++i)
        track.note_on(0, 0, first_note + i % 12, 100).note_off(static_cast<uint32_t>(quarters * TPQ), 0,
                                                                first_note + i % 12);
    track.end();
    return build_midi_file(0, TPQ, {track});
}

#ifndef _WIN32
// For the interrupt tests, which need POSIX signals.

// The key of a chord's `i`th note: up to 80 notes all on keys of their own, since
// a key struck again takes over its voice.
int32_t chord_key(int32_t i, int32_t seed) { return 24 + (i * 7 + seed) % 80; }

// `voices` notes held together for `seconds`: slow enough to render that a
// batch of them is caught in the middle.
std::vector<uint8_t> chord(int32_t voices, int32_t seconds, int32_t seed) {
    MidiTrack track;
    track.program(0, 0, 0);
    for (int32_t i = 0; i < voices; ++i) track.note_on(0, 0, chord_key(i, seed), 90);
    for (int32_t i = 0; i < voices; ++i)
        track.note_off(i == 0 ? static_cast<uint32_t>(seconds * 2 * TPQ) : 0, 0, chord_key(i, seed));
    track.end();
    return build_midi_file(0, TPQ, {track});
}

bool starts_with(const std::vector<uint8_t>& whole, const std::vector<uint8_t>& part) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}
#endif

class SafeOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        write_sine_configuration(dir.path());
        dir.write("song.mid", melody(2, 2));
    }

    ProgramRun run(const std::vector<std::string>& args) {
        return run_sonivera_program(dir.path(), args, "", isolated_environment(dir.path()));
    }

    std::vector<uint8_t> bytes(const std::string& name) const { return read_file_bytes(dir.file(name)); }

    // The temporary files left in `subdirectory` (hidden, ending in ".tmp").
    std::vector<std::string> temporary_files(const std::string& subdirectory = "") const {
        std::vector<std::string> found;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir.file(subdirectory), ec)) {
            std::string name = entry.path().filename().string();
            if (name.size() > 4 && name[0] == '.' && name.compare(name.size() - 4, 4, ".tmp") == 0)
                found.push_back(name);
        }
        return found;
    }

    TempDir dir;
};

// Nor is the SoundFont or the configuration the program reads.
TEST_F(SafeOutputTest, AnOutputThatIsAnInputOrAnInstrumentFileIsRefusedAndTheFileKept) {
    const std::vector<uint8_t> original = bytes("song.mid");
    const std::vector<uint8_t> bank = read_file_bytes(SONIVERA_BUILTIN_BANK_FILE);
    ASSERT_GT(bank.size(), 1000u);
    dir.write("bank.sf2", bank);
    const std::vector<uint8_t> configuration = bytes("test.cfg");
#ifdef _WIN32
    // Another name of the same file, as Windows programs make one.
    fs::create_hard_link(dir.file("song.mid"), dir.file("link.mid"));
    fs::create_hard_link(dir.file("bank.sf2"), dir.file("bank-link.sf2"));
#else
    ASSERT_EQ(symlink("song.mid", dir.file("link.mid").c_str()), 0);
    ASSERT_EQ(symlink("bank.sf2", dir.file("bank-link.sf2").c_str()), 0);
#endif
    const char* input = "is the input file";
    const char* instruments = "is the instrument file";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* refusal;
    };
    const Case cases[] = {
        {"the same name", {"-o", "song.mid", "song.mid"}, input},
        {"a relative path", {"-o", "./song.mid", "song.mid"}, input},
        {"an absolute path", {"-o", dir.file("song.mid"), "song.mid"}, input},
        {"through a link as output", {"-o", "link.mid", "song.mid"}, input},
        {"through a link as input", {"-o", "song.mid", "link.mid"}, input},
        {"among several, into the input's directory", {"-o", "./", "-t", "raw", "other.mid", "song.raw"}, input},
        {"the bank", {"-f", "bank.sf2", "-o", "bank.sf2", "song.mid"}, instruments},
        {"the bank through a link", {"-f", "bank-link.sf2", "-o", "./bank.sf2", "song.mid"}, instruments},
        {"the configuration", {"-o", "test.cfg", "song.mid"}, instruments},
        {"the configuration, as raw", {"-t", "raw", "-o", dir.file("test.cfg"), "song.mid"}, instruments},
        {"the configuration found in the current directory", {"-o", "sonivera.cfg", "song.mid"}, instruments},
    };
    dir.write("sonivera.cfg", configuration);
    dir.write("other.mid", melody(1, 1));
    dir.write("song.raw", original);  // a MIDI file with an odd name, renamed into itself
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args;
        if (c.args[1] != "sonivera.cfg") args = {"-c", "test.cfg"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProgramRun r = run(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
        EXPECT_EQ(bytes("sonivera.cfg"), configuration);
        EXPECT_EQ(bytes("song.mid"), original);
        EXPECT_EQ(bytes("song.raw"), original);
        EXPECT_EQ(bytes("bank.sf2"), bank);
        EXPECT_EQ(bytes("test.cfg"), configuration);
        EXPECT_TRUE(temporary_files().empty());
    }
    // The other input of the batch is still rendered.
    EXPECT_GT(bytes("other.raw").size(), 0u);
}

TEST_F(SafeOutputTest, AnInputThatCannotBeReadLeavesAnExistingOutputAlone) {
    fs::create_directories(dir.file("renders"));
    const std::string good = "a complete render from before";
    dir.write("song.wav", good);
    dir.write("renders/sogn.wav", good);
    dir.write("broken.mid", std::string("MThd but nothing more"));
    dir.write("renders/broken.wav", good);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* kept;
    };
    const Case cases[] = {
        {"one file", {"-o", "song.wav", "sogn.mid"}, "song.wav"},
        {"directory mode", {"-o", "renders/", "sogn.mid"}, "renders/sogn.wav"},
        {"not a MIDI file", {"-o", "renders/", "broken.mid"}, "renders/broken.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-c", "test.cfg"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProgramRun r = run(args);
        EXPECT_EQ(r.status, 1) << r.err;
        std::vector<uint8_t> kept = bytes(c.kept);
        EXPECT_EQ(std::string(kept.begin(), kept.end()), good);
        EXPECT_TRUE(temporary_files().empty());
        EXPECT_TRUE(temporary_files("renders").empty());
    }
}

TEST_F(SafeOutputTest, ACompleteRenderReplacesTheOldFileWithItsPermissions) {
    dir.write("song.wav", std::string("old"));
#ifndef _WIN32
    ASSERT_EQ(chmod(dir.file("song.wav").c_str(), 0600), 0);
#endif
    ProgramRun r = run({"-c", "test.cfg", "-o", "song.wav", "song.mid"});
    ASSERT_EQ(r.status, 0) << r.err;
    WavInfo w = read_wav(dir.file("song.wav"));
    EXPECT_TRUE(w.valid);
    EXPECT_EQ(w.data_size, w.data.size());
#ifndef _WIN32
    struct stat info {};
    ASSERT_EQ(stat(dir.file("song.wav").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif
    EXPECT_TRUE(temporary_files().empty());
}

TEST_F(SafeOutputTest, ASongNamedLikeAnUnfinishedRenderKeepsItsOutput) {
    dir.write("song.part.mid", melody(1, 1));
    ProgramRun r = run({"-c", "test.cfg", "-o", "out/", "song.part.mid", "song.mid"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_wav(dir.file("out/song.part.wav")).valid);
    EXPECT_TRUE(read_wav(dir.file("out/song.wav")).valid);
}

// An unfinished render is kept as "NAME.part", a name no output has: the
// outputs of songs named like unfinished renders (and the user's files of such
// names) are left alone by the render, the interrupt and the resume of another.
TEST_F(SafeOutputTest, AnUnfinishedNameIsNeverAnotherSongsOutput) {
    dir.write("x.mid", melody(2, 1));
    dir.write("x.part.mid", melody(3, 1, 50));
    ProgramRun both = run({"-c", "test.cfg", "-o", "out/", "x.part.mid", "x.mid"});
    ASSERT_EQ(both.status, 0) << both.err;
    const std::vector<uint8_t> other = bytes("out/x.part.wav");
    ASSERT_TRUE(parse_wav(other).valid);
    for (const auto& args : {std::vector<std::string>{"-c", "test.cfg", "-o", "out/", "x.mid"},
                             std::vector<std::string>{"-c", "test.cfg", "--skip-existing", "-o", "out/", "x.mid"}}) {
        ProgramRun alone = run(args);
        ASSERT_EQ(alone.status, 0) << alone.err;
        EXPECT_EQ(bytes("out/x.part.wav"), other);
        EXPECT_TRUE(read_wav(dir.file("out/x.wav")).valid);
    }
}

#ifndef _WIN32  // needs a symbolic link, dangling too
// A link given as the output is written through, whether its target exists or
// not: the link stays, and the file it names holds the render.
TEST_F(SafeOutputTest, ALinkAsOutputIsWrittenThroughLiveOrDangling) {
    ProgramRun reference = run({"-c", "test.cfg", "-o", "reference.wav", "song.mid"});
    ASSERT_EQ(reference.status, 0) << reference.err;
    struct Case {
        const char* name;
        bool target_exists;
    };
    for (const Case& c : {Case{"live", true}, Case{"dangling", false}}) {
        SCOPED_TRACE(c.name);
        const std::string target = std::string(c.name) + "-target.wav";
        const std::string link = std::string(c.name) + ".wav";
        if (c.target_exists) dir.write(target, std::string("old"));
        ASSERT_EQ(symlink(target.c_str(), dir.file(link).c_str()), 0);
        ProgramRun r = run({"-c", "test.cfg", "-o", link, "song.mid"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir.file(link))));
        EXPECT_EQ(bytes(target), bytes("reference.wav"));
        EXPECT_TRUE(temporary_files().empty());
    }
}
#endif

TEST_F(SafeOutputTest, BadSoundFontsAreErrorsThatNameTheFileAndRenderNothing) {
    dir.write("text.sf2", std::string("this is a text file, not a bank\n"));
    std::vector<uint8_t> bank = read_file_bytes(SONIVERA_BUILTIN_BANK_FILE);
    ASSERT_GT(bank.size(), 1000u);
    bank.resize(bank.size() / 2);
    dir.write("half.sf2", bank);
    dir.write("empty.sf2", sf_writer::write_soundfont(sf_writer::Font{}));
    dir.write("bare.cfg", std::string("# only the SoundFont\n"));
    dir.write("names-half.cfg", std::string("soundfont half.sf2\n"));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {"missing", {"-c", "bare.cfg", "-f", "nosuch.sf2"}, "nosuch.sf2: " + std::string(std::strerror(ENOENT))},
        {"not a SoundFont", {"-c", "bare.cfg", "-f", "text.sf2"}, "text.sf2: not a SoundFont file"},
        {"truncated", {"-c", "bare.cfg", "-f", "half.sf2"}, "half.sf2: truncated"},
        {"no instruments", {"-c", "bare.cfg", "-f", "empty.sf2"}, "empty.sf2: holds no instruments"},
        {"named by the configuration", {"-c", "names-half.cfg"}, "half.sf2: truncated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", "out.wav", "song.mid"});
        ProgramRun r = run(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir.file("out.wav")));
        EXPECT_TRUE(temporary_files().empty());
    }
}

TEST_F(SafeOutputTest, AFoundConfigurationFindsItsFilesInItsOwnDirectory) {
    fs::create_directories(dir.file("home/.config/sonivera"));
    fs::copy_file(dir.file("sine.pat"), dir.file("home/.config/sonivera/beside.pat"));
    dir.write("home/.config/sonivera/sonivera.cfg", std::string("bank 0\n0 beside.pat\n"));
    std::vector<std::string> env = isolated_environment(dir.path());
    env.push_back("HOME=" + dir.file("home"));
    env.push_back("XDG_CONFIG_HOME=");
    ProgramRun r = run_sonivera_program(dir.path(), {"-o", "found.wav", "song.mid"}, "", env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("No instrument"), std::string::npos) << r.err;
    EXPECT_GT(rms_16bit(read_wav(dir.file("found.wav")), 0, 22050), 100.0);
}

// POSIX only: each test below needs one of fork with set-up in the child,
// signals sent with kill(), FIFOs, a file size limit, a terminal or mknod.
#ifndef _WIN32

// Starts sonivera in `directory` with standard input from /dev/null and the other
// two streams to files there ("stdout.bin", "stderr.txt"); `prepare` runs in the
// new process just before the program, and may change all that.
pid_t start_program(const std::string& directory, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, const std::function<void()>& prepare) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (chdir(directory.c_str()) != 0) _exit(126);
    int in = open("/dev/null", O_RDONLY);
    int out = open("stdout.bin", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    for (const std::string& e : env) {
        size_t eq = e.find('=');
        if (eq + 1 == e.size()) unsetenv(e.substr(0, eq).c_str());
        else setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    prepare();
    std::vector<std::string> words = {SONIVERA_PROGRAM};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    execv(SONIVERA_PROGRAM, argv.data());
    _exit(127);
}

int wait_for_status(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits (up to a generous limit) until `ready` holds; false when the program
// ended first or the limit passed.
bool wait_while_running(pid_t pid, const std::function<bool()>& ready) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!ready()) {
        int status;
        if (waitpid(pid, &status, WNOHANG) != 0) return false;
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::string read_text(const std::string& path) {
    std::vector<uint8_t> b = read_file_bytes(path);
    return std::string(b.begin(), b.end());
}

// The pids of the processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> children;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::string stat = read_text(entry.path().string() + "/stat");
        size_t close_paren = stat.rfind(')');
        if (close_paren == std::string::npos) continue;
        char state;
        int ppid;
        if (std::sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
            children.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return children;
}

// A batch of songs that each take a while to render, and their complete
// renders made one at a time.
class BatchInterruptTest : public SafeOutputTest {
protected:
    void SetUp() override {
        SafeOutputTest::SetUp();
        if (IsSkipped()) return;
        for (int32_t i = 0; i < SONGS; ++i) {
            songs.push_back("b" + std::to_string(i) + ".mid");
            dir.write(songs.back(), chord(32, 20, i));
        }
        ProgramRun reference = run(batch_args("ref/", {"-j", "1"}));
        ASSERT_EQ(reference.status, 0) << reference.err;
    }

    std::vector<std::string> batch_args(const std::string& output, const std::vector<std::string>& extra) const {
        std::vector<std::string> args = {"-c", "test.cfg", "--volume=10", "-o", output};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), songs.begin(), songs.end());
        return args;
    }

    static std::string wav_of(const std::string& song) { return song.substr(0, song.size() - 4) + ".wav"; }
    static std::string part_of(const std::string& song) { return song.substr(0, song.size() - 4) + ".wav.part"; }

    // True once `count` temporary files in `subdirectory` hold some audio each.
    bool renders_in_flight(const std::string& subdirectory, size_t count) const {
        size_t busy = 0;
        for (const std::string& name : temporary_files(subdirectory)) {
            std::error_code ec;
            if (fs::file_size(dir.file(subdirectory + "/" + name), ec) >= 64 * 1024 && !ec) ++busy;
        }
        return busy >= count;
    }

    static constexpr int32_t SONGS = 7;
    std::vector<std::string> songs;
};

TEST_F(BatchInterruptTest, AnInterruptKeepsCutSongsMarkedAndAResumeCompletesTheSet) {
    struct Case {
        const char* name;
        bool whole_group;  // as a terminal sends Ctrl-C: to every process of the group
        int signal;
    };
    const Case cases[] = {{"Ctrl-C at a terminal", true, SIGINT}, {"SIGTERM to the program", false, SIGTERM}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = std::string(c.whole_group ? "group" : "term") + "/";
        pid_t pid = start_program(dir.path(), batch_args(out, {"-j", "4"}), isolated_environment(dir.path()),
                                  [] { setpgid(0, 0); });
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(wait_while_running(pid, [&] { return renders_in_flight(out, 4); })) << "ended before the signal";
        kill(c.whole_group ? -pid : pid, c.signal);
        EXPECT_EQ(wait_for_status(pid), 130);
        std::string err = read_text(dir.file("stderr.txt"));
        EXPECT_NE(err.find(" cut, "), std::string::npos) << err;
        int32_t cut = 0, complete = 0;
        for (const std::string& song : songs) {
            const std::vector<uint8_t> reference = bytes("ref/" + wav_of(song));
            if (fs::exists(dir.file(out + wav_of(song)))) {
                ++complete;
                EXPECT_EQ(bytes(out + wav_of(song)), reference) << song;
            }
            if (!fs::exists(dir.file(out + part_of(song)))) continue;
            ++cut;
            EXPECT_FALSE(fs::exists(dir.file(out + wav_of(song)))) << song;
            const std::vector<uint8_t> part = bytes(out + part_of(song));
            WavInfo w = parse_wav(part);
            ASSERT_TRUE(w.valid) << song;
            EXPECT_EQ(w.data_size, part.size() - 44) << song;
            EXPECT_EQ(w.riff_size, part.size() - 8) << song;
            EXPECT_TRUE(starts_with(parse_wav(reference).data, w.data)) << song;
        }
        EXPECT_GE(cut, 1);
        EXPECT_TRUE(temporary_files(out).empty());

        ProgramRun resumed = run(batch_args(out, {"-j", "4", "--skip-existing"}));
        ASSERT_EQ(resumed.status, 0) << resumed.err;
        const std::string summary =
            std::to_string(SONGS - complete) + " rendered, 0 failed, " + std::to_string(complete) + " skipped";
        EXPECT_NE(resumed.err.find(summary), std::string::npos) << resumed.err;
        for (const std::string& song : songs) {
            EXPECT_EQ(bytes(out + wav_of(song)), bytes("ref/" + wav_of(song))) << song;
            EXPECT_FALSE(fs::exists(dir.file(out + part_of(song)))) << song;
        }
        EXPECT_TRUE(temporary_files(out).empty());
    }
}

TEST_F(BatchInterruptTest, AWorkerKilledLeavesNoFileUnderAFinalName) {
    pid_t pid = start_program(dir.path(), batch_args("out/", {"-j", "2"}), isolated_environment(dir.path()), [] {});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_while_running(pid, [&] { return renders_in_flight("out", 2); })) << "ended too soon";
    std::vector<pid_t> workers = children_of(pid);
    ASSERT_EQ(workers.size(), 2u);
    kill(workers[0], SIGKILL);
    EXPECT_EQ(wait_for_status(pid), 1);
    std::string err = read_text(dir.file("stderr.txt"));
    EXPECT_NE(err.find("not rendered (its worker ended early)"), std::string::npos) << err;
    int32_t complete = 0;
    for (const std::string& song : songs) {
        EXPECT_FALSE(fs::exists(dir.file("out/" + part_of(song)))) << song;
        if (!fs::exists(dir.file("out/" + wav_of(song)))) continue;
        ++complete;
        EXPECT_EQ(bytes("out/" + wav_of(song)), bytes("ref/" + wav_of(song))) << song;
    }
    EXPECT_EQ(complete, SONGS - 1);
    EXPECT_TRUE(temporary_files("out").empty());
}

// The same rules hold for a compressed format: the cut songs are closed FLAC
// files that decode to the start of their complete renders, and a resume
// replaces them with the complete ones.
TEST_F(BatchInterruptTest, CutFlacFilesDecodeAndAResumeCompletesThem) {
    const auto flac_of = [](const std::string& song) { return song.substr(0, song.size() - 4) + ".flac"; };
    const auto part_flac_of = [&](const std::string& song) { return unfinished_output_name(flac_of(song)); };
    pid_t pid = start_program(dir.path(), batch_args("out/", {"-t", "flac", "-j", "3"}),
                              isolated_environment(dir.path()), [] { setpgid(0, 0); });
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_while_running(pid, [&] { return renders_in_flight("out", 3); })) << "ended before the signal";
    kill(-pid, SIGINT);
    EXPECT_EQ(wait_for_status(pid), 130);
    int32_t cut = 0;
    for (const std::string& song : songs) {
        const std::vector<int16_t> reference = wav_samples(parse_wav(bytes("ref/" + wav_of(song))).data);
        if (!fs::exists(dir.file("out/" + part_flac_of(song)))) continue;
        ++cut;
        EXPECT_FALSE(fs::exists(dir.file("out/" + flac_of(song)))) << song;
        DecodedAudio part = decode_sound_file(dir.file("out/" + part_flac_of(song)));
        ASSERT_TRUE(part.valid) << song << ": " << part.error;
        EXPECT_EQ(part.frames, static_cast<int64_t>(part.samples.size() / 2)) << song;
        EXPECT_GT(part.samples.size(), 0u) << song;
        EXPECT_LT(part.samples.size(), reference.size()) << song;
        EXPECT_TRUE(std::equal(part.samples.begin(), part.samples.end(), reference.begin())) << song;
    }
    EXPECT_GE(cut, 1);
    EXPECT_TRUE(temporary_files("out").empty());

    ProgramRun resumed = run(batch_args("out/", {"-t", "flac", "-j", "3", "--skip-existing"}));
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    for (const std::string& song : songs) {
        DecodedAudio whole = decode_sound_file(dir.file("out/" + flac_of(song)));
        ASSERT_TRUE(whole.valid) << song << ": " << whole.error;
        EXPECT_TRUE(whole.samples == wav_samples(parse_wav(bytes("ref/" + wav_of(song))).data)) << song;
        EXPECT_FALSE(fs::exists(dir.file("out/" + part_flac_of(song)))) << song;
    }
    EXPECT_TRUE(temporary_files("out").empty());
}

// Whether the file holds disk room past its last byte: the room reserved for
// a whole song that a cut song did not fill must be given back.
bool holds_room_past_its_end(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return false;
    const auto block = static_cast<int64_t>(info.st_blksize);
    const int64_t needed = (static_cast<int64_t>(info.st_size) + block - 1) / block * block;
    return static_cast<int64_t>(info.st_blocks) * 512 > needed;
}

// With --stems a cut song keeps its mix and its stems under their unfinished
// names, all closed, valid and of one length, with no disk room reserved for
// the rest of the song; the resume completes the set.
TEST_F(BatchInterruptTest, CutStemsAreKeptUnfinishedAndAResumeCompletesThem) {
    const std::string stem = "ch01 Acoustic Grand Piano";
    const auto song_dir = [](const std::string& song) { return "out/" + song.substr(0, song.size() - 4) + "/"; };
    const auto busy_songs = [&] {
        size_t busy = 0;
        for (const std::string& song : songs) busy += renders_in_flight(song_dir(song), 2) ? 1 : 0;
        return busy;
    };
    pid_t pid = start_program(dir.path(), batch_args("out/", {"--stems", "-j", "3"}), isolated_environment(dir.path()),
                              [] { setpgid(0, 0); });
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_while_running(pid, [&] { return busy_songs() >= 3; })) << "ended before the signal";
    kill(-pid, SIGINT);
    EXPECT_EQ(wait_for_status(pid), 130);
    int32_t cut = 0;
    for (const std::string& song : songs) {
        const std::string at = song_dir(song);
        EXPECT_TRUE(temporary_files(at).empty()) << song;
        if (!fs::exists(dir.file(at + unfinished_output_name("mix.wav")))) continue;
        ++cut;
        EXPECT_FALSE(fs::exists(dir.file(at + "mix.wav"))) << song;
        const std::vector<uint8_t> mix = bytes(at + unfinished_output_name("mix.wav"));
        const std::vector<uint8_t> part = bytes(at + unfinished_output_name(stem + ".wav"));
        WavInfo w = parse_wav(part);
        ASSERT_TRUE(w.valid) << song;
        EXPECT_EQ(w.data_size, part.size() - 44) << song;
        // One channel: its stem is the mix.
        EXPECT_TRUE(part == mix) << song;
        EXPECT_FALSE(holds_room_past_its_end(dir.file(at + unfinished_output_name("mix.wav")))) << song;
        EXPECT_FALSE(holds_room_past_its_end(dir.file(at + unfinished_output_name(stem + ".wav")))) << song;
        EXPECT_TRUE(starts_with(parse_wav(bytes("ref/" + wav_of(song))).data, w.data)) << song;
    }
    EXPECT_GE(cut, 1);

    ProgramRun resumed = run(batch_args("out/", {"--stems", "-j", "3", "--skip-existing"}));
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    for (const std::string& song : songs) {
        const std::string at = song_dir(song);
        std::error_code ec;
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(dir.file(at), ec)) left.push_back(entry.path().filename().string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{stem + ".wav", "mix.wav"})) << song;
        EXPECT_EQ(bytes(at + "mix.wav"), bytes("ref/" + wav_of(song))) << song;
        EXPECT_EQ(bytes(at + stem + ".wav"), bytes("ref/" + wav_of(song))) << song;
    }
}

// A song quiet for three minutes and loud at its end clips at the default
// volume only there: its render at 45 is written whole, and then one a step
// above the chosen volume is measured up to that end. An interrupt then must
// not leave the render at 45, which clips and was to be done again, under the
// final name.
// A render at 45 that has clipped is to be done again: an interrupt during it
// keeps nothing, as a file, in a directory and with -j. The render at the
// volume computed from it is the output: an interrupt during that one keeps
// what it rendered, which does not clip.
TEST_F(SafeOutputTest, AnInterruptKeepsNoRenderThatClips) {
    MidiTrack track;
    track.program(0, 0, 0);
    for (int32_t i = 0; i < 32; ++i) track.note_on(0, 0, 30 + i * 2, 127);
    for (int32_t i = 0; i < 32; ++i) track.note_off(i == 0 ? TPQ : 0, 0, 30 + i * 2);
    constexpr int32_t QUIET_VOICES = 24;
    for (int32_t i = 0; i < QUIET_VOICES; ++i) track.note_on(0, 0, 40 + i, 10);
    for (int32_t i = 0; i < QUIET_VOICES; ++i) track.note_off(i == 0 ? 3 * 60 * 2 * TPQ : 0, 0, 40 + i);
    track.end();
    dir.write("starts_loud.mid", build_midi_file(0, TPQ, {track}));
    const std::vector<std::string> format = {"-v", "-c", "test.cfg", "-m", "-e", "u8"};
    std::vector<std::string> chosen_args = format;
    chosen_args.insert(chosen_args.end(), {"-o", "chosen.wav", "starts_loud.mid"});
    ProgramRun chosen = run(chosen_args);
    ASSERT_EQ(chosen.status, 0) << chosen.err;
    const std::string told = "starts_loud.mid: volume ";
    ASSERT_NE(chosen.err.find(told), std::string::npos) << chosen.err;
    const int volume = std::atoi(chosen.err.c_str() + chosen.err.find(told) + told.size());
    ASSERT_LT(volume, 45);

    struct Case {
        const char* name;
        std::vector<std::string> output;
        const char* folder;  // where the temporary file is written
        const char* final_name;
        const char* unfinished;  // where a cut render would be kept
        bool during_second;      // interrupted during the render at the computed volume
    };
    const Case cases[] = {
        {"a file, at 45", {"-o", "song.wav"}, "", "song.wav", "song.wav", false},
        {"a directory, at 45", {"-o", "dir/"}, "dir", "dir/starts_loud.wav", "dir/starts_loud.wav.part", false},
        {"two jobs, at 45", {"-j", "2", "-o", "jobs/"}, "jobs", "jobs/starts_loud.wav", "jobs/starts_loud.wav.part",
         false},
        {"a file, at the computed volume", {"-o", "second.wav"}, "", "second.wav", "second.wav", true},
        {"a directory, at the computed volume", {"-o", "dir2/"}, "dir2", "dir2/starts_loud.wav",
         "dir2/starts_loud.wav.part", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (*c.folder != '\0') fs::create_directories(dir.file(c.folder));
        dir.write(c.final_name, std::string("the render from before"));
        std::vector<std::string> args = format;
        args.insert(args.end(), c.output.begin(), c.output.end());
        args.insert(args.end(), {"starts_loud.mid", "song.mid"});
        if (c.output[0] == "-o" && std::string(c.output[1]).back() != '/') args.pop_back();
        pid_t pid = start_program(dir.path(), args, isolated_environment(dir.path()), [] {});
        ASSERT_GT(pid, 0);
        // The loud start (a quarter) is written once a temporary file holds more.
        ASSERT_TRUE(wait_while_running(pid, [&] {
            // -v names each render once its output is open.
            if (c.during_second && read_text(dir.file("stderr.txt")).find("render 2 at") == std::string::npos)
                return false;
            std::vector<std::string> temporary = temporary_files(c.folder);
            std::error_code ec;
            return !temporary.empty() &&
                   fs::file_size(fs::path(dir.file(c.folder)) / temporary[0], ec) > 512 * 1024 && !ec;
        })) << read_text(dir.file("stderr.txt"));
        kill(pid, SIGINT);
        EXPECT_EQ(wait_for_status(pid), 130);
        const std::string err = read_text(dir.file("stderr.txt"));
        const std::vector<uint8_t> now = bytes(c.final_name);
        if (!c.during_second) {
            EXPECT_TRUE(std::string(now.begin(), now.end()) == "the render from before") << now.size() << " bytes there";
            EXPECT_NE(err.find("starts_loud.mid: stopped while its volume was chosen; nothing kept"), std::string::npos)
                << err;
            EXPECT_FALSE(fs::exists(dir.file(std::string(c.final_name) + ".part"))) << err;
            // Neither rendered nor cut.
            if (*c.folder != '\0') {
                EXPECT_EQ(err.find(" cut, "), std::string::npos) << err;
                EXPECT_NE(err.find(" rendered, 0 failed, 0 skipped;"), std::string::npos) << err;
            }
        } else {
            const std::vector<uint8_t> cut = bytes(c.unfinished);
            WavInfo w = parse_wav(cut);
            ASSERT_TRUE(w.valid) << err;
            EXPECT_TRUE(starts_with(read_wav(dir.file("chosen.wav")).data, w.data)) << err;
            EXPECT_NE(err.find("starts_loud.mid: stopped at "), std::string::npos) << err;
            if (*c.folder != '\0') {
                EXPECT_NE(err.find(" rendered, 1 cut, 0 failed"), std::string::npos) << err;
            }
        }
        EXPECT_TRUE(temporary_files(c.folder).empty());
    }
}

// Reads `fd` to its end (or `limit` bytes), then closes it.
std::vector<uint8_t> read_all(int fd, size_t limit = SIZE_MAX) {
    std::vector<uint8_t> got;
    uint8_t buffer[65536];
    while (got.size() < limit) {
        ssize_t n = read(fd, buffer, std::min(sizeof buffer, limit - got.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.insert(got.end(), buffer, buffer + n);
    }
    close(fd);
    return got;
}

// A pipe or FIFO named as the output cannot be written again from its start:
// it takes the chosen render once, the same audio as a file, and a reader that
// goes away is a failure reported, not a silent end.
TEST_F(SafeOutputTest, APipeOrFifoNamedAsOutputTakesExactlyOneRender) {
    dir.write("loud.mid", chord(32, 2, 0));
    ProgramRun reference = run({"-v", "-c", "test.cfg", "-o", "reference.wav", "loud.mid"});
    ASSERT_EQ(reference.status, 0) << reference.err;
    ASSERT_NE(reference.err.find("45 would clip"), std::string::npos) << reference.err;
    const WavInfo file = read_wav(dir.file("reference.wav"));
    const size_t whole = 44 + file.data.size();
    ASSERT_EQ(mkfifo(dir.file("fifo.wav").c_str(), 0600), 0);
    struct Case {
        const char* name;
        bool fifo;
        size_t read_limit;  // the reader goes away after that much
    };
    const Case cases[] = {{"/dev/stdout on a pipe", false, SIZE_MAX},
                          {"a FIFO", true, SIZE_MAX},
                          {"a FIFO whose reader goes away", true, 4096}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int ends[2] = {-1, -1};
        if (!c.fifo) {
            ASSERT_EQ(pipe(ends), 0);
        }
        const std::string output = c.fifo ? "fifo.wav" : "/dev/stdout";
        pid_t pid = start_program(dir.path(), {"-c", "test.cfg", "-o", output, "loud.mid"},
                                  isolated_environment(dir.path()), [&] {
                                      if (c.fifo) return;
                                      dup2(ends[1], STDOUT_FILENO);
                                      close(ends[0]);
                                  });
        ASSERT_GT(pid, 0);
        if (!c.fifo) close(ends[1]);
        int reader = c.fifo ? open(dir.file("fifo.wav").c_str(), O_RDONLY) : ends[0];
        ASSERT_GE(reader, 0);
        const std::vector<uint8_t> got = read_all(reader, c.read_limit);
        const int status = wait_for_status(pid);
        const std::string err = read_text(dir.file("stderr.txt"));
        if (c.read_limit != SIZE_MAX) {
            EXPECT_EQ(status, 1) << err;
            EXPECT_NE(err.find(std::string("fifo.wav: ") + std::strerror(EPIPE)), std::string::npos) << err;
            continue;
        }
        EXPECT_EQ(status, 0) << err;
        ASSERT_EQ(got.size(), whole);
        WavInfo streamed = parse_wav(got);
        EXPECT_EQ(streamed.data, file.data);
    }
}

// With --volume=auto the song is measured before anything is written to its
// file: an interrupt then leaves the file from before, not an empty one.
TEST_F(SafeOutputTest, AnInterruptBeforeTheChosenVolumeIsWrittenKeepsTheFileFromBefore) {
    MidiTrack track;
    track.note_on(0, 0, 60, 1).note_off(4 * 3600 * 2 * TPQ, 0, 60).end();  // four hours
    dir.write("endless.mid", build_midi_file(0, TPQ, {track}));
    dir.write("endless.wav", std::string("the render from before"));
    pid_t pid = start_program(dir.path(), {"-c", "test.cfg", "--volume=auto", "-o", "endless.wav", "endless.mid"},
                              isolated_environment(dir.path()), [] {});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_while_running(pid, [&] { return !temporary_files().empty(); }));
    kill(pid, SIGINT);
    EXPECT_EQ(wait_for_status(pid), 130);
    const std::vector<uint8_t> now = bytes("endless.wav");
    EXPECT_TRUE(std::string(now.begin(), now.end()) == "the render from before") << now.size() << " bytes there";
    EXPECT_NE(read_text(dir.file("stderr.txt")).find("endless.mid: stopped while its volume was chosen; nothing kept"),
              std::string::npos)
        << read_text(dir.file("stderr.txt"));
    EXPECT_TRUE(temporary_files().empty());
}

TEST_F(SafeOutputTest, ASecondInterruptEndsAtOnceButLeavesNoBrokenFile) {
    MidiTrack track;
    track.note_on(0, 0, 60, 1).note_off(4 * 3600 * 2 * TPQ, 0, 60).end();  // four hours
    dir.write("endless.mid", build_midi_file(0, TPQ, {track}));
    dir.write("endless.wav", std::string("the render from before"));
    pid_t pid = start_program(dir.path(), {"-c", "test.cfg", "-o", "endless.wav", "endless.mid"},
                              isolated_environment(dir.path()), [] {});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_while_running(pid, [&] {
        std::vector<std::string> temporary = temporary_files();
        std::error_code ec;
        return !temporary.empty() && fs::file_size(dir.file(temporary[0]), ec) > 1024 * 1024 && !ec;
    }));
    kill(pid, SIGINT);
    kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The second interrupt ended the program, or came only once the first had
    // finished the file; either way the name holds a whole file, old or new.
    EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 130));
    const std::vector<uint8_t> now = bytes("endless.wav");
    if (std::string(now.begin(), now.end()) != "the render from before") {
        WavInfo w = parse_wav(now);
        ASSERT_TRUE(w.valid);
        EXPECT_EQ(w.data_size, now.size() - 44);
        // At least what the file held when the interrupts were sent (the
        // wait's own measure, header included): buffers of data come whole,
        // so the data alone may be exactly 1 MiB then.
        EXPECT_GT(now.size(), 1024u * 1024);
    }
    EXPECT_TRUE(temporary_files().empty());
}

// Runs the program with `args` where every file it writes fills up at
// 512 KiB (a file size limit fails writes as a full disk does); its status.
int run_on_a_full_disk(const std::vector<std::string>& args, const std::string& directory) {
    pid_t pid = start_program(directory, args, isolated_environment(directory), [] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {512 * 1024, 512 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
    });
    return pid > 0 ? wait_for_status(pid) : -1;
}

TEST_F(SafeOutputTest, AFullDiskLeavesNothingAndStopsTheRun) {
    // A quiet melody is written once; a chord that clips at the default volume
    // is also measured and written again, which must not forget the failure.
    struct Case {
        const char* out;
        std::vector<uint8_t> song;
        const char* type;
    };
    const std::vector<Case> cases = {{"out", melody(10, 2), "wav"},
                                     {"out-loud", chord(32, 10, 0), "wav"},  // 1.7 MB each
                                     {"out-flac", chord(32, 30, 0), "flac"}};  // over 1 MB packed
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        const std::vector<std::string> songs = {"a.mid", "b.mid", "c.mid"};
        for (const std::string& name : songs) dir.write(name, c.song);
        std::vector<std::string> args = {"-v", "-c", "test.cfg", "-t", c.type, "-o", std::string(c.out) + "/"};
        args.insert(args.end(), songs.begin(), songs.end());
        EXPECT_EQ(run_on_a_full_disk(args, dir.path()), 1);
        std::string err = read_text(dir.file("stderr.txt"));
        const std::string reason = std::strerror(EFBIG);
        size_t first = err.find(reason);
        ASSERT_NE(first, std::string::npos) << err;
        EXPECT_EQ(err.find(reason, first + 1), std::string::npos) << "reported once: " << err;
        // The song stopped at the failure: its end (and its statistics) never came,
        // and no other song was started.
        EXPECT_EQ(err.find("Playing time"), std::string::npos) << err;
        EXPECT_EQ(err.find("MIDI file: b.mid"), std::string::npos) << err;
        // Neither a song's file, nor its unfinished or temporary file.
        std::error_code ec;
        EXPECT_TRUE(fs::is_empty(dir.file(c.out), ec)) << "files left in " << c.out;
    }
}

// With several workers the songs no worker took after the disk filled up give
// that reason, not a worker's early end.
TEST_F(SafeOutputTest, AFullDiskWithJobsNamesItsReasonForTheSongsNotTaken) {
    const std::vector<std::string> songs = {"a.mid", "b.mid", "c.mid", "d.mid", "e.mid"};
    for (const std::string& name : songs) dir.write(name, melody(10, 2));
    std::vector<std::string> args = {"-j", "2", "-c", "test.cfg", "-o", "jobs/"};
    args.insert(args.end(), songs.begin(), songs.end());
    EXPECT_EQ(run_on_a_full_disk(args, dir.path()), 1);
    const std::string err = read_text(dir.file("stderr.txt"));
    EXPECT_EQ(err.find("its worker ended early"), std::string::npos) << err;
    const std::string not_taken = std::string(": not rendered (") + std::strerror(EFBIG) + ")";
    int32_t untaken = 0;
    for (size_t at = err.find(not_taken); at != std::string::npos; at = err.find(not_taken, at + 1)) ++untaken;
    EXPECT_GE(untaken, 3) << err;
    EXPECT_NE(err.find("0 rendered, 5 failed"), std::string::npos) << err;
    EXPECT_TRUE(temporary_files("jobs").empty());
}

TEST_F(SafeOutputTest, AClosedStandardOutputStopsTheRunAtOnce) {
    dir.write("b.mid", melody(10, 2));
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);  // nobody will ever read
    // A fixed volume: the song is not measured before it is written, so the
    // statistics of a render that reached its end would show.
    pid_t pid = start_program(dir.path(), {"-v", "-g", "45", "-c", "test.cfg", "-t", "raw", "-o", "-", "b.mid", "song.mid"},
                              isolated_environment(dir.path()), [&] { dup2(ends[1], STDOUT_FILENO); });
    ASSERT_GT(pid, 0);
    close(ends[1]);
    EXPECT_EQ(wait_for_status(pid), 1);
    std::string err = read_text(dir.file("stderr.txt"));
    const std::string failure = std::string("-: ") + std::strerror(EPIPE);
    size_t first = err.find(failure);
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find(failure, first + 1), std::string::npos) << "reported once: " << err;
    EXPECT_EQ(err.find("Playing time"), std::string::npos) << err;
    EXPECT_EQ(err.find("MIDI file: song.mid"), std::string::npos) << err;
}

// Reads one byte from `fd`, waiting up to a generous limit; -1 when none came.
int read_report(int fd) {
    struct pollfd pfd = {fd, POLLIN, 0};
    if (poll(&pfd, 1, 120000) <= 0) return -1;
    unsigned char byte;
    return read(fd, &byte, 1) == 1 ? byte : -1;
}

// The terminal's line settings seen from the master side; what the program
// writes to the terminal is read away meanwhile, so that it never blocks.
class PseudoTerminal {
public:
    explicit PseudoTerminal(int master) : master_(master) { fcntl(master_, F_SETFL, O_NONBLOCK); }
    bool in_line_mode() {
        drain();
        struct termios t {};
        tcgetattr(master_, &t);
        return (t.c_lflag & ICANON) != 0 && (t.c_lflag & ECHO) != 0;
    }
    bool wait_for_line_mode(bool wanted) {
        auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (in_line_mode() != wanted) {
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    void type(const char* keys) { ASSERT_EQ(write(master_, keys, std::strlen(keys)), static_cast<ssize_t>(std::strlen(keys))); }
    void drain() {
        char buffer[4096];
        while (read(master_, buffer, sizeof buffer) > 0) {
        }
    }

private:
    int master_;
};

TEST_F(SafeOutputTest, KeysStillActAfterCtrlZAndFg) {
    dir.write("asound.conf", std::string("pcm.nullsink { type null }\n"));
    MidiTrack track;
    track.note_on(0, 0, 60, 1).note_off(4 * 3600 * 2 * TPQ, 0, 60).end();  // four hours
    dir.write("endless.mid", build_midi_file(0, TPQ, {track}));
    int report[2];
    int command[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(command), 0);
    std::vector<std::string> env = isolated_environment(dir.path());
    env.push_back("ALSA_CONFIG_PATH=" + dir.file("asound.conf"));
    int master = -1;
    pid_t shell = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(shell, 0);
    if (shell == 0) {
        // A small job-control shell: the program runs as the foreground job; the
        // shell says when it stops, brings it back on command (fg) and tells how
        // it ended.
        signal(SIGTTOU, SIG_IGN);
        pid_t job = start_program(dir.path(), {"-c", "test.cfg", "--device=nullsink", "endless.mid"}, env, [] {
            int terminal = open("/dev/tty", O_RDWR);  // keys come from the terminal
            dup2(terminal, STDIN_FILENO);
            setpgid(0, 0);
            tcsetpgrp(STDIN_FILENO, getpid());
            signal(SIGTTOU, SIG_DFL);
        });
        setpgid(job, job);
        tcsetpgrp(STDIN_FILENO, job);
        int status = 0;
        waitpid(job, &status, WUNTRACED);
        char what = WIFSTOPPED(status) ? 'S' : 'E';
        if (write(report[1], &what, 1) != 1 || what != 'S') _exit(1);
        char go;
        if (read(command[0], &go, 1) != 1) _exit(1);
        tcsetpgrp(STDIN_FILENO, job);
        kill(-job, SIGCONT);
        waitpid(job, &status, 0);
        char code = static_cast<char>(WIFEXITED(status) ? WEXITSTATUS(status) : 200);
        if (write(report[1], &code, 1) != 1) _exit(1);
        _exit(0);
    }
    close(report[1]);
    close(command[0]);
    PseudoTerminal terminal(master);
    ASSERT_TRUE(terminal.wait_for_line_mode(false)) << "the program never took key mode";
    terminal.type("\x1a");  // Ctrl-Z
    ASSERT_EQ(read_report(report[0]), 'S');
    EXPECT_TRUE(terminal.in_line_mode()) << "the stopped program left the terminal in key mode";
    ASSERT_EQ(write(command[1], "f", 1), 1);
    EXPECT_TRUE(terminal.wait_for_line_mode(false)) << "key mode not taken again after fg";
    terminal.type("q");
    EXPECT_EQ(read_report(report[0]), 0);
    EXPECT_TRUE(terminal.in_line_mode());
    EXPECT_EQ(wait_for_status(shell), 0);
    close(master);
    close(report[0]);
    close(command[1]);
}

TEST_F(SafeOutputTest, ACharacterDeviceIsWrittenAndNeverRemoved) {
    const std::string node = dir.file("null");
    if (mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "mknod is not permitted here: " << std::strerror(errno);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {"WAV", {"-o", "null", "-t", "wav", "song.mid"}, 0},
        {"raw", {"-o", "null", "-t", "raw", "song.mid"}, 0},
        {"a missing input", {"-o", "null", "missing.mid"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-c", "test.cfg"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProgramRun r = run(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) {
            EXPECT_EQ(r.err, "");
        }
        struct stat info {};
        ASSERT_EQ(lstat(node.c_str(), &info), 0);
        EXPECT_TRUE(S_ISCHR(info.st_mode));
        EXPECT_EQ(info.st_rdev, makedev(1, 3));
        EXPECT_TRUE(temporary_files().empty());
    }
}

#endif

}  // namespace
