/*
 * Checks the rules behind the main window's menu commands, volume slider, held transport buttons,
 * status line, caption and output menu by calling them with plain values and comparing what they
 * return. Most tests walk a table of cases and print the failing case's inputs, so a new rule is
 * usually covered by adding a row. The status line tests build on each other: exact texts come
 * first, then the texts fitted to a pixel width under several fonts. The output menu test is the
 * one that touches shared state, the current output mode, and it puts that back before asserting.
 */
#include "win/main_window_rules.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "engine/settings.h"
#include "output/file_output.h"
#ifdef _WIN32
#include "win/status_font_win32.h"
#endif

namespace {

// One past the last output item: with three modes the ids 150 to 152 choose modes 0 to 2, and 153
// is already outside.
constexpr int32_t MENU_END = IDM_OUTPUT_FIRST + 3;

// One row of the command table. An expected value of {} is a default decision, which stands for a
// command that is ignored or refused.
struct CommandCase {
    int32_t id;
    int32_t notification;
    bool playing;
    CommandDecision expected;
};

class CommandTable : public testing::TestWithParam<CommandCase> {};

TEST_P(CommandTable, DecidesEachCommand) {
    const CommandCase& c = GetParam();
    EXPECT_EQ(decide_command(c.id, c.notification, c.playing, MENU_END), c.expected)
        << "id " << c.id << " notification " << c.notification << " playing " << c.playing;
}

using A = CommandAction;
// Rows come in pairs where playing changes the answer: 103 opens dialog 304 when idle and gives {}
// while a file plays. For output modes the second number of the decision is the offset from the
// first item, so id 152 gives 2.
INSTANTIATE_TEST_SUITE_P(
    MainWindow, CommandTable,
    testing::Values(
        CommandCase{101, 0, false, {A::open_files, 0}}, CommandCase{101, 0, true, {A::open_files, 0}},
        CommandCase{102, 0, true, {A::quit, 0}}, CommandCase{102, 0, false, {A::quit, 0}},
        CommandCase{103, 0, false, {A::open_dialog, 304}}, CommandCase{104, 0, false, {A::open_dialog, 302}},
        CommandCase{105, 0, false, {A::open_dialog, 303}}, CommandCase{109, 0, false, {A::open_dialog, 306}},
        // The configuration dialogs refuse while a file plays; About does not.
        CommandCase{103, 0, true, {}}, CommandCase{104, 0, true, {}}, CommandCase{105, 0, true, {}},
        CommandCase{109, 0, true, {}}, CommandCase{107, 0, true, {A::open_dialog, 300}},
        CommandCase{107, 0, false, {A::open_dialog, 300}},
        CommandCase{106, 0, false, {}}, CommandCase{108, 0, false, {}},
        CommandCase{501, 0, true, {A::previous_entry, 0}}, CommandCase{502, 0, true, {}},
        CommandCase{503, 0, false, {A::start_play, 0}}, CommandCase{504, 0, true, {A::toggle_pause, 0}},
        CommandCase{505, 0, true, {A::stop_play, 0}}, CommandCase{506, 0, true, {}},
        CommandCase{507, 0, false, {A::next_entry, 0}},
        // Output modes: the first and last item, refused while playing, with a
        // notification code, and one past the end.
        CommandCase{150, 0, false, {A::choose_output, 0}}, CommandCase{152, 0, false, {A::choose_output, 2}},
        CommandCase{151, 0, true, {}}, CommandCase{151, 1, false, {}}, CommandCase{153, 0, false, {}},
        CommandCase{149, 0, false, {}}));

TEST(Trackbar, MapsAmplificationToPositionAndBack) {
    struct Case {
        int32_t amplification, position;
    };
    // The slider runs upside down, position = 800 - amplification, so 45 sits at 755.
    // Amplifications outside 0 to 800 are clamped first: -5 lands at 800 and 900 at 0.
    for (const Case& c : {Case{100, 700}, Case{45, 755}, Case{800, 0}, Case{1, 799}, Case{0, 800},
                          Case{-5, 800}, Case{900, 0}})
        EXPECT_EQ(trackbar_position_for(c.amplification), c.position) << c.amplification;
    // Reading back is not an exact inverse at the bottom: amplification 0 is shown at 800, but
    // position 800 reads as 1.
    struct Read {
        int32_t position, amplification;
    };
    // The bottom reads 1, never 0; the top 800.
    for (const Read& r : {Read{800, 1}, Read{0, 800}, Read{799, 1}, Read{798, 2}, Read{755, 45}, Read{900, 1}})
        EXPECT_EQ(amplification_at(r.position), r.amplification) << r.position;
}

TEST(Trackbar, OnlyPageAndThumbPositionCodesAct) {
    // In the Win32 scroll codes 2 and 3 are page up and page down, and 4 is the thumb being
    // released at a position. Code 5, sent repeatedly during a drag, must not act, nor must the
    // line, end and end-of-scroll codes.
    for (int32_t code = 0; code <= 8; ++code)
        EXPECT_EQ(volume_scroll_acts(code), code == 2 || code == 3 || code == 4) << code;
}

TEST(HeldButtons, ForwardAndBackRepeatWhileHeld) {
    const ButtonRect back{30, 0, 60, 24};
    const ButtonRect forward{150, 0, 180, 24};
    struct Case {
        bool down;
        int32_t x, y;
        bool playing;
        int32_t command;
        bool repeat;
    };
    // The command and the repeat are decided separately: repeat needs the button down and the
    // point strictly inside a rectangle, while the command also needs a file playing. The last
    // row, 151,23, is the innermost corner point next to the excluded edges 150 and 24.
    const Case cases[] = {
        {true, 165, 12, true, CMD_FORWARD, true}, {true, 45, 12, true, CMD_BACK, true},
        // Held while nothing plays: the look repeats but no command is set.
        {true, 165, 12, false, CMD_NONE, true}, {true, 45, 12, false, CMD_NONE, true},
        {false, 165, 12, true, CMD_NONE, false},   // released
        {true, 100, 12, true, CMD_NONE, false},    // on another button
        {true, 150, 12, true, CMD_NONE, false},    // the edges are outside
        {true, 180, 12, true, CMD_NONE, false},   {true, 165, 0, true, CMD_NONE, false},
        {true, 165, 24, true, CMD_NONE, false},   {true, 151, 23, true, CMD_FORWARD, true},
    };
    for (const Case& c : cases) {
        const HeldButtonStep step = held_button_step(c.down, c.x, c.y, back, forward, c.playing);
        EXPECT_EQ(step.command, c.command) << c.x << "," << c.y << " down " << c.down;
        EXPECT_EQ(step.repeat, c.repeat) << c.x << "," << c.y << " down " << c.down;
    }
}

TEST(StatusLine, FormatsTrackAndTimes) {
    // The track index counts from 0 and is shown from 1. Track numbers and minutes are padded with
    // a space to two places, seconds with a zero, and two spaces end the text.
    EXPECT_EQ(status_line_text(1, 3, {1, 5, 3, 12}), "Track  2 of  3   Playing  1:05   Total  3:12  ");
    EXPECT_EQ(status_line_text(11, 12, {10, 0, 59, 59}), "Track 12 of 12   Playing 10:00   Total 59:59  ");
    EXPECT_EQ(status_line_text(0, 1, {0, 0, 0, 0}), "Track  1 of  1   Playing  0:00   Total  0:00  ");
}

TEST(StatusLine, EmptyListPaintsOverLongerText) {
    const std::string text = status_line_text(-1, 0, {1, 5, 3, 12});
    // 53 characters are more than the 46 of a playing text with two-digit fields, so the trailing
    // spaces cover what was painted before. The times passed in are ignored when the list is
    // empty.
    EXPECT_EQ(text.size(), 53u);
    EXPECT_EQ(text, "no files in play list                                ");
}

// The widths the status text is fitted with: the status font's own (the
// Win32 layer measures them) under Windows, and everywhere two fonts of
// fixed widths, one as narrow as the status font's digits and one wider than
// the system's GUI font.
std::vector<std::pair<std::string, TextWidth>> status_fonts() {
    std::vector<std::pair<std::string, TextWidth>> fonts = {
        {"6 px a character", [](const std::string& text) { return int32_t(text.size()) * 6; }},
        {"8 px a character", [](const std::string& text) { return int32_t(text.size()) * 8; }},
    };
#ifdef _WIN32
    fonts.emplace_back("MS Sans Serif 8", status_text_width);
#endif
    return fonts;
}

// The six numbers of a status text, in order.
std::vector<int> numbers_in(const std::string& text) {
    std::vector<int> numbers;
    for (size_t at = 0; at < text.size();) {
        if (std::isdigit(static_cast<unsigned char>(text[at]))) {
            size_t end = at;
            while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
            // The whole run of digits is read as decimal, so "05" gives 5 and compares equal to
            // the seconds passed in.
            numbers.push_back(std::stoi(text.substr(at, end - at)));
            at = end;
        } else {
            ++at;
        }
    }
    return numbers;
}

TEST(StatusLine, FitsTheSpaceLeftOfTheFrameLineAndKeepsEveryNumber) {
    // 208 pixels hold 34 characters at 6 pixels or 26 at 8. The full form has at least 44, so both
    // fixed fonts force a shorter form.
    constexpr int32_t SPACE = 217 - 8 - 1;
    // 99 and 100 straddle the step from two digits to three, where the text grows.
    const int32_t counts[] = {1, 99, 100, 400};
    const StatusTimes times[] = {{0, 0, 0, 0}, {0, 59, 9, 59}, {10, 0, 59, 59}, {99, 59, 99, 59}};
    for (const auto& [font, width] : status_fonts()) {
        for (int32_t count : counts) {
            for (const StatusTimes& t : times) {
                // The last entry is the current one, so both track numbers in the text equal the
                // count.
                const std::string text = fitted_status_text(count - 1, count, t, SPACE, width);
                EXPECT_LE(width(text), SPACE) << font << ": \"" << text << "\"";
                EXPECT_EQ(numbers_in(text), (std::vector<int>{count, count, t.shown_minutes, t.shown_seconds,
                                                             t.total_minutes, t.total_seconds}))
                    << font << ": \"" << text << "\"";
            }
        }
    }
}

TEST(StatusLine, TheFullFormStaysWhereItFits) {
    const TextWidth narrow = [](const std::string& text) { return int32_t(text.size()) * 4; };
    // 44 characters at 4 pixels take 176 of the 208. Unlike the plain status text, the fitted one
    // has no trailing spaces.
    EXPECT_EQ(fitted_status_text(1, 3, {1, 5, 3, 12}, 208, narrow), "Track  2 of  3   Playing  1:05   Total  3:12");
    EXPECT_EQ(fitted_status_text(-1, 0, {1, 5, 3, 12}, 208, narrow), "no files in play list");
    // Nothing fits one pixel: the shortest form is the last word.
    EXPECT_EQ(fitted_status_text(399, 400, {99, 59, 99, 59}, 1, narrow), "400/400  99:59/99:59");
}

TEST(StatusLine, LabelTakesTheLargestSizeThatEndsInsideTheWindow) {
    // Inked columns of "0dB": 2.5 a point.
    const auto ink = [](int32_t points) { return points * 5 / 2; };
    EXPECT_EQ(label_points(245, 265, ink), 8);  // 20 columns, to 264
    EXPECT_EQ(label_points(245, 264, ink), 7);  // 8 points would reach 264
    EXPECT_EQ(label_points(245, 262, ink), 7);  // 17 columns, to 261
    // The right bound is exclusive and the halves are dropped: 7 points give 17 columns and need a
    // bound of 262, so 261 falls back to 6 points with 15 columns.
    EXPECT_EQ(label_points(245, 261, ink), 6);
    EXPECT_EQ(label_points(245, 250, ink), 6);  // nothing fits: the smallest
}

TEST(Caption, TakesTheNameAfterTheLastSeparator) {
    struct Case {
        const char* name;
        const char* caption;
    };
    // Both slash and backslash separate, and the later one wins whichever kind it is. A null name
    // gives the fallback caption.
    for (const Case& c : {Case{"C:\\music\\songs\\song.mid", "song.mid"}, Case{"song.mid", "song.mid"},
                          Case{"Z:/tmp/a b/x.mid", "x.mid"}, Case{"C:\\dir/mixed\\last.mid", "last.mid"},
                          Case{nullptr, "Sonivera95"}})
        EXPECT_EQ(caption_for(c.name), c.caption) << (c.name ? c.name : "(none)");
}

TEST(OutputMenu, ListsEveryModeWithTheCurrentChecked) {
    OutputMode* const saved = current_output;
    current_output = &raw_output_mode;
    const std::vector<OutputMenuItem> items = output_menu_items();
    // Restored before the first assertion, because a failing ASSERT leaves the test at once and
    // would hand the changed mode to later tests.
    current_output = saved;
    // The mode table ends with a null pointer, so its length is found by walking it.
    int32_t count = 0;
    while (output_modes[count] != nullptr) ++count;
    // This has to stop the test on a mismatch, since the loop below indexes the items up to the
    // number of modes.
    ASSERT_EQ(int32_t(items.size()), count);
    int32_t checked = 0;
    for (int32_t i = 0; i < count; ++i) {
        // Ids follow the table order without gaps, which lets a chosen id be turned back into a
        // mode index by subtraction.
        EXPECT_EQ(items[i].id, IDM_OUTPUT_FIRST + i);
        EXPECT_EQ(items[i].text, output_modes[i]->id_name);
        EXPECT_EQ(items[i].checked, output_modes[i] == &raw_output_mode) << items[i].text;
        checked += items[i].checked;
    }
    EXPECT_EQ(checked, 1);
}

}  // namespace
