// The widest vector instructions the render loops may use. Every build
// assumes SSE2; SSSE3 and AVX2 are asked of the processor once, and the
// loops that have such a form choose it by this level. Every form gives the
// same numbers, so the level changes speed only.
//
// Threads: read by the play thread and the loaders; set by tests before they
// render.
#pragma once

enum class VectorLevel { sse2 = 0, ssse3 = 1, avx2 = 2 };

// What the processor and the system offer, or less when limited below.
VectorLevel vector_level();

// Keeps the loops at `highest` or below (tests compare the forms this way);
// a level the processor lacks is never used.
void limit_vector_level(VectorLevel highest);
