#include "win/file_choice.h"

#include <cstring>

namespace {

// The zero-ended text at offset, or false when it runs to the end of the buffer.
bool text_at(const char* buffer, size_t size, size_t offset, std::string& text) {
    if (offset >= size) return false;
    const void* end = std::memchr(buffer + offset, '\0', size - offset);
    if (end == nullptr) return false;
    text.assign(buffer + offset, static_cast<const char*>(end));
    return true;
}

}  // namespace

std::vector<std::string> open_dialog_names(const char* buffer, size_t size) {
    std::vector<std::string> names;
    std::string directory;
    if (!text_at(buffer, size, 0, directory) || directory.empty()) return names;
    size_t offset = directory.size() + 1;
    // The root directory comes with its backslash.
    const std::string prefix = directory.back() == '\\' ? directory : directory + '\\';
    std::string name;
    while (text_at(buffer, size, offset, name) && !name.empty()) {
        names.push_back(prefix + name);
        offset += name.size() + 1;
    }
    if (names.empty()) names.push_back(directory);
    return names;
}
