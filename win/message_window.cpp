/*
 * Works out, from plain rectangles and text lengths, where the message window opens and how much
 * old text must go before new text is added. Nothing here touches a window: the caller measures
 * the screen and cuts the edit control's text itself.
 */
#include "win/message_window.h"

#include <algorithm>

int32_t show_message_window = 0;

namespace {

bool inside(const ScreenRect& rect, const ScreenRect& area) {
    return rect.left >= area.left && rect.top >= area.top && rect.right <= area.right && rect.bottom <= area.bottom;
}

ScreenRect at(int32_t left, int32_t top) {
    return {left, top, left + MESSAGE_WINDOW_WIDTH, top + MESSAGE_WINDOW_HEIGHT};
}

}  // namespace

ScreenRect message_window_place(const ScreenRect& main_window, const ScreenRect& work_area) {
    const ScreenRect below = at(main_window.left, main_window.bottom);
    const ScreenRect candidates[] = {
        below,
        at(main_window.right, main_window.top),
        at(main_window.left, main_window.top - MESSAGE_WINDOW_HEIGHT),
        at(main_window.left - MESSAGE_WINDOW_WIDTH, main_window.top),
    };
    for (const ScreenRect& candidate : candidates)
        if (inside(candidate, work_area)) return candidate;
    // The lower bound is applied last, so in a work area smaller than the window the left and top
    // edges stay inside and the far edges overhang.
    const int32_t left = std::max(std::min(below.left, work_area.right - MESSAGE_WINDOW_WIDTH), work_area.left);
    const int32_t top = std::max(std::min(below.top, work_area.bottom - MESSAGE_WINDOW_HEIGHT), work_area.top);
    return at(left, top);
}

size_t message_text_to_drop(std::u16string_view text, size_t incoming, size_t limit) {
    if (text.size() + incoming <= limit) return 0;
    // With limit 60000, keep is 45000: 59000 units and 2000 incoming make 61000, so at least 16000
    // must go.
    const size_t keep = limit / 4 * 3;
    const size_t least = text.size() + incoming > keep ? text.size() + incoming - keep : 0;
    if (least >= text.size()) return text.size();
    // The cut ends after the line end at or past the least that must go.
    const size_t line_end = text.find(u'\n', least == 0 ? 0 : least - 1);
    return line_end == std::u16string_view::npos ? text.size() : line_end + 1;
}
