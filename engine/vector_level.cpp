#include "engine/vector_level.h"

#include <atomic>

namespace {

VectorLevel detected_level() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    __builtin_cpu_init();
    // The processor's AVX2 bit alone is not enough: the system must save the
    // wide registers, which this test includes.
    if (__builtin_cpu_supports("avx2")) return VectorLevel::avx2;
    if (__builtin_cpu_supports("ssse3")) return VectorLevel::ssse3;
#endif
    return VectorLevel::sse2;
}

std::atomic<VectorLevel> limit{VectorLevel::avx2};

}  // namespace

VectorLevel vector_level() {
    static const VectorLevel processor_level = detected_level();
    const VectorLevel highest = limit.load(std::memory_order_relaxed);
    return processor_level < highest ? processor_level : highest;
}

void limit_vector_level(VectorLevel highest) { limit.store(highest, std::memory_order_relaxed); }
