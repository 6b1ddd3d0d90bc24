/*
 * Reads line-oriented configuration text and applies it to the program's global instrument tables
 * and settings. A stream is cut into lines, each line into words, and the first word picks a
 * handler from a table; a line whose first word is not in the table is read as a program
 * assignment. Program lines go to the bank that the latest bank or drumset line of the same file
 * selected, so such a line must come first. A handler that returns false ends its file, and what
 * earlier lines changed stays. Sourced files run through the same path recursively, with
 * config_depth limiting the nesting.
 */
#include "instruments/config_file.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/settings.h"
#include "input/search_path.h"
#include "instruments/instrument.h"
#include "instruments/soundfont.h"
#include "interfaces/print_to_stream.h"

int32_t config_depth = 0;
char default_instrument_name[DEFAULT_INSTRUMENT_NAME_SIZE];

namespace {

// 0xA0 (a no-break space in the usual 8-bit code pages) separates words too, so
// that files edited with tools that insert it still read.
const char* const CONFIG_SEPARATORS = " \t\r\n\xA0";

// The words point into the line buffer of read_config_lines, which the next line overwrites, so a
// handler must copy what it keeps. Handlers also cut option words at '=' in that buffer, although
// the line itself is const.
struct ConfigLine {
    const char* file;  // the name as read_config_file got it, for messages
    int32_t number;
    char* words[CONFIG_MAX_WORDS];
    int32_t count;
};

// Every diagnostic of the reader goes to the error output, or where the front
// end sends that. Always returns false so that handlers can `return` it.
SONIVERA_PRINTF(1, 2) bool config_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprint_to_stream(stderr, format, args);
    va_end(args);
    return false;
}

// Cuts the text in place by writing a terminator after each word: "bank 3\n" becomes "bank" and
// "3", count 2. Words past CONFIG_MAX_WORDS are dropped without a message.
int32_t split_words(char* text, char** words) {
    int32_t count = 0;
    char* cursor = text;
    while (count < CONFIG_MAX_WORDS) {
        cursor += std::strspn(cursor, CONFIG_SEPARATORS);
        if (*cursor == '\0') break;
        words[count++] = cursor;
        cursor += std::strcspn(cursor, CONFIG_SEPARATORS);
        // The last word ran to the end of the text; stepping past the terminator would read beyond
        // the string.
        if (*cursor == '\0') break;
        *cursor++ = '\0';
    }
    return count;
}

// Also turns away a sign and an empty text, so callers that check it first need to test just the
// upper bound. The cast matters because isdigit is undefined for negative char values.
bool starts_with_digit(const char* text) {
    return std::isdigit(static_cast<unsigned char>(text[0])) != 0;
}

// A decimal integer from the start of the text (optional sign, then digits); a
// text without one reads as 0. Values beyond the int32 range saturate so that the
// range checks see them as out of range instead of wrapping.
int32_t config_number(const char* text) {
    const char* cursor = text;
    bool negative = false;
    if (*cursor == '+' || *cursor == '-') negative = (*cursor++ == '-');
    // One more than INT32_MAX, so that the magnitude of INT32_MIN still fits and "-2147483648"
    // reads exactly.
    constexpr int64_t LIMIT = int64_t{INT32_MAX} + 1;
    int64_t value = 0;
    for (; std::isdigit(static_cast<unsigned char>(*cursor)); ++cursor) {
        value = value * 10 + (*cursor - '0');
        // Clamping after each digit keeps the next multiplication far inside int64, however many
        // digits follow. "4294967296" ends as 2147483647 instead of wrapping to 0.
        if (value > LIMIT) value = LIMIT;
    }
    if (negative) return static_cast<int32_t>(-value);
    return static_cast<int32_t>(value > INT32_MAX ? INT32_MAX : value);
}

// Gives -1 for an argument the line leaves out; a word that is present but holds no number gives 0
// instead.
int32_t optional_number(const ConfigLine& line, int32_t index) {
    return index < line.count ? config_number(line.words[index]) : -1;
}

// The caller owns the copy; read_soundfont and read_program release the one they replace with
// std::free.
char* copy_text(const char* text) {
    size_t size = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(alloc_or_exit(static_cast<uint32_t>(size)));
    std::memcpy(copy, text, size);
    return copy;
}

bool read_dir(const ConfigLine& line, ToneBank*&) {
    if (line.count < 2) return config_error("%s: line %d: No directory given\n", line.file, line.number);
    for (int32_t i = 1; i < line.count; ++i) add_search_directory(line.words[i]);
    return true;
}

bool read_source(const ConfigLine& line, ToneBank*&) {
    if (line.count < 2) return config_error("%s: line %d: No file name given\n", line.file, line.number);
    // A failing sourced file ends only itself; its includer goes on.
    for (int32_t i = 1; i < line.count; ++i) {
        ++config_depth;
        // The nested read has its own buffer and its own current bank, so the words of this line
        // and the includer's bank are unchanged when it returns.
        read_config_file(line.words[i]);
        --config_depth;
    }
    return true;
}

