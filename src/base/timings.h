// The bridge's waits pass through Shortened. Users' builds take each as
// written; the test build (KALVORN_TEST_TIMES) divides them by
// KALVORN_TEST_TIME_DIVISOR, so tests of the 30 s limits need not wait
// them out.
#pragma once

#include <chrono>

#if defined(KALVORN_TEST_TIMES)
#include <cstdlib>
#endif

namespace kalvorn {

#if defined(KALVORN_TEST_TIMES)
inline long TimeDivisor() {
  static const long d = [] {
    const char* v = std::getenv("KALVORN_TEST_TIME_DIVISOR");
    long n = v ? std::strtol(v, nullptr, 10) : 1;
    return n > 1 ? n : 1;
  }();
  return d;
}
#else
constexpr long TimeDivisor() { return 1; }
#endif

template <typename Rep, typename Period>
constexpr std::chrono::nanoseconds Shortened(std::chrono::duration<Rep, Period> d) {
  return std::chrono::nanoseconds(d) / TimeDivisor();
}

}  // namespace kalvorn
