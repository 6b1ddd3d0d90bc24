// The list of MIDI files the window program plays: from the command line, the
// Open dialog or files dropped on the window.
//
// Threads: the GUI thread replaces the list; the play thread reads count,
// index and the current name, and moves index. Both do so under
// playlist_lock, so that a list replaced under a held play thread is never
// read after it is freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct Playlist {
    std::vector<std::string> names;
    int32_t count = 0;  // entries in names
    int32_t index = 0;  // the current entry; -1 once play of an empty list ends
};

extern Playlist playlist;
extern std::mutex playlist_lock;

// The filter list of every file dialog: pairs of a caption and a pattern, each
// ended by a zero byte, and one more zero byte after the last pair.
inline constexpr char FILE_FILTERS[] = "midi file\0*.mid;*.midi;*.rmi\0wav file\0*.wav\0config file\0*.cfg\0all files\0*.*\0";

// Splits the text at blanks, commas, tabs and newlines into the playlist (no
// quoting: a name with a blank is split). An empty text leaves the list as it
// is; either that or a text of separators only gives false.
bool split_command_line(const char* text);

// Puts these names in the list, in order, with index 0.
void replace_playlist(std::vector<std::string> names);
void set_playlist_index(int32_t index);

// The names an Open dialog with multiple selection returns in its buffer: one
// full path, or the directory, then each file name, each ended by a zero byte
// with one more after the last. Nothing for an empty buffer.
std::vector<std::string> names_from_open_dialog(const char* buffer, size_t size);

// A copy of what the title and the status line show.
struct PlaylistView {
    int32_t count = 0;
    int32_t index = 0;
    std::string current;  // the current entry's name, empty when there is none
};
PlaylistView view_playlist();