bool read_default(const ConfigLine& line, ToneBank*&) {
    if (line.count != 2) {
        return config_error("%s: line %d: Must specify exactly one patch name\n", line.file, line.number);
    }
    // Stores the name without loading the patch; a name longer than 255 characters is cut to fit.
    std::snprintf(default_instrument_name, sizeof default_instrument_name, "%s", line.words[1]);
    return true;
}

bool read_drumset(const ConfigLine& line, ToneBank*& bank) {
    if (line.count < 2) return config_error("%s: line %d: No drum set number given\n", line.file, line.number);
    int32_t number = config_number(line.words[1]);
    if (number < 0 || number > 127) {
        return config_error("%s: line %d: Drum set must be between 0 and 127\n", line.file, line.number);
    }
    // The assignment goes through the reference to the caller's variable, which makes this the
    // target of the program lines that follow. Drum sets and tone banks share that variable, so
    // the latest of either directive wins.
    bank = drum_set_at(number);
    return true;
}

bool read_bank(const ConfigLine& line, ToneBank*& bank) {
    if (line.count < 2) return config_error("%s: line %d: No bank number given\n", line.file, line.number);
    int32_t number = config_number(line.words[1]);
    if (number < 0 || number > 127) {
        return config_error("%s: line %d: Tone bank must be between 0 and 127\n", line.file, line.number);
    }
    bank = tone_bank_at(number);
    return true;
}

bool read_soundfont(const ConfigLine& line, ToneBank*&) {
    if (line.count < 2) return config_error("%s: line %d: No soundfont file given\n", line.file, line.number);
    // The global owns a heap copy, so a later soundfont line replaces the earlier name. This
    // happens before the options are read, and a bad option leaves the new name in place.
    std::free(soundfont_file_name);
    soundfont_file_name = copy_text(line.words[1]);
    for (int32_t i = 2; i < line.count; ++i) {
        char* equals = std::strchr(line.words[i], '=');
        if (!equals) {
            return config_error("%s: line %d: bad patch option %s\n", line.file, line.number, line.words[i]);
        }
        *equals = '\0';
        // An option with another name is skipped, while a word without '=' ends the file.
        if (std::strcmp(line.words[i], "order") != 0) continue;
        const char* value = equals + 1;
        if (!starts_with_digit(value)) {
            return config_error("%s: line %d: order must be a digit", line.file, line.number);
        }
        soundfont_default_order = config_number(value);
    }
    return true;
}

bool read_font(const ConfigLine& line, ToneBank*&) {
    if (line.count < 2) return config_error("%s: line %d: no font command\n", line.file, line.number);
    if (std::strcmp(line.words[1], "exclude") == 0) {
        if (line.count < 3) {
            return config_error("%s: line %d: No bank/preset/key is given\n", line.file, line.number);
        }
        add_font_exclusion(config_number(line.words[2]), optional_number(line, 3), optional_number(line, 4));
    } else if (std::strcmp(line.words[1], "order") == 0) {
        if (line.count < 4) return config_error("%s: line %d: No order/bank is given\n", line.file, line.number);
        // The order comes first on the line but is the last argument here: "font order 1 0 5"
        // passes 0, 5, -1, 1.
        add_font_order(config_number(line.words[3]), optional_number(line, 4), optional_number(line, 5),
                       config_number(line.words[2]));
    }
    return true;
}

// Applies one name=value option of a program line to its slot.
bool apply_patch_option(const ConfigLine& line, ToneBankEntry& slot, char* word) {
    char* equals = std::strchr(word, '=');
    if (!equals) return config_error("%s: line %d: bad patch option %s\n", line.file, line.number, word);
    *equals = '\0';
    const char* name = word;
    const char* value = equals + 1;
    // Computed for text values too, where it reads 0 and the keep and strip branches ignore it.
    int32_t number = config_number(value);
    if (std::strcmp(name, "amp") == 0) {
        if (!starts_with_digit(value) || number > CONFIG_MAX_AMPLIFICATION) {
            return config_error("%s: line %d: amplification must be between 0 and %d\n", line.file, line.number,
                                CONFIG_MAX_AMPLIFICATION);
        }
        slot.amplification = number;
    } else if (std::strcmp(name, "note") == 0) {
        if (!starts_with_digit(value) || number > 127) {
            return config_error("%s: line %d: note must be between 0 and 127\n", line.file, line.number);
        }
        slot.fixed_note = number;
    } else if (std::strcmp(name, "pan") == 0) {
        int64_t panning;
        if (std::strcmp(value, "center") == 0) {
            panning = 64;
        } else if (std::strcmp(value, "left") == 0) {
            panning = 0;
        } else if (std::strcmp(value, "right") == 0) {
            panning = 127;
        } else {
            // Maps -100..100 onto 0..127: -100 gives 0, 0 gives 10000 / 157 = 63 and 100 gives
            // 20000 / 157 = 127, while 101 gives 128 and is refused below. The int64 product is
            // needed because a saturated number times 100 overflows int32.
            panning = (int64_t{number} * 100 + 10000) / 157;
        }
        if (panning < 0 || panning > 127) {
            return config_error("%s: line %d: panning must be left, right, center, or between -100 and 100\n",
                                line.file, line.number);
        }
        slot.panning = static_cast<int32_t>(panning);
    } else if (std::strcmp(name, "keep") == 0) {
        if (std::strcmp(value, "env") == 0) {
            // An explicit 0 differs from the unset -1: for a drum slot, slot_patch turns -1 into 1
            // and would strip the envelope.
            slot.strip_envelope = 0;
        } else if (std::strcmp(value, "loop") == 0) {
            slot.strip_loop = 0;
        } else {
            return config_error("%s: line %d: keep must be env or loop\n", line.file, line.number);
        }
    } else if (std::strcmp(name, "strip") == 0) {
        if (std::strcmp(value, "env") == 0) {
            slot.strip_envelope = 1;
        } else if (std::strcmp(value, "loop") == 0) {
            slot.strip_loop = 1;
        } else if (std::strcmp(value, "tail") == 0) {
            slot.strip_tail = 1;
        } else {
            return config_error("%s: line %d: strip must be env, loop, or tail\n", line.file, line.number);
        }
    } else {
        return config_error("%s: line %d: bad patch option %s\n", line.file, line.number, name);
    }
    return true;
}

