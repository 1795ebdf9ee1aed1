// The scripted test host as a stand-alone process for benchmarks: answers
// every request with 200 and "{}" until SIGINT or SIGTERM; prints its port.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "support/test_host.h"

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  uint16_t port = argc > 1 ? static_cast<uint16_t>(std::atoi(argv[1])) : 0;
  kalvorn::test::TestHost host([](auto&) { return kalvorn::test::Answer(200, "{}"); }, port);
  std::printf("%u\n", host.port());
  std::fflush(stdout);
  int sig;
  sigwait(&set, &sig);
  return 0;
}
