// The program with its waits divided, for tests that would otherwise wait
// out its 30 s limits: the test build where there is one (not on Windows),
// else the program itself at full length. A test scales every time of its
// own by the same divisor, so what it checks keeps its proportions.
#pragma once

#include <chrono>
#include <map>
#include <string>

namespace kalvorn::test {

#if defined(KALVORN_TORTURE_BIN)
inline const std::string kShortenedBin = KALVORN_TORTURE_BIN;
inline constexpr int kTimeDivisor = 10;
#else
inline const std::string kShortenedBin = KALVORN_BIN;
inline constexpr int kTimeDivisor = 1;
#endif

// `d` as the shortened program has it.
template <typename Rep, typename Period>
std::chrono::milliseconds shortened(std::chrono::duration<Rep, Period> d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d) / kTimeDivisor;
}

inline std::map<std::string, std::string> withShortenedTimes(std::map<std::string, std::string> env) {
  env["KALVORN_TEST_TIME_DIVISOR"] = std::to_string(kTimeDivisor);
  return env;
}

}  // namespace kalvorn::test
