// Command-line parsing of sonivera: values, their ranges and the usage errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/options.h"

namespace {

// What one call to the parser gave. The error text matters when ok is false; the options are then
// not looked at.
struct Parsed {
    bool ok;
    CliOptions options;
    std::string error;
};

// The words are taken by value because argv needs writable characters. The program name goes in
// before the pointers are collected, since inserting later would move the strings and leave the
// pointers dangling. The words die on return, so the options must hold copies of their text.
Parsed parse(std::vector<std::string> words) {
    words.insert(words.begin(), "sonivera");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    Parsed p;
    p.ok = parse_options(static_cast<int>(argv.size()), argv.data(), p.options, p.error);
    return p;
}

// A change to a default has to be made here as well. The single input is there so that the
// defaults are checked on a complete command line.
TEST(CliOptions, DefaultsAreThoseOfTheProgram) {
    Parsed p = parse({"song.mid"});
    ASSERT_TRUE(p.ok) << p.error;
    const CliOptions& o = p.options;
    EXPECT_EQ(o.inputs, std::vector<std::string>{"song.mid"});
    EXPECT_EQ(o.rate, 44100);
    EXPECT_EQ(o.encoding, FLAG_16BIT | FLAG_SIGNED);
    EXPECT_EQ(o.amplification, 45);
    EXPECT_EQ(o.voices, 128);
    EXPECT_EQ(o.controls_per_second, 1000);
    EXPECT_FLOAT_EQ(o.reverb_level, 0.545f);
    EXPECT_EQ(o.reverb_delay, 263);
    EXPECT_TRUE(o.gs_drums);
    EXPECT_TRUE(o.fast_decay);
    EXPECT_FALSE(o.free_instruments);
    // --decode-threads=0 is refused as a usage error, so zero here can only mean that the option
    // was not given.
    EXPECT_EQ(o.decode_threads, 0);
    EXPECT_EQ(o.verbosity, 0);
    EXPECT_EQ(o.output_type, OUTPUT_TYPE_AUTO);
    EXPECT_EQ(o.fragments, 4);
    EXPECT_EQ(o.jobs, 1);
    EXPECT_EQ(o.device, "default");
}

// Mixes the ways of writing a value: joined with =, as the next word, and attached to a short
// option as in -eu8. Options stand before, between and after the files, and the files must still
// come out in their order.
TEST(CliOptions, LongAndShortFormsAndValuesInAllPlaces) {
    Parsed p = parse({"-o", "out.wav", "a.mid", "--rate=22050", "-m", "-eu8", "b.mid", "--volume", "100", "-vv",
                      "--voices=32", "--reverb=0.2", "--reverb-delay=1000", "--no-gs-drums", "--antialias",
                      "--no-fast-decay", "--pan-immediately", "--free-instruments", "-j", "3", "--skip-existing",
                      "--decode-threads", "5",
                      "--max-time=2.5", "--progress=always", "-c", "x.cfg", "-f", "y.sf2", "-d", "p.pat",
                      "--fragments=8", "--control-rate=500", "-t", "raw"});
    ASSERT_TRUE(p.ok) << p.error;
    const CliOptions& o = p.options;
    EXPECT_EQ(o.inputs, (std::vector<std::string>{"a.mid", "b.mid"}));
    EXPECT_EQ(o.output, "out.wav");
    EXPECT_EQ(o.rate, 22050);
    EXPECT_TRUE(o.mono);
    // u8 is neither 16-bit nor signed, so it has no flags at all. Zero is therefore a real
    // encoding and cannot stand for "not given".
    EXPECT_EQ(o.encoding, 0);
    EXPECT_EQ(o.amplification, 100);
    // -vv is two short options in one word and counts twice.
    EXPECT_EQ(o.verbosity, 2);
    EXPECT_EQ(o.voices, 32);
    EXPECT_FLOAT_EQ(o.reverb_level, 0.2f);
    EXPECT_EQ(o.reverb_delay, 1000);
    EXPECT_FALSE(o.gs_drums);
    EXPECT_TRUE(o.antialias);
    EXPECT_FALSE(o.fast_decay);
    EXPECT_TRUE(o.pan_immediately);
    EXPECT_TRUE(o.free_instruments);
    EXPECT_EQ(o.decode_threads, 5);
    EXPECT_EQ(o.jobs, 3);
    EXPECT_TRUE(o.skip_existing);
    EXPECT_DOUBLE_EQ(o.max_time, 2.5);
    EXPECT_EQ(o.progress, PROGRESS_ALWAYS);
    EXPECT_EQ(o.config, "x.cfg");
    EXPECT_EQ(o.soundfont, "y.sf2");
    EXPECT_EQ(o.default_instrument, "p.pat");
    EXPECT_EQ(o.fragments, 8);
    EXPECT_EQ(o.controls_per_second, 500);
    EXPECT_EQ(o.output_type, OUTPUT_TYPE_RAW);
}

// The same words are parsed on both systems. On Windows the full message is compared, so a change
// to its wording must be made here too.
TEST(CliOptions, DeviceNamesAnAlsaDeviceOnLinuxAndIsRefusedOnWindows) {
    Parsed p = parse({"--device=hw:1", "a.mid"});
#ifdef _WIN32
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.error, "--device is not available on Windows: the sound card is the first wave-out device");
#else
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.options.device, "hw:1");
#endif
}

