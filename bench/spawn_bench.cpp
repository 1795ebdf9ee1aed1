// Start-to-exit time of whole commands, interleaved run by run so that noise
// hits every command alike. Each command gets stdin from a file (or
// /dev/null) and its output discarded.
//   spawn_bench [--counts] RUNS STDIN_FILE -- NAME CMD ARGS... -- NAME CMD ARGS...
// With --counts, each row also gives the median of the paired ratios to the
// first command (run by run), the median minor page faults, and the
// instructions of one run under callgrind (valgrind on PATH).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern char** environ;

struct Cmd {
  std::string name;
  std::vector<std::string> argv;
  std::vector<double> ms;
  std::vector<double> faults;
  long long instructions = -1;
};

// Runs argv with stdin from `input`, stdout to /dev/null and stderr to
// `errPath`; false when it cannot start.
static bool run(std::vector<std::string> argv, const std::string& input, const char* errPath, double* ms,
                double* faults) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, errPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> av;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  bool ok = posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), environ) == 0;
  if (ok) {
    int st;
    rusage ru{};
    wait4(pid, &st, 0, &ru);
    auto t1 = std::chrono::steady_clock::now();
    *ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    *faults = static_cast<double>(ru.ru_minflt);
  }
  posix_spawn_file_actions_destroy(&fa);
  return ok;
}

// Instructions of one run, as callgrind counts them; -1 when it cannot tell.
static long long countInstructions(const Cmd& c, const std::string& input) {
  char log[] = "/tmp/spawn_bench.XXXXXX";
  int fd = mkstemp(log);
  if (fd < 0) return -1;
  close(fd);
  std::vector<std::string> argv = {"valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                                   std::string("--log-file=") + log};
  argv.insert(argv.end(), c.argv.begin(), c.argv.end());
  double ms, faults;
  long long n = -1;
  if (run(argv, input, "/dev/null", &ms, &faults)) {
    if (FILE* f = std::fopen(log, "r")) {
      char line[512];
      while (std::fgets(line, sizeof line, f))
        if (const char* p = std::strstr(line, "Collected : ")) n = std::atoll(p + 12);
      std::fclose(f);
    }
  }
  unlink(log);
  return n;
}

static double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

int main(int argc, char** argv) {
  bool counts = argc > 1 && std::string(argv[1]) == "--counts";
  if (counts) {
    --argc;
    ++argv;
  }
  if (argc < 5) {
    std::fprintf(stderr, "usage: spawn_bench [--counts] RUNS STDIN -- NAME CMD... [-- NAME CMD...]\n");
    return 2;
  }
  int runs = std::atoi(argv[1]);
  std::string input = argv[2];
  std::vector<Cmd> cmds;
  for (int i = 3; i < argc; ++i) {
    if (std::string(argv[i]) == "--") {
      cmds.push_back({});
      continue;
    }
    if (cmds.back().name.empty()) cmds.back().name = argv[i];
    else cmds.back().argv.push_back(argv[i]);
  }
  // Each round runs every command once, in an order shuffled anew: a
  // command's place in the round (what ran just before it) is not its cost.
  std::mt19937 rng(42);
  std::vector<size_t> order(cmds.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  for (int r = -runs / 10; r < runs; ++r) {  // the first tenth warms up
    std::shuffle(order.begin(), order.end(), rng);
    for (size_t i : order) {
      auto& c = cmds[i];
      double ms, faults;
      if (!run(c.argv, input, "/dev/null", &ms, &faults)) {
        std::fprintf(stderr, "cannot start %s\n", c.argv[0].c_str());
        return 1;
      }
      if (r >= 0) {
        c.ms.push_back(ms);
        c.faults.push_back(faults);
      }
    }
  }
  double floor = pct(cmds[0].ms, 0.5);
  if (!counts) {
    std::printf("%-34s %10s %10s %8s\n", "command", "median ms", "p90 ms", "x first");
    for (auto& c : cmds) {
      double med = pct(c.ms, 0.5);
      std::printf("%-34s %10.3f %10.3f %8.2f\n", c.name.c_str(), med, pct(c.ms, 0.9), med / floor);
    }
    return 0;
  }
  for (auto& c : cmds) c.instructions = countInstructions(c, input);
  std::printf("%-24s %10s %10s %8s %8s %8s %12s %8s\n", "command", "median ms", "p90 ms", "x first", "paired x",
              "faults", "instructions", "x first");
  for (auto& c : cmds) {
    std::vector<double> ratios;
    for (size_t i = 0; i < c.ms.size(); ++i) ratios.push_back(c.ms[i] / cmds[0].ms[i]);
    double med = pct(c.ms, 0.5);
    double instrRatio = c.instructions > 0 && cmds[0].instructions > 0
                            ? static_cast<double>(c.instructions) / static_cast<double>(cmds[0].instructions)
                            : 0;
    std::printf("%-24s %10.3f %10.3f %8.2f %8.3f %8.0f %12lld %8.2f\n", c.name.c_str(), med, pct(c.ms, 0.9),
                med / floor, pct(ratios, 0.5), pct(c.faults, 0.5), c.instructions, instrRatio);
  }
  return 0;
}
