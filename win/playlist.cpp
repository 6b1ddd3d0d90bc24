/*
 * Holds the playlist that the GUI and play threads share, and turns a command line or an Open
 * dialog's buffer into names. Parsing works on local data, and the lock is taken just for the
 * replacement itself.
 */
#include "win/playlist.h"

#include <cstring>

Playlist playlist;
std::mutex playlist_lock;

namespace {

constexpr const char* COMMAND_LINE_SEPARATORS = " ,\t\n";

}  // namespace

bool split_command_line(const char* text) {
    if (text == nullptr || text[0] == '\0') return false;
    std::vector<std::string> names;
    const char* cursor = text;
    for (;;) {
        cursor += std::strspn(cursor, COMMAND_LINE_SEPARATORS);
        if (*cursor == '\0') break;
        size_t length = std::strcspn(cursor, COMMAND_LINE_SEPARATORS);
        names.emplace_back(cursor, length);
        cursor += length;
    }
    bool any = !names.empty();
    // Runs even without names, so a text of separators alone empties the list.
    replace_playlist(std::move(names));
    return any;
}

void replace_playlist(std::vector<std::string> names) {
    // The mutex is not recursive: a caller must not already hold playlist_lock.
    std::lock_guard<std::mutex> hold(playlist_lock);
    playlist.names = std::move(names);
    playlist.count = static_cast<int32_t>(playlist.names.size());
    playlist.index = 0;
}

void set_playlist_index(int32_t index) {
    std::lock_guard<std::mutex> hold(playlist_lock);
    // Stored unchecked; 0 is set even for an empty list, so readers compare index with count.
    playlist.index = index;
}

std::vector<std::string> names_from_open_dialog(const char* buffer, size_t size) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at < size && buffer[at] != '\0') {
        size_t end = at;
        while (end < size && buffer[end] != '\0') ++end;
        parts.emplace_back(buffer + at, end - at);
        at = end + 1;
    }
    if (parts.size() <= 1) return parts;
    std::vector<std::string> names;
    for (size_t i = 1; i < parts.size(); ++i) names.push_back(parts[0] + "\\" + parts[i]);
    return names;
}

PlaylistView view_playlist() {
    std::lock_guard<std::mutex> hold(playlist_lock);
    PlaylistView view;
    view.count = playlist.count;
    view.index = playlist.index;
    // The play thread can move index to -1 or to count before end_list corrects it; current then
    // stays empty.
    if (playlist.index >= 0 && playlist.index < playlist.count)
        view.current = playlist.names[static_cast<size_t>(playlist.index)];
    return view;
}
