// kalvorn-devhost: a development stand-in for the host application. It
// serves the loopback API the companion talks to and publishes its port and
// token the way the companion reads them.
#include <pthread.h>
#include <signal.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host.h"

namespace {

constexpr const char* kUsage =
    "usage: kalvorn-devhost [--port N] [--token T] [--no-runtime-file] [--print-env]\n"
    "                       [--sessions] [--resumable-streams] [--era 2025|2026|both]\n"
    "  --port N             listen on 127.0.0.1:N (default 0: any free port)\n"
    "  --token T            bearer token (default: 32 random bytes in hex)\n"
    "  --no-runtime-file    do not write $HOME/.kalvorn/runtime.json\n"
    "  --print-env          print KALVORN_API_PORT and KALVORN_API_TOKEN as export lines\n"
    "  --sessions           an initialize opens a session (Mcp-Session-Id) that later\n"
    "                       requests must carry; DELETE /mcp ends it\n"
    "  --resumable-streams  event streams end after their first message and are\n"
    "                       resumed with GET /mcp and Last-Event-ID\n"
    "  --era E              the revisions served: 2025 (initialize, sessions as with\n"
    "                       --sessions, a standing GET stream, questions asked on the\n"
    "                       call's stream), 2026 (2026-07-28 alone: initialize and\n"
    "                       other versions refused; no sessions or resuming), or\n"
    "                       both (the default)\n"
    "Signals: SIGUSR1 rotates the token, SIGUSR2 moves to a new port, SIGHUP forgets\n"
    "every session, SIGINT/SIGTERM stop. POST /admin/rotate-token, /admin/move-port\n"
    "and /admin/forget-sessions do the same over HTTP.\n";

// Holds the command line until all of it is read, since a check that spans two options cannot run
// while parsing. An empty token means none was given.
struct Args {
  uint16_t port = 0;
  std::string token;
  bool runtimeFile = true;
  bool printEnv = false;
  bool sessions = false;
  bool resumableStreams = false;
  kalvorn::devhost::Era era = kalvorn::devhost::Era::kBoth;
};

// Returns the exit status so that main can pass it straight on: 2 for a wrong command line,
// against 1 for a failure while starting and 0 for --help or an ordinary stop.
int usageError(const std::string& message) {
  std::fprintf(stderr, "kalvorn-devhost: %s\n%s", message.c_str(), kUsage);
  return 2;
}

bool parsePort(std::string_view s, uint16_t& out) {
  // Five digits at the most keep v at or below 99999, so it cannot overflow before the range test.
  // "65536" passes this line and the digit loop, then fails there. On failure out is left
  // untouched.
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

// The token travels in a header line, so only visible ASCII is allowed.
bool validToken(std::string_view t) {
  // main reads an empty args.token as none given, so an accepted empty --token would silently turn
  // into a random one.
  if (t.empty()) return false;
  for (unsigned char c : t)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

// Gives s in a form a POSIX shell reads back as one word. Plain text is returned as it is;
// elsewhere a quote closes the quoted part, adds an escaped quote and opens it again, so a'b
// becomes 'a'\''b'.
std::string shellQuote(const std::string& s) {
  bool plain = true;
  for (unsigned char c : s)
    if (!(std::isalnum(c) || std::string_view("_.,:/@%+=-").find(static_cast<char>(c)) != std::string_view::npos))
      plain = false;
  if (plain) return s;
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Steps i on to the option's value, so that the loop does not read the value as an option.
    // Gives null when the option is the last argument, which each caller turns into a usage error.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--port") {
      const char* v = value();
      if (!v || !parsePort(v, args.port)) return usageError("--port needs a number from 0 to 65535");
    } else if (a == "--token") {
      const char* v = value();
      if (!v || !validToken(v)) return usageError("--token needs a non-empty token of visible ASCII characters");
      args.token = v;
    } else if (a == "--no-runtime-file") {
      args.runtimeFile = false;
    } else if (a == "--print-env") {
      args.printEnv = true;
    } else if (a == "--sessions") {
      args.sessions = true;
    } else if (a == "--resumable-streams") {
      args.resumableStreams = true;
    } else if (a == "--era") {
      const char* v = value();
      using kalvorn::devhost::Era;
      std::string_view e = v ? v : "";
      if (e == "2025") args.era = Era::k2025;
      else if (e == "2026") args.era = Era::k2026;
      else if (e == "both") args.era = Era::kBoth;
      else return usageError("--era needs 2025, 2026 or both");
    } else {
      return usageError("unknown argument: " + std::string(a));
    }
  }

  // Before any thread exists, so only sigwait below sees these.
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGHUP}) sigaddset(&set, s);
  // Threads started later inherit this mask. A blocked signal stays pending, so one that arrives
  // while the host is starting waits for the loop below instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A reader of our output that goes away must not kill us with the runtime
  // file still in place.
  signal(SIGPIPE, SIG_IGN);

  kalvorn::devhost::Host::Options opt;
  opt.port = args.port;
  opt.sessions = args.sessions;
  opt.resumableStreams = args.resumableStreams;
  opt.era = args.era;
  // Tested after the loop because --era may stand before or after the options it rules out.
  if (args.era == kalvorn::devhost::Era::k2026 && (args.sessions || args.resumableStreams))
    return usageError("--era 2026 has no sessions and no resumable streams");
  if (args.token.empty()) {
    auto t = kalvorn::devhost::RandomToken();
    if (!t) {
      std::fprintf(stderr, "kalvorn-devhost: %s\n", t.error().c_str());
      return 1;
    }
    args.token = *t;
  }
  opt.token = args.token;
  if (args.runtimeFile) {
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
      std::fprintf(stderr, "kalvorn-devhost: HOME is not set; use --no-runtime-file\n");
      return 1;
    }
    opt.runtimeFile.emplace(home);
  }

  auto started = kalvorn::devhost::Host::Start(std::move(opt));
  if (!started) {
    std::fprintf(stderr, "kalvorn-devhost: %s\n", started.error().c_str());
    return 1;
  }
  // A reference into started, so host.reset() at the end destroys the host itself and leaves no
  // second owner.
  auto& host = *started;
  std::string where = "http://127.0.0.1:" + std::to_string(host->port());
  std::string file = host->runtimeFile() ? host->runtimeFile()->path() : "none";
  if (args.printEnv) {
    kalvorn::devhost::Say("export KALVORN_API_PORT=" + std::to_string(host->port()));
    // The token is quoted because --token allows characters such as $ and ; that a shell would act
    // on. The port is digits and needs none.
    kalvorn::devhost::Say("export KALVORN_API_TOKEN=" + shellQuote(host->token()));
    std::fprintf(stderr, "kalvorn-devhost: listening on %s; runtime file: %s\n", where.c_str(), file.c_str());
  } else {
    kalvorn::devhost::Say("kalvorn-devhost listening on " + where + "; runtime file: " + file);
  }

  // Signals are taken one at a time, so this loop finishes one action before it starts the next.
  // Ordinary signals do not queue: two SIGUSR1 that arrive before the first is taken cause one
  // rotation.
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGUSR1) host->RotateToken();
    else if (sig == SIGUSR2) host->MovePort();
    else if (sig == SIGHUP) host->ForgetSessions();
    else break;
  }
  host->Stop();
  kalvorn::devhost::Say("[devhost] stopped");
  host.reset();  // cuts the open connections and waits for them
  return 0;
}