// Handles lines such as "0 piano amp=120": slot number, patch name, then options. An unknown
// directive also lands here and is reported as a syntax error, since it does not start with a
// digit.
bool read_program(const ConfigLine& line, ToneBank*& bank) {
    if (line.count < 2 || !starts_with_digit(line.words[0])) {
        return config_error("%s: line %d: syntax error\n", line.file, line.number);
    }
    int32_t program = config_number(line.words[0]);
    if (program > 127) {
        return config_error("%s: line %d: Program must be between 0 and 127\n", line.file, line.number);
    }
    if (!bank) {
        return config_error("%s: line %d: Must specify tone bank or drum set before assignment\n", line.file,
                            line.number);
    }
    ToneBankEntry& slot = bank->entries[program];
    std::free(slot.name);
    slot.name = copy_text(line.words[1]);
    // Must come before the options are applied, so that a program assigned twice does not inherit
    // options from its earlier line.
    unset_slot_options(slot);
    for (int32_t i = 2; i < line.count; ++i) {
        // A bad option ends the file, but the slot keeps its new name and the options applied
        // before it.
        if (!apply_patch_option(line, slot, line.words[i])) return false;
    }
    return true;
}

using DirectiveHandler = bool (*)(const ConfigLine& line, ToneBank*& bank);

struct Directive {
    const char* name;
    DirectiveHandler handle;
};

// Names are matched whole and with case. A new directive needs a row here and a handler with the
// shared signature, which is why some handlers take a bank they ignore.
constexpr Directive DIRECTIVES[] = {
    {"dir", read_dir},         {"source", read_source},       {"default", read_default},
    {"drumset", read_drumset}, {"bank", read_bank},           {"soundfont", read_soundfont},
    {"font", read_font},
};

bool run_directive(const ConfigLine& line, ToneBank*& bank) {
    for (const Directive& directive : DIRECTIVES) {
        if (std::strcmp(line.words[0], directive.name) == 0) return directive.handle(line, bank);
    }
    return read_program(line, bank);
}

// A piece holds at most 1023 characters, and each piece of a longer line raises the line number
// shown in messages.
int32_t read_config_lines(FILE* file, const char* name) {
    char buffer[CONFIG_LINE_SIZE];
    ConfigLine line{name, 0, {}, 0};
    ToneBank* bank = nullptr;  // every file starts without a current bank
    while (std::fgets(buffer, sizeof buffer, file)) {
        ++line.number;
        line.count = split_words(buffer, line.words);
        // A '#' marks a comment just at the start of the first word; in "0 piano # soft" it is
        // taken as a patch option and refused.
        if (line.count == 0 || line.words[0][0] == '#') continue;
        if (!run_directive(line, bank)) return -2;
    }
    // fgets returns null at the end of the file and on a read error alike; ferror tells them
    // apart.
    if (std::ferror(file)) {
        config_error("Can't read %s: %s\n", name, std::strerror(errno));
        return -2;
    }
    return 0;
}

}  // namespace

int32_t read_config_file(const char* name) {
    // The outermost file runs at depth 0 and sourced ones at 1 to 50, so a file that sources
    // itself is refused at depth 51, before it is opened again.
    if (config_depth > CONFIG_MAX_DEPTH) {
        config_error("Probable source loop in configuration files");
        return -1;
    }
    FILE* file = open_on_path(name, OPEN_REPORT_ALL);
    if (!file) return -1;
    int32_t result = read_config_stream(file, name);
    close_input(file);
    return result;
}

// Does not test config_depth itself; files sourced from the stream are tested as they pass through
// read_config_file.
int32_t read_config_stream(FILE* file, const char* name) { return read_config_lines(file, name); }