// The whole mask is compared, so a flag too many fails just like a missing one. The be names add
// FLAG_SWAPPED to their plain forms, and ulaw carries no size or sign flag.
TEST(CliOptions, EncodingNamesGiveTheirFlags) {
    const std::pair<const char*, int32_t> cases[] = {
        {"s16", FLAG_16BIT | FLAG_SIGNED},
        {"u16", FLAG_16BIT},
        {"s16be", FLAG_16BIT | FLAG_SIGNED | FLAG_SWAPPED},
        {"u16be", FLAG_16BIT | FLAG_SWAPPED},
        {"s8", FLAG_SIGNED},
        {"u8", 0},
        {"ulaw", FLAG_ULAW},
    };
    for (const auto& [name, flags] : cases) {
        Parsed p = parse({std::string("--encoding=") + name, "x.mid"});
        ASSERT_TRUE(p.ok) << name;
        EXPECT_EQ(p.options.encoding, flags) << name;
    }
}

// Each -v adds one, starting from the default of 0, while -q goes one below it.
TEST(CliOptions, QuietAndVerboseSetVerbosity) {
    EXPECT_EQ(parse({"-q", "x.mid"}).options.verbosity, -1);
    EXPECT_EQ(parse({"-v", "-v", "-v", "x.mid"}).options.verbosity, 3);
    EXPECT_EQ(parse({"--verbose", "x.mid"}).options.verbosity, 1);
}

// --rate=1 is below the lowest rate, so parsing would fail if it were still read as an option
// after the double dash. In the same way -v would raise the verbosity.
TEST(CliOptions, DashAloneIsAFileAndDoubleDashEndsOptions) {
    Parsed p = parse({"-", "--", "-v", "--rate=1"});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.options.inputs, (std::vector<std::string>{"-", "-v", "--rate=1"}));
    EXPECT_EQ(p.options.verbosity, 0);
}

// The ranges include both ends. Many of these values have a partner just outside in
// UsageErrorsNameTheProblem, such as 4000 here and 3999 there, so a moved limit fails in one of
// the two tests.
TEST(CliOptions, ValuesAtTheEdgesOfTheirRangesAreTaken) {
    const std::vector<std::vector<std::string>> accepted = {
        {"--rate=4000"}, {"--rate=65000"}, {"--volume=0"}, {"--volume=800"}, {"--voices=1"}, {"--voices=256"},
        {"--reverb=0"}, {"--reverb=0.7"}, {"--reverb-delay=1"}, {"--reverb-delay=5270"}, {"--fragments=2"},
        {"--fragments=32"}, {"-j1"},
    };
    // A copy of each row, because the file name is added to it.
    for (auto words : accepted) {
        words.push_back("x.mid");
        Parsed p = parse(words);
        EXPECT_TRUE(p.ok) << words[0] << ": " << p.error;
    }
}

