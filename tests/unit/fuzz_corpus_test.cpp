// Replays the committed fuzz corpora and regression inputs through the same
// property checks the fuzz targets enforce, so every build keeps them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "fuzz/properties.h"

namespace kalvorn::fuzz {

void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

namespace {

namespace fs = std::filesystem;

const fs::path kFuzzDir = KALVORN_FUZZ_DIR;

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Files under `dir`, sorted so failures read the same on every run.
std::vector<fs::path> filesIn(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

class FuzzCorpus : public testing::TestWithParam<Target> {};

TEST_P(FuzzCorpus, EveryInputKeepsTheProperties) {
  const Target& t = GetParam();
  const auto seeds = filesIn(kFuzzDir / "corpus" / t.name);
  EXPECT_FALSE(seeds.empty()) << "no seed corpus for " << t.name;
  auto files = seeds;
  const auto regressions = filesIn(kFuzzDir / "regressions" / t.name);
  files.insert(files.end(), regressions.begin(), regressions.end());
  for (const auto& f : files) {
    const Violation v = t.check(readFile(f));
    EXPECT_FALSE(v.has_value()) << f.string() << ": " << v.value_or("");
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpus, testing::ValuesIn(Targets().begin(), Targets().end()),
                         [](const testing::TestParamInfo<Target>& info) { return std::string(info.param.name); });

// A directory that names no target would be replayed by nothing.
TEST(FuzzCorpusLayout, EveryDirectoryBelongsToATarget) {
  std::set<std::string> names;
  for (const Target& t : Targets()) names.insert(std::string(t.name));
  for (const char* root : {"corpus", "regressions"}) {
    if (!fs::is_directory(kFuzzDir / root)) continue;
    for (const auto& e : fs::directory_iterator(kFuzzDir / root))
      EXPECT_TRUE(names.count(e.path().filename().string())) << e.path().string();
  }
}

}  // namespace
}  // namespace kalvorn::fuzz
