/*
 * Turns the words of argv into a filled CliOptions. parse_options sorts the words into file names
 * and options, and hands an option to parse_long or parse_short, which look it up in one static
 * table and call the setter stored there. A setter checks its own value and writes its field, or
 * puts a one-line message in `error` and returns false, which ends the parse. Conflicts between
 * options are not looked for here: run.cpp does that once all are known. Words apply from left to
 * right, so a repeated option replaces its earlier value, except for the lists, which grow, and
 * -v, which counts.
 */
#include "cli/options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "output/sndfile_output.h"

namespace {

using Setter = std::function<bool(CliOptions&, const std::string&, std::string&)>;

// One row of the option table. The parsers read takes_value before they call `set`, so a setter
// for a value-less option can ignore its text argument, which is then empty.
struct OptionEntry {
    // Without the leading "--"; find_long compares it whole.
    const char* long_name;
    char short_name;  // 0: long form only
    bool takes_value;
    Setter set;
};

// Reads a decimal whole number within low..high, both included. `out` is written only on success,
// so a refused value leaves the option as it was.
bool parse_int(const std::string& text, int32_t low, int32_t high, int32_t& out) {
    // strtoll turns an empty text into 0 with `end` at the terminator, so without this test
    // "--quality=" would pass as 0.
    if (text.empty()) return false;
    // strtoll sets errno on overflow but does not clear it on success; an old error left there
    // would refuse a good number.
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 10);
    // `end` stops at the first character that is not part of the number: "12x" leaves it on 'x'
    // and is refused. The range is tested on the long long, before the cast, so 4294967297 cannot
    // wrap round to 1.
    if (errno != 0 || *end != '\0' || value < low || value > high) return false;
    out = static_cast<int32_t>(value);
    return true;
}

// The counterpart of parse_int for fractions, with the same rules: the whole text must be a
// number, the limits are included, and `out` changes only on success.
bool parse_double(const std::string& text, double low, double high, double& out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    // The range test is written as a negated "inside" because strtod also accepts "nan", for which
    // both comparisons are false; asking for value < low || value > high would let it through.
    if (errno != 0 || *end != '\0' || !(value >= low && value <= high)) return false;
    out = value;
    return true;
}

// Makes a setter for one int32_t field. The lambda keeps the pointer `name`, not a copy of its
// text, so it must outlive the table; the string literals passed there do. "-j 0" gives "--jobs
// must be a whole number from 1 to 256, not '0'": the message uses the long name even when the
// short form was typed.
Setter int_setter(int32_t CliOptions::*field, int32_t low, int32_t high, const char* name) {
    return [=](CliOptions& o, const std::string& v, std::string& error) {
        if (parse_int(v, low, high, o.*field)) return true;
        error = std::string("--") + name + " must be a whole number from " + std::to_string(low) + " to " +
                std::to_string(high) + ", not '" + v + "'";
        return false;
    };
}

// Makes a setter that stores a fixed value. The "no-" options pass false for fields that start out
// true, such as fast_decay and gs_drums.
Setter flag_setter(bool CliOptions::*field, bool value) {
    return [=](CliOptions& o, const std::string&, std::string&) {
        o.*field = value;
        return true;
    };
}

Setter text_setter(std::string CliOptions::*field) {
    return [=](CliOptions& o, const std::string& v, std::string&) {
        o.*field = v;
        return true;
    };
}

// The numbers are added to those already in the field, so "--drum-channel=1 --drum-channel=-10"
// leaves 1, -10, the same as "--drum-channel=1,-10".
Setter channel_setter(std::vector<int32_t> CliOptions::*field, const char* name) {
    return [=](CliOptions& o, const std::string& v, std::string& error) {
        if (parse_channel_list(v, o.*field)) return true;
        error = std::string("--") + name + " wants channel numbers from -16 to 16, separated by commas, not '" +
                v + "'";
        return false;
    };
}