// The last choice given wins. When auto comes after a number, the amplification goes back to 45,
// so the 60 from -g 60 must not survive --volume=auto.
TEST(CliOptions, VolumeIsChosenUnlessGivenOrAuto) {
    struct Case {
        std::vector<std::string> words;
        int32_t mode;
        int32_t amplification;
    };
    const Case cases[] = {
        {{}, VOLUME_UNLESS_CLIPPING, 45},
        {{"-g", "45"}, VOLUME_FIXED, 45},
        {{"--volume=0"}, VOLUME_FIXED, 0},
        {{"-g800"}, VOLUME_FIXED, 800},
        {{"--volume=auto"}, VOLUME_AUTO, 45},
        {{"-g", "auto"}, VOLUME_AUTO, 45},
        {{"-g", "auto", "-g", "60"}, VOLUME_FIXED, 60},
        {{"-g", "60", "--volume=auto"}, VOLUME_AUTO, 45},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words = c.words;
        // Also makes sure that words.front() below has something to name for the row without
        // options.
        words.push_back("song.mid");
        Parsed p = parse(words);
        ASSERT_TRUE(p.ok) << p.error;
        EXPECT_EQ(p.options.volume_mode, c.mode) << words.front();
        EXPECT_EQ(p.options.amplification, c.amplification) << words.front();
    }
}

// Covers values just past a limit, numbers with trailing letters, words in the wrong case, empty
// list items, unknown options, a value given to a switch, and options that lack their value.
TEST(CliOptions, UsageErrorsNameTheProblem) {
    struct Case {
        std::vector<std::string> words;
        // Looked for anywhere in the message, so the rest of the wording is free to change.
        const char* error_part;
    };
    const Case cases[] = {
        {{"--rate=3999"}, "--rate"},
        {{"--rate=65001"}, "--rate"},
        {{"--rate=44k"}, "--rate"},
        {{"--volume=801"}, "--volume"},
        {{"--volume=Auto"}, "--volume must be auto or a whole number"},
        {{"--voices=0"}, "--voices"},
        {{"--voices=257"}, "--voices"},
        {{"--reverb=0.71"}, "--reverb"},
        {{"--reverb=-0.1"}, "--reverb"},
        {{"--reverb-delay=0"}, "--reverb-delay"},
        {{"--reverb-delay=5271"}, "--reverb-delay"},
        {{"--fragments=1"}, "--fragments"},
        {{"--fragments=33"}, "--fragments"},
        {{"--decode-threads=0"}, "--decode-threads"},
        {{"--decode-threads=257"}, "--decode-threads"},
        {{"--encoding=s24"}, "s24"},
        {{"--type=mp3"}, "mp3"},
        {{"--progress=sometimes"}, "--progress"},
        {{"--max-time=0"}, "--max-time"},
        {{"--max-time=abc"}, "--max-time"},
        {{"--drum-channel=17"}, "--drum-channel"},
        {{"--quiet-channel=1,,2"}, "--quiet-channel"},
        {{"--bogus"}, "--bogus"},
        {{"-x"}, "-x"},
        {{"--mono=yes"}, "--mono"},
        {{"-o"}, "-o"},
        {{"--output"}, "--output"},
        {{"-j", "0"}, "--jobs"},
        {{"--shard=1/0"}, "--shard must be K/N"},
        {{"--shard"}, "--shard"},
        {{"--files-from"}, "--files-from"},
    };
    for (const Case& c : cases) {
        // The file comes first for two reasons: a missing input cannot be the cause of the
        // failure, and an option such as -o stays the last word and really has no value after it.
        std::vector<std::string> words = {"x.mid"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        Parsed p = parse(words);
        EXPECT_FALSE(p.ok) << c.words[0];
        EXPECT_NE(p.error.find(c.error_part), std::string::npos) << c.words[0] << " gave: " << p.error;
    }
}

// A repeated option adds to its list and does not replace it: 3 from the first --quiet-channel is
// followed by -3 and 16 from the second.
TEST(CliOptions, ChannelListsKeepTheirSignedNumbersInOrder) {
    Parsed p = parse({"--drum-channel=0,11,-10", "--quiet-channel=3", "--quiet-channel=-3,16", "x.mid"});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.options.drum_channels, (std::vector<int32_t>{0, 11, -10}));
    EXPECT_EQ(p.options.quiet_channels, (std::vector<int32_t>{3, -3, 16}));
}

