// The settings file's section, read key by key and rewritten as a whole. The
// Windows program reaches the file through the system's profile service
// (profile_win32.h); IniTextFile reads and writes the same text layout
// itself, so that the settings logic runs on every platform.
//
// Threads: the GUI thread only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct ProfileEntry {
    std::string key;
    std::string value;
};

class ProfileFile {
public:
    ProfileFile(std::string path, std::string section) : path_(std::move(path)), section_(std::move(section)) {}
    virtual ~ProfileFile() = default;
    ProfileFile(const ProfileFile&) = delete;
    ProfileFile& operator=(const ProfileFile&) = delete;

    const std::string& path() const { return path_; }
    const std::string& section() const { return section_; }

    // Copies the key's value, or `fallback` when the key is missing, into buffer,
    // cut to size - 1 characters; returns the number of characters copied. A
    // caller that must notice a cut passes a buffer one character longer than the
    // longest value it takes.
    virtual int32_t read(const char* key, const char* fallback, char* buffer, int32_t size) = 0;

    // Sets every entry's key (adding the missing ones) in one replacement of the
    // file: afterwards the file holds all the new values, or, when the result is
    // false, the old file is left as it was. `error` then says why.
    virtual bool write(const std::vector<ProfileEntry>& entries, std::string& error) = 0;

private:
    std::string path_;
    std::string section_;
};

// The profile text layout: "[section]" lines and "key=value" lines, blanks
// around keys and values ignored, keys and sections found whatever their case,
// lines starting with ';' kept as comments. Written files end their lines with
// CR LF. A rewrite goes to PATH.new, which then replaces PATH.
class IniTextFile : public ProfileFile {
public:
    using ProfileFile::ProfileFile;
    int32_t read(const char* key, const char* fallback, char* buffer, int32_t size) override;
    bool write(const std::vector<ProfileEntry>& entries, std::string& error) override;
};

// Copies text into buffer, cut to size - 1 characters; returns the characters
// copied (the profile service's contract).
int32_t copy_cut(const std::string& text, char* buffer, int32_t size);

// The text layout's pieces over lines held in memory, which IniTextFile reads
// from and writes to its file.
// The stream's lines without their line ends (LF or CR LF).
std::vector<std::string> read_profile_lines(FILE* stream);
// The lines as a file holds them, each ended by CR LF.
std::string profile_text(const std::vector<std::string>& lines);
// IniTextFile::read over `lines`.
int32_t profile_value(const std::vector<std::string>& lines, const std::string& section, const char* key,
                      const char* fallback, char* buffer, int32_t size);
// The change IniTextFile::write makes: each entry's key set in `section` (the
// section added at the end when missing, a missing key at the section's end).
void set_profile_entries(std::vector<std::string>& lines, const std::string& section,
                         const std::vector<ProfileEntry>& entries);