// The compressed types are not listed here: their names and letters come from the lookup, which is
// consulted after the fixed names. The result is null when the name is not one of them, hence the
// test before `letter` is read.
bool set_type(CliOptions& o, const std::string& v, std::string& error) {
    const CompressedFormat* compressed = compressed_format_named(v);
    if (v == "wav") o.output_type = OUTPUT_TYPE_WAV;
    else if (v == "raw") o.output_type = OUTPUT_TYPE_RAW;
    else if (v == "device") o.output_type = OUTPUT_TYPE_DEVICE;
    else if (v == "jack") o.output_type = OUTPUT_TYPE_JACK;
    else if (compressed != nullptr) o.output_type = compressed->letter;
    else {
        error = "unknown output type '" + v + "' (wav, raw, flac, vorbis, opus, mp3, device or jack)";
        return false;
    }
    return true;
}

// Builds the usual range-checking setter and calls it at once, then notes that the rate was asked
// for. The note is needed because 44100 is also the default: for Opus, check_compressed_output
// replaces the rate only when none was given.
bool set_rate(CliOptions& o, const std::string& v, std::string& error) {
    if (!int_setter(&CliOptions::rate, 4000, 65000, "rate")(o, v, error)) return false;
    o.rate_given = true;
    return true;
}

// Replaces the whole set of sample format flags. --mono has its own field and is merged in later,
// so "-m -e u8" and "-e u8 -m" mean the same.
bool set_encoding(CliOptions& o, const std::string& v, std::string& error) {
    struct Name {
        const char* name;
        int32_t flags;
    };
    static const Name names[] = {
        {"s16", FLAG_16BIT | FLAG_SIGNED},
        {"u16", FLAG_16BIT},
        {"s16be", FLAG_16BIT | FLAG_SIGNED | FLAG_SWAPPED},
        {"u16be", FLAG_16BIT | FLAG_SWAPPED},
        {"s8", FLAG_SIGNED},
        {"u8", 0},
        {"ulaw", FLAG_ULAW},
        {"f32", FLAG_FLOAT},
    };
    for (const Name& n : names) {
        if (v == n.name) {
            o.encoding = n.flags;
            return true;
        }
    }
    error = "unknown encoding '" + v + "' (s16, u16, s16be, u16be, s8, u8, ulaw or f32)";
    return false;
}

// Chooses the volume mode as well as the amplification. When --volume is not given, neither is
// touched and the mode stays VOLUME_UNLESS_CLIPPING.
bool set_volume(CliOptions& o, const std::string& v, std::string& error) {
    if (v == "auto") {
        o.volume_mode = VOLUME_AUTO;
        // Undoes an earlier number: after "-g 200 -g auto" the amplification is the default again,
        // not 200.
        o.amplification = DEFAULT_AMPLIFICATION;
        return true;
    }
    if (!parse_int(v, 0, MAX_AMPLIFICATION, o.amplification)) {
        error = "--volume must be auto or a whole number from 0 to " + std::to_string(MAX_AMPLIFICATION) +
                ", not '" + v + "'";
        return false;
    }
    o.volume_mode = VOLUME_FIXED;
    return true;
}

// Goes through a local because parse_double writes a double while the field is a float.
bool set_reverb(CliOptions& o, const std::string& v, std::string& error) {
    double level;
    if (!parse_double(v, 0.0, 0.7, level)) {
        error = "--reverb must be a level from 0 to 0.7, not '" + v + "'";
        return false;
    }
    o.reverb_level = static_cast<float>(level);
    return true;
}

// The lower limit keeps out 0, which in max_time stands for no limit. At the upper limit and the
// highest --rate a song has 30000 * 65000 = 1,950,000,000 frames, still below the int32_t maximum
// of 2,147,483,647.
bool set_max_time(CliOptions& o, const std::string& v, std::string& error) {
    // Beyond about 13 hours the sample count of a song no longer fits 32 bits
    // at the highest rate.
    if (!parse_double(v, 0.001, 30000.0, o.max_time)) {
        error = "--max-time must be a number of seconds above 0 and up to 30000, not '" + v + "'";
        return false;
    }
    return true;
}

bool set_progress(CliOptions& o, const std::string& v, std::string& error) {
    if (v == "auto") o.progress = PROGRESS_AUTO;
    else if (v == "always") o.progress = PROGRESS_ALWAYS;
    else if (v == "never") o.progress = PROGRESS_NEVER;
    else {
        error = "--progress must be auto, always or never, not '" + v + "'";
        return false;
    }
    return true;
}

