/*
 * Pins down two settings helpers by example values: which messages a verbosity lets through, and
 * how a sample rate and a control rate become a bounded ratio.
 */
#include <gtest/gtest.h>

#include "engine/settings.h"

TEST(MessageFilter, ErrorsAlwaysShownOthersUpToVerbosity) {
    EXPECT_TRUE(message_shown(0, MSG_ERROR, LEVEL_DEBUG));
    EXPECT_TRUE(message_shown(0, MSG_FATAL, LEVEL_TRACE));
    EXPECT_FALSE(message_shown(1, MSG_INFO, LEVEL_NOISY));
    EXPECT_TRUE(message_shown(1, MSG_INFO, LEVEL_VERBOSE));
    EXPECT_FALSE(message_shown(-1, MSG_WARNING, LEVEL_NORMAL));
    EXPECT_TRUE(message_shown(2, MSG_TEXT, LEVEL_NOISY));
}

TEST(ControlRatio, LimitedToOneTo255) {
    EXPECT_EQ(control_ratio_for(22050, 1000), 22);
    // Zero behaves like 1000 here.
    EXPECT_EQ(control_ratio_for(44100, 0), 44);
    EXPECT_EQ(control_ratio_for(8000, 100000), 1);
    EXPECT_EQ(control_ratio_for(65000, 10), 255);
}
