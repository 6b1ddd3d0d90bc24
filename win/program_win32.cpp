// The program entry of Sonivera95: one instance at a time, the main window,
// the configuration, the command line's playlist and the message loop.
#include <windows.h>
#include <commctrl.h>

#include <cwchar>
#include <string>

#include "engine/settings.h"
#include "input/file_names.h"
#include "interfaces/gui_interface.h"
#include "win/main_window_win32.h"
#include "win/play_thread.h"
#include "win/playlist.h"
#include "win/settings_file_win32.h"
#include "win/window_hooks_win32.h"

namespace {

// A running instance without files to play is brought to the top and this one
// ends; with files the running one is told to quit and this one takes over.
bool hand_over_to_running_instance(const std::string& command_line) {
    HWND running = FindWindowW(L"sonivera", nullptr);
    if (running == nullptr) return false;
    if (command_line.empty()) {
        if (IsIconic(running)) ShowWindow(running, SW_RESTORE);
        SetForegroundWindow(running);
        return true;
    }
    PostMessageA(running, WM_QUIT, 0, 0);
    return false;
}

// The command line after the program's name, as UTF-8: the wide command line
// holds every name, the narrow one only what the ANSI code page can.
std::string files_of_command_line() {
    const wchar_t* text = GetCommandLineW();
    if (*text == L'"') {
        ++text;
        while (*text != L'\0' && *text != L'"') ++text;
        if (*text == L'"') ++text;
    } else {
        while (*text != L'\0' && *text != L' ' && *text != L'\t') ++text;
    }
    while (*text == L' ' || *text == L'\t') ++text;
    return name_of_wide(text, std::wcslen(text));
}

int run_message_loop() {
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        track_held_buttons(message);
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return int(message.wParam);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show_mode) {
    const std::string command_line = files_of_command_line();
    if (hand_over_to_running_instance(command_line)) return 0;
    program_instance = instance;
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_BAR_CLASSES};
    InitCommonControlsEx(&controls);
    install_window_hooks();
    current_interface = &gui_interface;
    // The settings file's rate and fragments are those of the sound card.
    current_output = output_modes[0];
    create_main_window(show_mode);
    load_configuration();
    if (split_command_line(command_line.c_str())) start_play_thread();
    build_output_menu();
    const int exit_code = run_message_loop();
    // A quit posted by another instance ends the loop with the window still
    // there and perhaps a held play thread: release and stop it first.
    quit_play_thread();
    current_interface->close();
    return exit_code;
}