// Keeps only the name; the list is read after the parse, by gather_inputs, so a list that cannot
// be read is not noticed here.
bool add_file_list(CliOptions& o, const std::string& v, std::string&) {
    o.file_lists.push_back(v);
    return true;
}

bool set_shard(CliOptions& o, const std::string& v, std::string& error) {
    if (!parse_shard(v, o.shard)) {
        error = "--shard must be K/N, whole numbers with 1 <= K <= N, not '" + v + "'";
        return false;
    }
    // A flag of its own, since the shard's default 1/1 can also be asked for: "--shard=1/1" still
    // demands a directory output and still puts the shard in the summary.
    o.sharded = true;
    return true;
}

// Counts up from 0, but starts again at 1 after -q: "-vv" gives 2, "-q -v" gives 1 and not 0.
bool add_verbose(CliOptions& o, const std::string&, std::string&) {
    o.verbosity = o.verbosity < 0 ? 1 : o.verbosity + 1;
    return true;
}

// Windows has one sound card for the program: the first wave-out device.
bool set_device(CliOptions& o, const std::string& value, std::string& error) {
#ifdef _WIN32
    (void)o;
    (void)value;
    // Refused rather than ignored, so that nobody believes another card was picked.
    error = "--device is not available on Windows: the sound card is the first wave-out device";
    return false;
#else
    o.device = value;
    (void)error;
    return true;
#endif
}

bool set_preload(CliOptions& o, const std::string& v, std::string& error) {
    if (v == "all") o.preload = PRELOAD_ALL;
    else if (v == "none") o.preload = PRELOAD_NONE;
    else {
        error = "--preload must be all or none, not '" + v + "'";
        return false;
    }
    return true;
}

// Sets a fixed level whatever came before, so "-vvq" ends at -1.
bool set_quiet(CliOptions& o, const std::string&, std::string&) {
    o.verbosity = -1;
    return true;
}

// The table is built on the first call and never changed afterwards, so the entry pointers that
// find_long and find_short return stay valid. A search takes the first match, so names and letters
// must be unique. A new option needs a row here and its lines in help_text; for int_setter and
// channel_setter the name is written twice and both must agree.
const std::vector<OptionEntry>& option_table() {
    static const std::vector<OptionEntry> table = {
        {"output", 'o', true, text_setter(&CliOptions::output)},
        {"type", 't', true, set_type},
        {"rate", 'r', true, set_rate},
        {"encoding", 'e', true, set_encoding},
        {"mono", 'm', false, flag_setter(&CliOptions::mono, true)},
        {"quality", 0, true, int_setter(&CliOptions::quality, 0, 100000, "quality")},
        {"config", 'c', true, text_setter(&CliOptions::config)},
        {"soundfont", 'f', true, text_setter(&CliOptions::soundfont)},
        {"volume", 'g', true, set_volume},
        {"voices", 0, true, int_setter(&CliOptions::voices, 1, MAX_VOICES, "voices")},
        {"control-rate", 0, true, int_setter(&CliOptions::controls_per_second, 1, 65000, "control-rate")},
        {"reverb", 0, true, set_reverb},
        {"reverb-delay", 0, true, int_setter(&CliOptions::reverb_delay, 1, MAX_REVERB_DELAY, "reverb-delay")},
        {"antialias", 0, false, flag_setter(&CliOptions::antialias, true)},
        {"no-fast-decay", 0, false, flag_setter(&CliOptions::fast_decay, false)},
        {"pan-immediately", 0, false, flag_setter(&CliOptions::pan_immediately, true)},
        {"free-instruments", 0, false, flag_setter(&CliOptions::free_instruments, true)},
        {"decode-threads", 0, true, int_setter(&CliOptions::decode_threads, 1, 256, "decode-threads")},
        {"no-gs-drums", 0, false, flag_setter(&CliOptions::gs_drums, false)},
        {"drum-channel", 0, true, channel_setter(&CliOptions::drum_channels, "drum-channel")},
        {"quiet-channel", 0, true, channel_setter(&CliOptions::quiet_channels, "quiet-channel")},
        {"default-instrument", 'd', true, text_setter(&CliOptions::default_instrument)},
        {"device", 0, true, set_device},
        {"fragments", 0, true, int_setter(&CliOptions::fragments, 2, 32, "fragments")},
        {"progress", 0, true, set_progress},
        {"max-time", 0, true, set_max_time},
        {"jobs", 'j', true, int_setter(&CliOptions::jobs, 1, 256, "jobs")},
        {"skip-existing", 0, false, flag_setter(&CliOptions::skip_existing, true)},
        {"live", 0, false, flag_setter(&CliOptions::live, true)},
        {"preload", 0, true, set_preload},
        {"jack-name", 0, true, text_setter(&CliOptions::jack_name)},
        {"no-connect", 0, false, flag_setter(&CliOptions::jack_connect, false)},
        {"files-from", 0, true, add_file_list},
        {"shard", 0, true, set_shard},
        {"stems", 0, false, flag_setter(&CliOptions::stems, true)},
        {"verbose", 'v', false, add_verbose},
        {"quiet", 'q', false, set_quiet},
        {"help", 'h', false, flag_setter(&CliOptions::help, true)},
        {"version", 'V', false, flag_setter(&CliOptions::version, true)},
    };
    return table;
}

