// Start-to-exit time of whole commands, interleaved run by run so that noise
// hits every command alike. Each command gets stdin from a file (or
// /dev/null) and its output discarded.
//   spawn_bench RUNS STDIN_FILE -- NAME CMD ARGS... -- NAME CMD ARGS...
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

// One command line to measure; `ms` holds one time per counted run.
struct Cmd {
  std::string name;
  std::vector<std::string> argv;
  std::vector<double> ms;
};

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: spawn_bench RUNS STDIN -- NAME CMD... [-- NAME CMD...]\n");
    return 2;
  }
  int runs = std::atoi(argv[1]);
  std::string input = argv[2];
  std::vector<Cmd> cmds;
  // Each "--" opens a new command, the next word is its name and the rest its arguments: `-- a x
  // y` gives name "a" and argv {x, y}. The first word here has to be "--", since the others go to
  // the last command opened.
  for (int i = 3; i < argc; ++i) {
    if (std::string(argv[i]) == "--") {
      cmds.push_back({});
      continue;
    }
    if (cmds.back().name.empty()) cmds.back().name = argv[i];
    else cmds.back().argv.push_back(argv[i]);
  }
  // With 20 runs r starts at -2, and the two negative rounds are executed but not recorded.
  for (int r = -runs / 10; r < runs; ++r) {  // the first tenth warms up
    for (auto& c : cmds) {
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      // The file is opened anew for each child, so each one reads from the beginning.
      posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
      std::vector<char*> av;
      // The pointers refer to the strings in c.argv, and posix_spawnp expects a null pointer
      // behind the last one.
      for (auto& a : c.argv) av.push_back(a.data());
      av.push_back(nullptr);
      auto t0 = std::chrono::steady_clock::now();
      pid_t pid;
      if (posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", av[0]);
        return 1;
      }
      int st;
      // Waiting here keeps the commands from overlapping and puts the child's exit inside the
      // measured time.
      waitpid(pid, &st, 0);
      auto t1 = std::chrono::steady_clock::now();
      posix_spawn_file_actions_destroy(&fa);
      if (r >= 0) c.ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
  }
  auto pct = [](std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
  };
  // The first command's median is the unit of the last column, so its own row shows 1.00.
  double floor = pct(cmds[0].ms, 0.5);
  std::printf("%-34s %10s %10s %8s\n", "command", "median ms", "p90 ms", "x first");
  for (auto& c : cmds) {
    double med = pct(c.ms, 0.5);
    std::printf("%-34s %10.3f %10.3f %8.2f\n", c.name.c_str(), med, pct(c.ms, 0.9), med / floor);
  }
  return 0;
}
