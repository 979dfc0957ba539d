// Arbitrary device records, 128 bytes each, through the block decoding and both filter-bank
// paths, from the silent start state: the decoder must stay inside the block, and the vector
// path must give the scalar results bit for bit.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "media/dtmf_detect.hpp"

using namespace ata::dtmf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    bank_state ref{}, fast{};
    while (size > 0) {
        audio_block block{};
        size_t got = size < sizeof block ? size : sizeof block;
        std::memcpy(&block, data, got);
        int16_t samples[sizeof block.payload];
        size_t n = block_samples(block, got, samples);
        if (n > sizeof block.payload) std::abort();
        uint8_t a[sizeof block.payload], b[sizeof block.payload];
        bank_run_scalar(ref, samples, a, n);
        bank_run(fast, samples, b, n);
        if (std::memcmp(a, b, n) != 0 || std::memcmp(&ref, &fast, sizeof ref) != 0) std::abort();
        data += got;
        size -= got;
    }
    return 0;
}