// Matches full names only: "--verb" does not stand for "--verbose". Returns null for an unknown
// name, which the caller turns into the message.
const OptionEntry* find_long(const std::string& name) {
    for (const OptionEntry& entry : option_table())
        if (name == entry.long_name) return &entry;
    return nullptr;
}

// Rows without a short form hold 0 there, and the extra test keeps them from ever matching.
const OptionEntry* find_short(char name) {
    for (const OptionEntry& entry : option_table())
        if (entry.short_name != 0 && entry.short_name == name) return &entry;
    return nullptr;
}

// "--name", "--name=value" or "--name value"; `index` is moved past what is used.
bool parse_long(int argc, char** argv, int& index, CliOptions& options, std::string& error) {
    std::string word = argv[index] + 2;
    std::string name = word;
    std::string value;
    bool has_value = false;
    // Only the first '=' separates, so "--output=a=b" gives the name "output" and the value "a=b".
    // has_value tells "--config=", an empty value, from "--config", which takes the next word.
    size_t equals = word.find('=');
    if (equals != std::string::npos) {
        name = word.substr(0, equals);
        value = word.substr(equals + 1);
        has_value = true;
    }
    const OptionEntry* entry = find_long(name);
    if (entry == nullptr) {
        error = "unknown option '--" + name + "'";
        return false;
    }
    // Without this, "--mono=no" would switch mono on, since a flag's setter ignores its text.
    if (!entry->takes_value && has_value) {
        error = "option '--" + name + "' takes no value";
        return false;
    }
    if (entry->takes_value && !has_value) {
        if (index + 1 >= argc) {
            error = "option '--" + name + "' needs a value";
            return false;
        }
        // The next word is taken whatever it looks like, so that "--output -" and "--quiet-channel
        // -10" work. Advancing `index` keeps parse_options from reading the same word again as a
        // file or an option.
        value = argv[++index];
    }
    return entry->set(options, value, error);
}

// "-x", "-xVALUE", "-x VALUE", or several value-less letters together ("-mv").
bool parse_short(int argc, char** argv, int& index, CliOptions& options, std::string& error) {
    const char* letters = argv[index] + 1;
    // Value-less letters are applied one by one until a letter that takes a value ends the word.
    // "-vr8000" counts one -v and then sets the rate to 8000; "-mo out.wav" sets mono and takes
    // the next word as the path.
    for (size_t i = 0; letters[i] != '\0'; ++i) {
        const OptionEntry* entry = find_short(letters[i]);
        if (entry == nullptr) {
            error = std::string("unknown option '-") + letters[i] + "'";
            return false;
        }
        if (!entry->takes_value) {
            if (!entry->set(options, "", error)) return false;
            continue;
        }
        std::string value;
        if (letters[i + 1] != '\0') {
            // All the rest of the word is the value, with no '=' dropped: "-o=x" names the file
            // "=x".
            value = letters + i + 1;
        } else if (index + 1 < argc) {
            value = argv[++index];
        } else {
            error = std::string("option '-") + letters[i] + "' needs a value";
            return false;
        }
        // Returns instead of going on with the loop, because the remaining letters were the value
        // and must not be read as options.
        return entry->set(options, value, error);
    }
    return true;
}

