#include <gtest/gtest.h>

#include "engine/vector_level.h"

namespace {

// The tests that compare each vector form with the SSE2 one rely on the
// limit really lowering the level; were it ignored, they would compare a
// form with itself.
TEST(VectorLevel, TheLimitCapsTheLevelAndLiftingItRestoresTheProcessors) {
    limit_vector_level(VectorLevel::avx2);
    const VectorLevel processor = vector_level();
    for (VectorLevel cap : {VectorLevel::sse2, VectorLevel::ssse3, VectorLevel::avx2}) {
        limit_vector_level(cap);
        EXPECT_EQ(vector_level(), processor < cap ? processor : cap) << static_cast<int>(cap);
    }
    limit_vector_level(VectorLevel::sse2);
    EXPECT_EQ(vector_level(), VectorLevel::sse2);
    limit_vector_level(VectorLevel::avx2);
    EXPECT_EQ(vector_level(), processor);
}

}  // namespace
