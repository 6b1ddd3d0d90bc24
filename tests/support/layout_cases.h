// The ways a voice's points go into the mix (both stereo channels with their
// own gains or one gain, one channel alone, or mono), as parameters of the
// tests that go through every one. Threads: the test's own.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "engine/voice.h"

struct LayoutCase {
    const char* name;
    bool mono;
    int32_t pan_mode;
};

inline void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

inline auto every_layout() {
    return ::testing::Values(LayoutCase{"spread", false, PAN_SPREAD}, LayoutCase{"centre", false, PAN_CENTRE},
                             LayoutCase{"left", false, PAN_LEFT}, LayoutCase{"right", false, PAN_RIGHT},
                             LayoutCase{"mono", true, PAN_SPREAD});
}

inline std::string layout_name(const ::testing::TestParamInfo<LayoutCase>& info) { return info.param.name; }
