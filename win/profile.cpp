/*
 * Reads and rewrites one section of an INI-style text file. Reading and writing both load the
 * whole file afresh and locate the section with find_section, so they agree on which lines belong
 * to it. A write changes those lines in memory, saves them to a second file and renames that over
 * the first; comments and other sections are carried through.
 */
#include "win/profile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Folds only A to Z, whatever the locale, so other bytes such as accented letters must match
// exactly.
bool same_name(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The file's lines without their line ends; empty when the file is missing.
std::vector<std::string> read_lines(const std::string& path) {
    // Binary mode keeps the bytes as stored; read_profile_lines removes the CR of a CR LF itself.
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return {};
    std::vector<std::string> lines = read_profile_lines(file);
    std::fclose(file);
    return lines;
}

// "[name]" gives name; other lines give nothing.
bool section_header(const std::string& line, std::string& name) {
    const std::string text = trimmed(line);
    if (text.size() < 2 || text.front() != '[') return false;
    const size_t end = text.find(']');
    if (end == std::string::npos) return false;
    name = trimmed(text.substr(1, end - 1));
    return true;
}

// "key=value" gives both, blanks trimmed; comments and other lines nothing.
bool key_line(const std::string& line, std::string& key, std::string& value) {
    const std::string text = trimmed(line);
    if (text.empty() || text[0] == ';') return false;
    // The first equals sign splits the line, so "a=b=c" gives key "a" and value "b=c". An empty
    // value is accepted, an empty key is not.
    const size_t equals = text.find('=');
    if (equals == std::string::npos) return false;
    key = trimmed(text.substr(0, equals));
    value = trimmed(text.substr(equals + 1));
    return !key.empty();
}

// A value written in matching quotes reads without them.
std::string unquoted(const std::string& value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

// Line ranges [first, last) of the section's key lines.
struct SectionSpan {
    bool found = false;
    size_t header = 0;
    size_t end = 0;  // one past the section's last key line
};

SectionSpan find_section(const std::vector<std::string>& lines, const std::string& section) {
    SectionSpan span;
    std::string name, key, value;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (section_header(lines[i], name)) {
            // The next header ends the section, whatever its name, so a second section of the same
            // name further down is not looked at.
            if (span.found) break;
            if (same_name(name, section)) {
                span.found = true;
                span.header = i;
                span.end = i + 1;
            }
        } else if (span.found && key_line(lines[i], key, value)) {
            // Only key lines move the end, so blank lines and comments before the next header stay
            // outside. For the lines "[a]", "x=1", "", "[b]" the end is 2, and a new key goes in
            // right under "x=1".
            span.end = i + 1;
        }
    }
    return span;
}

bool write_whole_file(const std::string& path, const std::vector<std::string>& lines, std::string& error) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        error = std::strerror(errno);
        return false;
    }
    const std::string text = profile_text(lines);
    // Flushing here brings out a failed write of buffered data while errno still tells why.
    bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size() && std::fflush(file) == 0;
    if (!ok) error = std::strerror(errno);
    if (std::fclose(file) != 0 && ok) {
        ok = false;
        error = std::strerror(errno);
    }
    return ok;
}

}  // namespace

// The last place is kept for the ending zero: with size 4, "hello" becomes "hel" and 3 is
// returned.
int32_t copy_cut(const std::string& text, char* buffer, int32_t size) {
    if (size <= 0) return 0;
    // A NUL in the file ends the value, as it would end the C text.
    const size_t count = std::min(std::strlen(text.c_str()), size_t(size - 1));
    std::memcpy(buffer, text.data(), count);
    buffer[count] = '\0';
    return int32_t(count);
}

std::vector<std::string> read_profile_lines(FILE* stream) {
    std::vector<std::string> lines;
    std::string line;
    int c;
    bool pending = false;
    while ((c = std::fgetc(stream)) != EOF) {
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
            line.clear();
            pending = false;
        } else {
            line += char(c);
            pending = true;
        }
    }
    // A last line without a line end still counts, while a file ending in LF gains no extra empty
    // line.
    if (pending) lines.push_back(line);
    return lines;
}

std::string profile_text(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    return text;
}

int32_t profile_value(const std::vector<std::string>& lines, const std::string& section, const char* key,
                      const char* fallback, char* buffer, int32_t size) {
    const SectionSpan span = find_section(lines, section);
    std::string name, value;
    if (span.found)
        for (size_t i = span.header + 1; i < span.end; ++i)
            if (key_line(lines[i], name, value) && same_name(name, key)) return copy_cut(unquoted(value), buffer, size);
    // Reached for a missing section as well as a missing key. A key with an empty value has
    // already returned 0 above and does not get the fallback.
    return copy_cut(fallback ? fallback : "", buffer, size);
}

void set_profile_entries(std::vector<std::string>& lines, const std::string& section,
                         const std::vector<ProfileEntry>& entries) {
    SectionSpan span = find_section(lines, section);
    if (!span.found) {
        lines.push_back("[" + section + "]");
        span = {true, lines.size() - 1, lines.size()};
    }
    std::string name, value;
    for (const ProfileEntry& entry : entries) {
        const std::string line = entry.key + "=" + entry.value;
        bool replaced = false;
        for (size_t i = span.header + 1; i < span.end && !replaced; ++i)
            if (key_line(lines[i], name, value) && same_name(name, entry.key)) {
                // Replaces the first match, the same line profile_value reads; later duplicates
                // stay as they are.
                lines[i] = line;
                replaced = true;
            }
        // Inserts at the old end and then moves it on, so new keys keep the order of entries, and
        // a key repeated in entries replaces the line just added.
        if (!replaced) lines.insert(lines.begin() + std::ptrdiff_t(span.end++), line);
    }
}

int32_t IniTextFile::read(const char* key, const char* fallback, char* buffer, int32_t size) {
    return profile_value(read_lines(path()), section(), key, fallback, buffer, size);
}

bool IniTextFile::write(const std::vector<ProfileEntry>& entries, std::string& error) {
    std::vector<std::string> lines = read_lines(path());
    set_profile_entries(lines, section(), entries);
    // Lies in the target's own directory, so the rename need not cross file systems.
    const std::string fresh = path() + ".new";
    if (!write_whole_file(fresh, lines, error)) {
        std::remove(fresh.c_str());
        return false;
    }
    std::error_code failure;
    std::filesystem::rename(fresh, path(), failure);
    if (failure) {
        error = failure.message();
        std::remove(fresh.c_str());
        return false;
    }
    return true;
}
