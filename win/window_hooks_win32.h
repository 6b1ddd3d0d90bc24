// Connects the window requests of the play thread and the settings (title,
// message lines, status line, error boxes, slider, message window) to the
// main window. The play thread's requests are posted messages, so that it
// never waits for the GUI thread and a stop that waits for the play thread
// cannot deadlock with them.
#pragma once

void install_window_hooks();
