// The configuration dialogs and the About box of the Windows program, modal
// over the main window, and the file-path dialog of their "..." buttons.
//
// Threads: the GUI thread only.
#pragma once

#include <windows.h>

#include <cstdint>

// The program's top-level window, owner of every dialog (the main window's).
extern HWND main_window;

// Shows dialog `id` (resource.h: IDD_ABOUT .. IDD_SPECIAL) modally. About opens
// at any time; General, Output, Midi and Special only while no file plays,
// and do nothing otherwise.
void open_dialog(int32_t id);

// The Open dialog with the file filters, the buffer (`size` bytes) as both the
// initial and the chosen name, and only existing paths allowed. The buffer is
// left as it was when the user cancels or the chosen name does not fit.
void choose_path(const char* title, char* buffer, int32_t size);
