// splitmix64: fast, and the same numbers on every machine, so that a seed
// names the same image or damage everywhere. Shared by the tests and the
// benchmarks.
#pragma once

#include <cstdint>

namespace halotest {

class SeededRandom {
public:
    explicit SeededRandom(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // A number from 0 to bound - 1.
    uint32_t below(uint64_t bound) { return static_cast<uint32_t>(next() % bound); }

private:
    uint64_t state_;
};

}  // namespace halotest
