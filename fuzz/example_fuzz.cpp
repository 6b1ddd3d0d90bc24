/*
 * libFuzzer target that only reads each input byte once.
 */
#include <cstddef>
#include <cstdint>
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Volatile, so the unused sum is not optimised away.
    volatile uint32_t sum = 0;
    for (size_t i = 0; i < size; ++i) sum = sum + data[i];
    return 0;
}
