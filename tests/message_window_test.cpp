// Where the message window opens, and the lines it keeps once its text is
// full.
#include "win/message_window.h"

#include <gtest/gtest.h>

#include <string>

namespace {

bool overlap(const ScreenRect& a, const ScreenRect& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

bool inside(const ScreenRect& rect, const ScreenRect& area) {
    return rect.left >= area.left && rect.top >= area.top && rect.right <= area.right && rect.bottom <= area.bottom;
}

}  // namespace

TEST(MessageWindowPlace, BesideTheMainWindowInsideTheWorkArea) {
    struct Case {
        ScreenRect main, work, expected;
    };
    const Case cases[] = {
        // Room below: right under it, at its left edge.
        {{0, 0, 270, 125}, {0, 0, 640, 480}, {0, 125, 500, 325}},
        {{100, 50, 370, 175}, {0, 0, 1024, 768}, {100, 175, 600, 375}},
        // Near the bottom: right of it.
        {{0, 400, 270, 525}, {0, 0, 1024, 600}, {270, 400, 770, 600}},
        // Near the bottom right: above it.
        {{700, 400, 970, 525}, {0, 0, 1024, 600}, {700, 200, 1200, 400}},
    };
    for (const Case& c : cases) {
        const ScreenRect place = message_window_place(c.main, c.work);
        EXPECT_EQ(place.right - place.left, MESSAGE_WINDOW_WIDTH);
        EXPECT_EQ(place.bottom - place.top, MESSAGE_WINDOW_HEIGHT);
        if (inside(c.expected, c.work)) {
            EXPECT_EQ(place, c.expected);
            EXPECT_FALSE(overlap(place, c.main));
        }
    }
}

TEST(MessageWindowPlace, AScreenTooSmallForBothKeepsItInside) {
    const ScreenRect work{0, 0, 520, 300};
    const ScreenRect place = message_window_place({0, 0, 270, 125}, work);
    EXPECT_TRUE(inside(place, work));
}

TEST(MessageWindowText, NothingGoesWhileEverythingFits) {
    const std::u16string text = u"one\r\ntwo\r\n";
    EXPECT_EQ(message_text_to_drop(text, 5, 100), 0u);
    EXPECT_EQ(message_text_to_drop(text, 90, 100), 0u);
}

// A window full of numbered lines, then one more: the oldest whole lines go,
// the newest stay, and with the new line the text ends within the limit.
TEST(MessageWindowText, TheOldestWholeLinesGoAndTheNewestStay) {
    std::u16string text;
    for (int i = 0; i < 1000; ++i) {
        const std::string line = "line " + std::to_string(i) + "\r\n";
        text += std::u16string(line.begin(), line.end());
    }
    const size_t limit = text.size() + 5;
    for (size_t incoming : {size_t(6), size_t(100), size_t(4096)}) {
        const size_t cut = message_text_to_drop(text, incoming, limit);
        ASSERT_GT(cut, 0u) << incoming;
        ASSERT_LE(cut, text.size());
        // The cut ends after a line end: the rest starts with a whole line.
        EXPECT_EQ(text[cut - 1], u'\n') << incoming;
        EXPECT_EQ(text.substr(cut, 5), u"line ") << incoming;
        EXPECT_LE(text.size() - cut + incoming, limit / 4 * 3) << incoming;
        // Not more than needed: the line before the cut would not have fitted.
        const size_t previous_line = text.rfind(u'\n', cut - 2);
        EXPECT_GT(text.size() - (previous_line + 1) + incoming, limit / 4 * 3) << incoming;
        EXPECT_EQ(text.substr(text.size() - 10), u"line 999\r\n");
    }
}

TEST(MessageWindowText, TextWithoutALineEndGoesWhole) {
    const std::u16string text(200, u'x');
    EXPECT_EQ(message_text_to_drop(text, 10, 100), text.size());
}
