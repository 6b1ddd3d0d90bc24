// A test fixture that starts from default engine settings and the reverb's zero
// state (that of program start) and leaves both so when the test ends.
// Threads: the test's own.
#pragma once

#include <gtest/gtest.h>

#include "engine/reverb.h"
#include "engine/settings.h"

class FreshReverbTest : public ::testing::Test {
protected:
    void SetUp() override { start_fresh(); }
    void TearDown() override { start_fresh(); }

private:
    static void start_fresh() {
        engine_settings = EngineSettings{};
        reset_reverb();
    }
};
