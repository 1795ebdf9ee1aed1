// Entry: dispatch on the first argument. Anything unknown exits 0 silently so
// that a misconfigured agent is never disturbed.
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "debug_runtime.h"
#include "hookcmd/hook.h"
#include "mcpcmd/mcp.h"

int main(int argc, char** argv) {
  if (argc < 2) return 0;
  std::string_view cmd = argv[1];
  bool known = cmd == "hook" || cmd == "mcp" || cmd == "debug-runtime";
  // Started with stdout or stderr closed, the next descriptor we open (the
  // host connection) would take its number and receive our output.
  if (known && !kalvorn::EnsureStdio()) return cmd == "hook" ? 0 : 1;
  if (cmd == "hook") {
    try {
      std::vector<std::string> rest(argv + 2, argv + argc);
      kalvorn::hookcmd::Run(rest, kalvorn::kVersion);
    } catch (...) {
    }
    return 0;
  }
  if (cmd == "mcp") {
    std::vector<std::string> rest(argv + 2, argv + argc);
    return kalvorn::mcpcmd::Run(rest, kalvorn::kVersion);
  }
  if (cmd == "debug-runtime") return kalvorn::debugRuntime();
  return 0;
}
