// File names are UTF-8 text everywhere inside the program. The system takes
// them in its own form at its edge: on Windows the wide-character calls, with
// the name turned into UTF-16; elsewhere the bytes as they are. Every file the
// program opens, creates, renames or removes by name goes through here, so
// that any name the system can hold works.
//
// Threads: any; nothing here keeps state.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

// std::fopen for a UTF-8 name.
FILE* open_named_file(const char* name, const char* mode);
// The low-level open (_open / open) for a UTF-8 name.
int open_named_descriptor(const char* name, int flags, int permissions);
// std::remove for a UTF-8 name.
int remove_named_file(const char* name);

// A path for the standard library's file-system calls, and a path's name back
// as UTF-8.
std::filesystem::path path_of_name(const std::string& name);
std::string name_of_path(const std::filesystem::path& path);

#ifdef _WIN32
// UTF-8 and the system's UTF-16 (wchar_t) into each other. Text that is not
// valid UTF-8 or UTF-16 keeps a replacement character where it breaks.
std::wstring wide_of_name(const std::string& name);
std::string name_of_wide(const wchar_t* text, size_t length);
std::string name_of_wide(const std::wstring& text);

// The process's arguments as UTF-8, from its wide command line; argv[0]
// included.
std::vector<std::string> program_arguments();
#endif
