// Edge coverage for libFuzzer from g++'s instrumentation. g++ emits
// -fsanitize-coverage=trace-pc callbacks (one per basic block), which
// libFuzzer no longer reads; it reads inline 8-bit counters. The link
// redirects the callback here (-Wl,--wrap=__sanitizer_cov_trace_pc), and each
// call bumps the counter of its call site. Comparisons (trace-cmp) reach
// libFuzzer directly. Linked into the fuzz harnesses only.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);

namespace {

constexpr std::size_t kCounters = 1 << 18;
uint8_t counters[kCounters];

struct Register {
  Register() { __sanitizer_cov_8bit_counters_init(counters, counters + kCounters); }
} registerCounters;

}  // namespace

extern "C" __attribute__((no_sanitize_coverage)) void __wrap___sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  std::size_t slot = (pc ^ (pc >> 18)) & (kCounters - 1);
  ++counters[slot];
}

// g++ also traces floating-point comparisons, which libFuzzer does not take.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
