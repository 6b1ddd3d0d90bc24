// The font of the main window's status line and its label: MS Sans Serif
// 8 point, the font the window's layout was made for (Windows and Wine both
// have it), and the width of a text in it.
//
// Threads: GUI thread (the tests measure on their own thread).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

// 8 points for the status line; the label may take a smaller size (6 to 8).
HFONT status_font(HDC context, int points = 8);
// Width in pixels of the text in the font selected into the context.
int32_t text_width(HDC context, const std::string& text);
// Columns from the text's start to its last inked column, in the font
// selected into the context: its width without the blank end of the last
// glyph's cell.
int32_t ink_width(HDC context, const std::string& text);
// Width of the text in the status font, measured on a context of the screen.
int32_t status_text_width(const std::string& text);
