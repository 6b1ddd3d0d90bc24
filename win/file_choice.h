// Reading the names that the Open dialog returns.
//
// Threads: GUI thread only.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The Open dialog's name buffer: one full path, or (several files chosen) the
// directory, then each file name, each ended by a zero byte and the last by
// two. The result is the full path of each file, directory and name joined by
// one backslash (the root directory brings its own). Nothing is read past `size` bytes; an unended last name is
// left out.
std::vector<std::string> open_dialog_names(const char* buffer, size_t size);