bool ends_with_ignoring_case(const std::string& text, const std::string& tail) {
    // Needed before the subtraction below, which would otherwise point before the start of a text
    // shorter than `tail`.
    if (text.size() < tail.size()) return false;
    return std::equal(tail.begin(), tail.end(), text.end() - static_cast<std::ptrdiff_t>(tail.size()),
                      [](char a, char b) {
                          // tolower is undefined for negative values other than EOF, and the bytes
                          // of a non-ASCII name are negative where char is signed; hence the
                          // casts.
                          return std::tolower(static_cast<unsigned char>(a)) ==
                                 std::tolower(static_cast<unsigned char>(b));
                      });
}

}  // namespace

// On failure the options before the bad word have already been applied, so the caller should not
// use `options` then. argv[0], the program's name, is skipped.
bool parse_options(int argc, char** argv, CliOptions& options, std::string& error) {
    bool options_ended = false;
    for (int index = 1; index < argc; ++index) {
        const char* word = argv[index];
        // A lone "-" is an input, standard input, and so is an empty word, whose first character
        // is the terminator. Testing options_ended first makes every word after "--" a file, even
        // "-a.mid" or a second "--".
        if (options_ended || word[0] != '-' || word[1] == '\0') {
            options.inputs.emplace_back(word);
        } else if (std::strcmp(word, "--") == 0) {
            options_ended = true;
        } else if (word[1] == '-') {
            // `index` is passed by reference: when the value is the next word, the parser moves it
            // on and the loop continues after that word.
            if (!parse_long(argc, argv, index, options, error)) return false;
        } else if (!parse_short(argc, argv, index, options, error)) {
            return false;
        }
    }
    return true;
}

