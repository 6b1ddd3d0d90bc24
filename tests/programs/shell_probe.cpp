// Asks Windows' shell what an installation left, and starts programs the way
// the shell does, for the tests of the Windows installer:
//   shell_probe shortcut LNK                  prints the target, then the working directory
//   shell_probe start-shortcut LNK [ARG...]   starts the target in the working directory
//                                             with the arguments, waits for its end
//   shell_probe open-with CLASS FILE          opens FILE with the file type CLASS, as
//                                             "Open with" does (in FILE's directory, as
//                                             the desktop's file windows do), and waits
//                                             for the program
//   shell_probe file-version EXE              prints the fixed file version (a.b.c.d),
//                                             then FileVersion and ProductVersion
// Texts are printed in UTF-8, one a line. The exit status of the started
// programs is this program's.
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Returns 1 so that a caller can report and leave in one statement. The number printed is the
// thread's last Windows error at the time of the call.
int fail(const char* what, const std::wstring& about) {
    std::fprintf(stderr, "shell_probe: %s: %ls (error %lu)\n", what, about.c_str(), GetLastError());
    return 1;
}

// Converts in two passes: the first only measures. The length -1 makes Windows count the
// terminator, so "ab" gives size 3 and a string of 2, and the second pass puts its terminator on
// the string's own. An empty text gives size 1, skips the second pass and prints a blank line.
void print_line(const std::wstring& text) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string utf8(size > 0 ? size - 1 : 0, '\0');
    if (size > 1) WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, utf8.data(), size, nullptr, nullptr);
    std::printf("%s\n", utf8.c_str());
}

struct Shortcut {
    std::wstring target;
    std::wstring working_directory;
};

// Needs COM to be initialized, which main does before it picks an action. One shell link object is
// used through two interfaces: IPersistFile loads the file, then IShellLinkW gives up what was
// loaded, so Load has to come first in the chain. Each interface holds its own reference and is
// released separately. The shortcut's fields mean something only when the result is true.
bool read_shortcut(const std::wstring& file, Shortcut& shortcut) {
    IShellLinkW* link = nullptr;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&link))))
        return false;
    IPersistFile* persist = nullptr;
    bool read = false;
    if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist)))) {
        wchar_t target[MAX_PATH] = L"";
        wchar_t directory[MAX_PATH] = L"";
        read = SUCCEEDED(persist->Load(file.c_str(), STGM_READ)) &&
               SUCCEEDED(link->GetPath(target, MAX_PATH, nullptr, SLGP_RAWPATH)) &&
               SUCCEEDED(link->GetWorkingDirectory(directory, MAX_PATH));
        shortcut.target = target;
        shortcut.working_directory = directory;
        persist->Release();
    }
    link->Release();
    return read;
}

std::wstring quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

// Takes over the process handle and closes it, so the caller must not use it afterwards. There is
// no time limit. The code starts as 1 so that a failed query does not pass for success.
int wait_for_exit(HANDLE process) {
    WaitForSingleObject(process, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    return static_cast<int>(code);
}

int print_shortcut(const std::vector<std::wstring>& args) {
    if (args.size() != 1) return fail("usage", L"shortcut LNK");
    Shortcut shortcut;
    if (!read_shortcut(args[0], shortcut)) return fail("cannot read the shortcut", args[0]);
    print_line(shortcut.target);
    print_line(shortcut.working_directory);
    return 0;
}

int start_shortcut(const std::vector<std::wstring>& args) {
    if (args.empty()) return fail("usage", L"start-shortcut LNK [ARG...]");
    Shortcut shortcut;
    if (!read_shortcut(args[0], shortcut)) return fail("cannot read the shortcut", args[0]);
    // The target is quoted so that a path with blanks stays one word, the program's own name, in
    // the command line.
    std::wstring command_line = quoted(shortcut.target);
    for (size_t i = 1; i < args.size(); ++i) command_line += L" " + args[i];
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // CreateProcessW may write into the command line, hence the modifiable buffer. A shortcut
    // without a working directory passes null, and the program then starts in this process's
    // current directory.
    if (!CreateProcessW(shortcut.target.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        shortcut.working_directory.empty() ? nullptr : shortcut.working_directory.c_str(),
                        &startup, &process))
        return fail("cannot start", shortcut.target);
    CloseHandle(process.hThread);
    return wait_for_exit(process.hProcess);
}

int open_with(const std::vector<std::wstring>& args) {
    if (args.size() != 2) return fail("usage", L"open-with CLASS FILE");
    SHELLEXECUTEINFOW execute{};
    execute.cbSize = sizeof execute;
    // The class name flag makes the shell go by lpClass instead of the file's extension. The
    // process flag asks for a handle to wait on, and the last one suppresses error dialogs, which
    // would hold up an unattended test.
    execute.fMask = SEE_MASK_CLASSNAME | SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    execute.lpClass = args[0].c_str();
    execute.lpFile = args[1].c_str();
    const std::wstring directory = args[1].substr(0, args[1].find_last_of(L"\\/"));
    execute.lpDirectory = directory.c_str();
    execute.nShow = SW_SHOWNORMAL;
    // The shell can succeed without starting a process of its own, leaving the handle null. That
    // counts as a failure here, since there is nothing to wait for.
    if (!ShellExecuteExW(&execute) || execute.hProcess == nullptr) return fail("cannot open", args[1]);
    return wait_for_exit(execute.hProcess);
}

// Looks the name up in one fixed language and code page block. The value points into info and its
// length counts the terminator, which is dropped. A missing entry gives an empty text, so
// print_file_version still prints a line for it.
std::wstring version_string(const std::vector<BYTE>& info, const wchar_t* name) {
    wchar_t* value = nullptr;
    UINT length = 0;
    std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    if (!VerQueryValueW(info.data(), path.c_str(), reinterpret_cast<void**>(&value), &length) || value == nullptr)
        return L"";
    return std::wstring(value, length > 0 ? length - 1 : 0);
}

int print_file_version(const std::vector<std::wstring>& args) {
    if (args.size() != 1) return fail("usage", L"file-version EXE");
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(args[0].c_str(), &handle);
    if (size == 0) return fail("no version information", args[0]);
    std::vector<BYTE> info(size);
    if (!GetFileVersionInfoW(args[0].c_str(), 0, size, info.data())) return fail("cannot read the version", args[0]);
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || fixed == nullptr)
        return fail("no fixed version", args[0]);
    // Each 32-bit half packs two numbers, the higher one first: 0x00010002 in the MS half prints
    // as 1.2.
    std::printf("%u.%u.%u.%u\n", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS));
    print_line(version_string(info, L"FileVersion"));
    print_line(version_string(info, L"ProductVersion"));
    return 0;
}

}  // namespace

int main() {
    int count = 0;
    // The wide command line is split here so that file names outside the ANSI code page arrive
    // intact. The words are copied into strings before the array is freed.
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (argv == nullptr || count < 2) return fail("usage", L"shortcut | start-shortcut | open-with | file-version");
    std::wstring action = argv[1];
    std::vector<std::wstring> args(argv + 2, argv + count);
    LocalFree(argv);
    CoInitialize(nullptr);
    // Stays 2 only for an unknown action, because the result of fail is dropped in that branch.
    int status = 2;
    if (action == L"shortcut") status = print_shortcut(args);
    else if (action == L"start-shortcut") status = start_shortcut(args);
    else if (action == L"open-with") status = open_with(args);
    else if (action == L"file-version") status = print_file_version(args);
    else fail("unknown action", action);
    CoUninitialize();
    return status;
}
