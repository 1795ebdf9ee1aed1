// Differential checking of the hand-written matchers against std::regex built
// from the same pattern strings. std::regex is far too slow to build at
// program start, but it is the natural oracle in a test.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/quote.h"

namespace kalvorn::oracle {

// Fragments that hit every character class the patterns care about: hex
// digits of both cases, other letters, the separators, the fixed prefixes,
// blanks, a newline, a lone non-ASCII byte and a two-byte UTF-8 letter.
inline const std::vector<std::string>& OraclePieces() {
  static const std::vector<std::string> pieces = {
      "0", "1", "5", "9", "a", "c", "f", "A", "D", "F", "g", "z", "G", "Z", "w", "t", "-", "_",
      "wt-", "apprunner-", "APPRUNNER-", "apprun", "\n", " ", ".", "\xE9", "\xC3\xA9", "{", "+"};
  return pieces;
}

// Lengths just around the limits of the patterns: 16/19 (worktree), 20
// (decimal terminal), 36 and 46 (UUID, prefixed UUID), 64 (agent, event).
inline const std::vector<std::size_t>& OracleLengths() {
  static const std::vector<std::size_t> lengths = {0,  1,  2,  3,  4,  5,  15, 16, 17, 18, 19, 20, 21, 22,
                                                   35, 36, 37, 45, 46, 47, 63, 64, 65, 66};
  return lengths;
}

class CandidateGen {
 public:
  explicit CandidateGen(std::uint32_t seed) : rng_(seed) {}

  std::size_t Below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

  const std::string& Piece() { return OraclePieces()[Below(OraclePieces().size())]; }

  // Random pieces cut to one of the interesting lengths.
  std::string FromPieces() {
    const std::size_t len = OracleLengths()[Below(OracleLengths().size())];
    std::string s;
    while (s.size() < len) s += Piece();
    s.resize(len);
    return s;
  }

  // Same shape, different spelling: after a fixed "wt-" or "apprunner-"
  // prefix, each digit and letter is replaced by a random one of its kind (hex
  // letters may change case), so valid seeds stay valid but vary.
  std::string Respell(std::string s) {
    static constexpr std::string_view kHexLetters = "abcdefABCDEF";
    std::size_t from = 0;
    for (std::string_view prefix : {"wt-", "apprunner-"})
      if (std::string_view(s).starts_with(prefix)) from = prefix.size();
    for (char& c : std::span(s).subspan(from)) {
      if (c >= '0' && c <= '9')
        c = static_cast<char>('0' + Below(10));
      else if (kHexLetters.find(c) != std::string_view::npos)
        c = kHexLetters[Below(kHexLetters.size())];
      else if (c >= 'a' && c <= 'z')
        c = static_cast<char>('a' + Below(26));
      else if (c >= 'A' && c <= 'Z')
        c = static_cast<char>('A' + Below(26));
    }
    return s;
  }

  // One to three small edits of a valid value: replace, insert or delete a
  // byte, or add a piece at either end.
  std::string Mutate(std::string s) {
    const std::size_t edits = 1 + Below(3);
    for (std::size_t e = 0; e < edits; ++e) {
      switch (Below(5)) {
        case 0:
          if (!s.empty()) s[Below(s.size())] = Piece()[0];
          break;
        case 1:
          s.insert(Below(s.size() + 1), Piece());
          break;
        case 2:
          if (!s.empty()) s.erase(Below(s.size()), 1);
          break;
        case 3:
          s += Piece();
          break;
        default:
          s.insert(0, Piece());
          break;
      }
    }
    return s;
  }

 private:
  std::mt19937 rng_;
};

// `count` random candidates: a third built from pieces, a third edits of the
// valid seeds, a third respelled seeds of which half are also edited; the
// hand-picked values and the seeds themselves come first.
inline std::vector<std::string> OracleCandidates(const std::vector<std::string>& handPicked,
                                                 const std::vector<std::string>& validSeeds, std::size_t count,
                                                 std::uint32_t seed) {
  CandidateGen gen(seed);
  std::vector<std::string> out = handPicked;
  out.insert(out.end(), validSeeds.begin(), validSeeds.end());
  for (std::size_t i = 0; i < count; ++i) {
    if (i % 3 == 0 || validSeeds.empty()) {
      out.push_back(gen.FromPieces());
      continue;
    }
    const std::string& seedValue = validSeeds[gen.Below(validSeeds.size())];
    if (i % 3 == 1) {
      out.push_back(gen.Mutate(seedValue));
    } else {
      std::string v = gen.Respell(seedValue);
      out.push_back(gen.Below(2) == 0 ? v : gen.Mutate(std::move(v)));
    }
  }
  return out;
}

struct OracleTally {
  std::size_t accepted = 0;
  std::size_t rejected = 0;
};

// Every candidate must get the same verdict from `matcher` as from the pattern
// run through std::regex (ECMAScript, not multiline, so `$` is the very end).
template <class Matcher>
OracleTally ExpectAgreesWithRegex(std::string_view pattern, Matcher matcher, const std::vector<std::string>& values) {
  const std::regex re{std::string(pattern)};
  OracleTally tally;
  std::size_t failures = 0;
  for (const std::string& v : values) {
    const bool want = std::regex_search(v, re);
    const bool got = matcher(std::string_view(v));
    (want ? tally.accepted : tally.rejected)++;
    if (got != want && ++failures <= 20)
      ADD_FAILURE() << "pattern " << pattern << " on " << Quote(v) << ": matcher says " << got << ", regex says "
                    << want;
  }
  EXPECT_EQ(failures, 0u);
  return tally;
}

}  // namespace kalvorn::oracle