// Adds the numbers to `channels` in the order written, or leaves it unchanged when one item is
// bad. An empty item is bad too, so "", "1,,2" and "1," are all refused.
bool parse_channel_list(const std::string& text, std::vector<int32_t>& channels) {
    std::vector<int32_t> parsed;
    size_t start = 0;
    while (true) {
        size_t comma = text.find(',', start);
        // For "10,-3" the first pass finds the comma at 2, takes "10" and sets `start` to 3; the
        // second finds none and takes the rest, "-3". After a final comma `start` equals the size,
        // which substr allows and answers with an empty item.
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        int32_t channel;
        if (!parse_int(item, -16, 16, channel)) return false;
        parsed.push_back(channel);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // Done only now that the whole list has been read, so that "1,99" does not leave the 1 behind.
    channels.insert(channels.end(), parsed.begin(), parsed.end());
    return true;
}

// Looks at the name alone, not at the disk; resolve_output_type deals with directories first. A
// name without a known extension, "-" among them, gives WAV.
int32_t output_type_for_path(const std::string& path) {
    if (ends_with_ignoring_case(path, ".raw") || ends_with_ignoring_case(path, ".pcm")) return OUTPUT_TYPE_RAW;
    if (const CompressedFormat* compressed = compressed_format_for_path(path)) return compressed->letter;
    return OUTPUT_TYPE_WAV;
}

// One literal, joined from its lines at compile time. Its ranges and defaults are plain text, not
// taken from option_table or CliOptions: raising MAX_VOICES, for example, changes what --voices
// accepts but not the "1..256" printed here, so both have to be edited together.
const char* help_text() {
    return "Usage: sonivera [OPTION]... FILE...\n"
           "   or: sonivera --live [OPTION]...\n"
           "Play MIDI files on the sound card or through JACK, or render them to WAVE, raw,\n"
           "FLAC, Ogg Vorbis, Ogg Opus or MP3 files.\n"
           "FILE \"-\" reads a MIDI file from standard input.\n"
           "\n"
           "Output:\n"
           "  -o, --output=PATH          write the audio to PATH (\"-\": standard output); with\n"
           "                             several files PATH must be a directory (or end in /)\n"
           "  -t, --type=TYPE            wav, raw, flac, vorbis, opus, mp3, device or jack\n"
           "                             (default: device without -o; else by the name's\n"
           "                             extension: .raw .pcm .flac .ogg .opus .mp3, and wav\n"
           "                             for others)\n"
           "      --quality=N            flac: compression level 0..8 (default 5); vorbis:\n"
           "                             quality 0..10 (default 5); opus: kbit/s (default 64\n"
           "                             per channel); mp3: kbit/s (default 192)\n"
           "  -r, --rate=HZ              sample rate, 4000..65000 (default 44100; opus: 48000)\n"
           "  -e, --encoding=ENC         s16, u16, s16be, u16be, s8, u8, ulaw or f32\n"
           "                             (default s16; f32: 32-bit float, never clips)\n"
           "  -m, --mono                 one channel instead of two\n"
           "      --device=NAME          ALSA device for --type=device (Linux; default \"default\")\n"
           "      --fragments=N          device buffer in fragments of 4096 frames, 2..32 (default 4)\n"
           "      --jack-name=NAME       JACK client name for --type=jack and --live\n"
           "                             (default \"sonivera\"; Linux)\n"
           "      --no-connect           leave the JACK output ports unconnected\n"
           "\n"
           "Live (Linux, through JACK):\n"
           "      --live                 play the MIDI messages sent to the JACK port\n"
           "                             midi_in until Ctrl-C or q\n"
           "      --preload=WHEN         all: load every instrument first (default);\n"
           "                             none: load each when first asked for\n"
           "\n"
           "Instruments:\n"
           "  -c, --config=FILE          configuration file (default: searched, see the manual)\n"
           "  -f, --soundfont=FILE       use this SoundFont after the configuration\n"
           "  -d, --default-instrument=PATCH\n"
           "                             play every melodic program with this patch\n"
           "      --antialias            low-pass filter instrument samples for the output rate\n"
           "      --no-fast-decay        slower release of notes\n"
           "      --free-instruments     unload instruments after each file\n"
           "      --decode-threads=N     decode compressed samples on N threads, 1..256\n"
           "                             (default: one per core)\n"
           "\n"
           "Synthesis:\n"
           "  -g, --volume=PERCENT       amplification 0..800, or auto: the loudest that does\n"
           "                             not clip (default: 45, lowered for files and standard\n"
           "                             output where 45 would clip; the sound card plays at 45)\n"
           "      --voices=N             polyphony, 1..256 (default 128)\n"
           "      --control-rate=N       envelope updates per second (default 1000)\n"
           "      --reverb=LEVEL         reverb level, 0..0.7 (default 0.545)\n"
           "      --reverb-delay=N       reverb delay in samples, 1..5270 (default 263)\n"
           "      --pan-immediately      pan changes also move notes already sounding\n"
           "      --no-gs-drums          ignore GS rhythm-part messages\n"
           "      --drum-channel=LIST    drum channels each file starts with (1..16 sets,\n"
           "                             -1..-16 clears, 0 clears all; default 10)\n"
           "      --quiet-channel=LIST   channels not played (same list form)\n"
           "\n"
           "Converting:\n"
           "      --progress=WHEN        auto, always or never (default auto: when standard\n"
           "                             error is a terminal)\n"
           "      --max-time=SECONDS     cut each song after this much output\n"
           "  -j, --jobs=N               render N files at a time (with -o DIRECTORY)\n"
           "      --skip-existing        pass over files whose output already exists\n"
           "      --files-from=LIST      also the files named in LIST, one a line (\"-\":\n"
           "                             standard input), after those of the command line\n"
           "      --shard=K/N            render only the files K, K+N, K+2N, ... of the list\n"
           "                             (with -o DIRECTORY; N runs share a collection)\n"
           "      --stems                with -o DIRECTORY/: for each song a directory with\n"
           "                             mix.EXT and a file for each channel that sounds\n"
           "\n"
           "Messages:\n"
           "  -v, --verbose              more messages (repeat for even more)\n"
           "  -q, --quiet                errors only\n"
           "  -h, --help                 show this help and exit\n"
           "  -V, --version              show the version and exit\n"
           "\n"
           "Keys while playing: space pause, q quit, n next, p previous,\n"
           "right/left skip 5 seconds, + and - volume.\n";
}
