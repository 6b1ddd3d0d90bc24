/*
 * Two sets of the same five file functions, one picked at compile time by _WIN32. In the Windows
 * set each call converts its name through wide_of_name or name_of_wide and keeps the result only
 * for that call; the other set hands names straight to the C library. Failures come back as the
 * underlying call reports them.
 */
#include "input/file_names.h"

#include <fcntl.h>

#include <cwchar>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#else
#include <unistd.h>
#endif

#ifdef _WIN32

std::wstring wide_of_name(const std::string& name) {
    // MultiByteToWideChar rejects a length of 0, so an empty name never reaches it.
    if (name.empty()) return {};
    // This first call only measures. With an explicit byte count no terminator is included: the
    // two bytes C3 A9 give a length of 1.
    const int length = MultiByteToWideChar(CP_UTF8, 0, name.data(), int(name.size()), nullptr, 0);
    std::wstring wide(size_t(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, name.data(), int(name.size()), wide.data(), length);
    return wide;
}

std::string name_of_wide(const wchar_t* text, size_t length) {
    if (length == 0) return {};
    // For CP_UTF8 the last two arguments must be null, or the call fails.
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, int(length), nullptr, 0, nullptr, nullptr);
    std::string name(size_t(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, int(length), name.data(), bytes, nullptr, nullptr);
    return name;
}

std::string name_of_wide(const std::wstring& text) { return name_of_wide(text.data(), text.size()); }

std::vector<std::string> program_arguments() {
    std::vector<std::string> arguments;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    // On failure the list is empty, without even argv[0].
    if (wide == nullptr) return arguments;
    for (int i = 0; i < count; ++i) arguments.push_back(name_of_wide(wide[i], std::wcslen(wide[i])));
    // The pointers and their strings share one block, so a single LocalFree releases them all,
    // after the copies are made.
    LocalFree(wide);
    return arguments;
}

FILE* open_named_file(const char* name, const char* mode) {
    return _wfopen(wide_of_name(name).c_str(), wide_of_name(mode).c_str());
}

int open_named_descriptor(const char* name, int flags, int permissions) {
    return _wopen(wide_of_name(name).c_str(), flags, permissions);
}

int remove_named_file(const char* name) { return _wremove(wide_of_name(name).c_str()); }

std::filesystem::path path_of_name(const std::string& name) { return std::filesystem::path(wide_of_name(name)); }

std::string name_of_path(const std::filesystem::path& path) { return name_of_wide(path.native()); }

#else

FILE* open_named_file(const char* name, const char* mode) { return std::fopen(name, mode); }

int open_named_descriptor(const char* name, int flags, int permissions) { return open(name, flags, permissions); }

int remove_named_file(const char* name) { return std::remove(name); }

std::filesystem::path path_of_name(const std::string& name) { return std::filesystem::path(name); }

std::string name_of_path(const std::filesystem::path& path) { return path.native(); }

#endif
