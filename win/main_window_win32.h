// The Win32 side of the main window: its handles, creation, the Output menu,
// the window procedure and the held-button hook of the message loop.
//
// Threads: GUI thread only.
#pragma once

#include <windows.h>

#include <cstdint>

extern HINSTANCE program_instance;
extern HWND main_window;
extern HWND toolbar;
extern HWND volume_trackbar;
// One past the last Output-menu command id.
extern int32_t output_menu_end;

// Requests the play thread posts to the main window (it never waits for them).
constexpr UINT WM_PLAYER_CAPTION = WM_APP + 1;
constexpr UINT WM_PLAYER_STATUS = WM_APP + 2;
// lParam: a line the handler appends to the message window and then frees.
constexpr UINT WM_PLAYER_MESSAGE = WM_APP + 3;
// lParam: the text of an error box to show, freed after it.
constexpr UINT WM_PLAYER_ERROR = WM_APP + 4;
// The message the held-button hook posts to itself.
constexpr UINT WM_HELD_BUTTON = WM_USER;

void create_main_window(int show_mode);
void build_output_menu();
void handle_command(int32_t id, int32_t notification);
void track_held_buttons(const MSG& message);