// Text is taken whole or not at all. In "1,2,x" the first two numbers are good, yet neither may
// reach the list. Numbers run from -16 to 16, and accepted ones go after those already there.
TEST(CliOptions, BadChannelListLeavesTheListAsItWas) {
    std::vector<int32_t> channels = {5};
    EXPECT_FALSE(parse_channel_list("1,2,x", channels));
    EXPECT_EQ(channels, std::vector<int32_t>{5});
    EXPECT_FALSE(parse_channel_list("", channels));
    EXPECT_FALSE(parse_channel_list("-17", channels));
    EXPECT_TRUE(parse_channel_list("-16,16", channels));
    EXPECT_EQ(channels, (std::vector<int32_t>{5, -16, 16}));
}

// Only the last extension counts, so x.raw.wav is a WAV, and a bare "raw" or "pcm" without a dot
// has none. Names that do not end in .raw or .pcm fall back to WAV.
TEST(CliOptions, OutputTypeFollowsTheFileNameInAnyCase) {
    const std::pair<const char*, int32_t> cases[] = {
        {"out.raw", OUTPUT_TYPE_RAW}, {"OUT.RAW", OUTPUT_TYPE_RAW}, {"a.Pcm", OUTPUT_TYPE_RAW},
        {"out.wav", OUTPUT_TYPE_WAV}, {"-", OUTPUT_TYPE_WAV},       {"raw", OUTPUT_TYPE_WAV},
        {"x.raw.wav", OUTPUT_TYPE_WAV}, {"pcm", OUTPUT_TYPE_WAV},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(output_type_for_path(path), type) << path;
}

// Keeps the help text and the parser in step: an option in this list has to be known to both. A
// new option must be added here by hand to be covered.
TEST(CliOptions, HelpListsEveryLongOption) {
    const std::string help = help_text();
    // --reverb= is written with its sign because a search for --reverb alone would also be
    // satisfied by --reverb-delay.
    const char* options[] = {"--output", "--type", "--rate", "--encoding", "--mono", "--config", "--soundfont",
                             "--volume", "--voices", "--control-rate", "--reverb=", "--reverb-delay", "--antialias",
                             "--no-fast-decay", "--pan-immediately", "--free-instruments", "--no-gs-drums",
                             "--drum-channel", "--quiet-channel", "--default-instrument", "--verbose", "--quiet",
                             "--help", "--version", "--device", "--fragments", "--progress", "--max-time",
                             "--jobs", "--skip-existing", "--decode-threads"};
    for (const char* option : options) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
        // And the parser knows each one.
        std::string word = option;
        if (word.back() == '=') word.pop_back();
        // The "1" serves as the value for options that take one and as a file name after the
        // others. It need not be a valid value: --type 1 may fail, as long as the complaint is not
        // about an unknown option.
        Parsed p = parse({word, "1", "x.mid"});
        EXPECT_EQ(p.error.find("unknown option"), std::string::npos) << option << ": " << p.error;
    }
}

}  // namespace
