// The program entry of Sonivera95: one instance at a time, the main window,
// the configuration, the command line's playlist and the message loop.
#include <windows.h>
#include <commctrl.h>

#include "engine/settings.h"
#include "interfaces/gui_interface.h"
#include "win/main_window_win32.h"
#include "win/play_thread.h"
#include "win/playlist.h"
#include "win/settings_file_win32.h"
#include "win/window_hooks_win32.h"

namespace {

// A running instance without files to play is brought to the top and this one
// ends; with files the running one is told to quit and this one takes over.
bool hand_over_to_running_instance(const char* command_line) {
    HWND running = FindWindowA("sonivera", nullptr);
    if (running == nullptr) return false;
    if (command_line[0] == '\0') {
        if (IsIconic(running)) ShowWindow(running, SW_RESTORE);
        SetForegroundWindow(running);
        return true;
    }
    PostMessageA(running, WM_QUIT, 0, 0);
    return false;
}

int run_message_loop() {
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        track_held_buttons(message);
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    return int(message.wParam);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR command_line, int show_mode) {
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
    if (split_command_line(command_line)) start_play_thread();
    build_output_menu();
    const int exit_code = run_message_loop();
    // A quit posted by another instance ends the loop with the window still
    // there and perhaps a held play thread: release and stop it first.
    quit_play_thread();
    current_interface->close();
    return exit_code;
}
