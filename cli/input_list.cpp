/*
 * Builds the list of songs from command-line names and list files, and picks a shard's part of it.
 * gather_inputs first refuses conflicting uses of standard input, then appends list after list
 * through read_list, which opens the stream and leaves the splitting to read_name_list and
 * take_line. Results are built in local variables and handed over only on success, so a failed
 * call leaves the caller's list or shard as it was.
 */
#include "cli/input_list.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

bool parse_whole_number(const std::string& text, int32_t& out) {
    // Ten digits at most, so the sum below stays within int64_t before it is compared with
    // INT32_MAX; leading zeros are accepted.
    if (text.empty() || text.size() > 10) return false;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    int64_t value = 0;
    for (char c : text) value = value * 10 + (c - '0');
    if (value > INT32_MAX) return false;
    out = static_cast<int32_t>(value);
    return true;
}

bool is_blank(const std::string& line) {
    return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t'; });
}

// Takes one line of the list (its end of line removed) into `names`.
bool take_line(std::string& line, size_t number, std::vector<std::string>& names, std::string& error) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    if (line.find('\0') != std::string::npos) {
        error = "line " + std::to_string(number) + " holds a NUL byte, which no file name can";
        return false;
    }
    if (!is_blank(line)) names.push_back(line);
    // The caller goes on appending to this same string, so it must be empty before the next line.
    line.clear();
    return true;
}

bool read_list(const std::string& list, std::vector<std::string>& names, std::string& error) {
    std::FILE* stream = stdin;
    if (list == "-") {
#ifdef _WIN32
        // Text mode would end the list at a Ctrl-Z; line ends are handled here.
        _setmode(_fileno(stdin), _O_BINARY);
#endif
    } else {
        stream = std::fopen(list.c_str(), "rb");
        if (stream == nullptr) {
            error = "cannot read the list " + list + ": " + std::strerror(errno);
            return false;
        }
    }
    std::string problem;
    bool read = read_name_list(stream, names, problem);
    // Standard input was not opened here, so it is left open.
    if (stream != stdin) std::fclose(stream);
    if (!read) error = "cannot read the list " + (list == "-" ? std::string("on standard input") : list) + ": " + problem;
    return read;
}

}  // namespace

bool parse_shard(const std::string& text, Shard& shard) {
    size_t slash = text.find('/');
    if (slash == std::string::npos) return false;
    Shard parsed;
    // The text splits at its first slash, so 2/3/4 fails on "3/4" and 2/ fails on the empty count.
    if (!parse_whole_number(text.substr(0, slash), parsed.index) ||
        !parse_whole_number(text.substr(slash + 1), parsed.count))
        return false;
    if (parsed.index < 1 || parsed.index > parsed.count) return false;
    shard = parsed;
    return true;
}

bool in_shard(const Shard& shard, size_t position) {
    // Shard 2/3 takes positions 1, 4, 7, which are entries 2, 5, 8. The count must not be zero;
    // parse_shard accepts only 1 or more.
    return position % static_cast<size_t>(shard.count) == static_cast<size_t>(shard.index - 1);
}

bool read_name_list(std::FILE* stream, std::vector<std::string>& names, std::string& error) {
    std::vector<std::string> read;
    std::string line;
    size_t number = 1;
    char chunk[65536];
    size_t got;
    // Cleared so that a failed read does not report the reason of some earlier error.
    errno = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, stream)) > 0) {
        for (size_t i = 0; i < got; ++i) {
            if (chunk[i] != '\n') {
                line += chunk[i];
                continue;
            }
            if (!take_line(line, number++, read, error)) return false;
        }
    }
    if (std::ferror(stream)) {
        error = errno != 0 ? std::strerror(errno) : "read error";
        return false;
    }
    // A last line without a newline still counts; after a final newline there is nothing left to
    // take.
    if (!line.empty() && !take_line(line, number, read, error)) return false;
    names.insert(names.end(), read.begin(), read.end());
    return true;
}

bool gather_inputs(const std::vector<std::string>& command_line, const std::vector<std::string>& lists,
                   std::vector<std::string>& inputs, std::string& error) {
    auto names_stdin = [](const std::vector<std::string>& names) {
        return std::count(names.begin(), names.end(), "-");
    };
    // Told before anything is read, so that nothing waits on standard input
    // for a run that cannot go.
    if (names_stdin(lists) > 1) {
        error = "standard input can hold only one list (--files-from -)";
        return false;
    }
    const bool list_on_stdin = names_stdin(lists) == 1;
    const std::string both = "standard input holds the list (--files-from -), so it cannot also be a MIDI file ('-')";
    if (list_on_stdin && names_stdin(command_line) > 0) {
        error = both;
        return false;
    }
    std::vector<std::string> gathered = command_line;
    for (const std::string& list : lists)
        if (!read_list(list, gathered, error)) return false;
    // Checked again because a "-" may stand inside a list, which is known only after reading it.
    if (list_on_stdin && names_stdin(gathered) > 0) {
        error = both;
        return false;
    }
    inputs = std::move(gathered);
    return true;
}
