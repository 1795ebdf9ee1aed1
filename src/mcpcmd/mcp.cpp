#include "mcpcmd/mcp.h"

#include <csignal>
#include <optional>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/quote.h"
#include "mcpcmd/bridge.h"
#include "mcpcmd/input.h"
#include "mcpcmd/stop.h"

namespace kalvorn::mcpcmd {

using namespace std::chrono_literals;
namespace net = transport::net;

namespace {

// Waits on standard input, every call and stop requests until the end of
// input and of the work it brought (or of the grace it has), handing the
// bridge what is ready.
int loop(Bridge& bridge, Output& out, const Log& log, int inFd, int outFd, StopRequests* stop) {
  auto opened = Input::Open(inFd, stop);
  if (!opened) {
    log.Line("stdin read error: " + opened.error().Message());
    return 1;
  }
  Input& in = **opened;
  const auto readerWatch = ReaderWatch(outFd);
  // A write a request cut short fails too: the request decides the end.
  auto obeyStop = [&] {
    if (!stop || !stop->Pending()) return;
    bridge.Close();
    stop->Obey();
  };
  // Standard output is lost: nothing under way can be answered.
  auto endLost = [&](std::string_view why) {
    obeyStop();
    log.Line(why);
    bridge.Close();
    return 1;
  };
  LineReader reader;
  auto read = [&in](char* b, size_t n, int* e) { return in.Read(b, n, e); };
  std::vector<net::PollItem> items;
  std::vector<Call*> calls;
  std::vector<const Link*> polled;
  bool pollFailed = false;
  std::optional<Clock::time_point> inputEnded;

  for (;;) {
    bridge.now = Clock::now();
    obeyStop();
    // Lines already read go first: each is sorted as soon as it is whole.
    while (bridge.Hungry()) {
      auto line = reader.Take();
      if (!line) break;
      if (!line->empty()) bridge.Handle(*line);
    }
    bridge.Pump();
    if (out.Failed()) return endLost("stdout write error: " + Error::Sys("write", "stdout", out.Errno()).Message());
    bool reading = !reader.Ended();
    Clock::time_point deadline = Clock::time_point::max();
    if (!reading) {
      if (!bridge.Busy()) break;
      // The client said all it will: what is under way gets a short grace,
      // not the host's full time, and what owes no reply less.
      if (!inputEnded) inputEnded = bridge.now;
      bool owing = bridge.Owing();
      deadline = *inputEnded + (owing ? Bridge::kInputGrace : Bridge::kEndLimit);
      if (bridge.now >= deadline) {
        if (owing) {
          log.Line("input ended " + std::to_string(Bridge::kInputGrace.count()) +
                   " s ago with requests unanswered: ending");
          bridge.GiveUp("Kalvorn app did not answer within " + std::to_string(Bridge::kInputGrace.count()) +
                        " s of the end of input");
        }
        break;
      }
    }

    items.clear();
    calls.clear();
    polled.clear();
    bridge.Waits(calls);
    bool waitInput = reading && bridge.Hungry();
    // Nothing else under way: read at once, as a plain filter would, and
    // save a wait per message. A read that would block falls through, and
    // so does one a stop request ended.
    if (waitInput && calls.empty() && reader.Fill(read)) continue;
    if (waitInput) items.push_back({in.Handle(), net::Wait::Read});
    if (stop) items.push_back({stop->Handle(), net::Wait::Read});
    if (readerWatch) items.push_back({*readerWatch, net::Wait::Gone});
    for (Call* c : calls) {
      const Link* l = c->phase() == Phase::Exchanging ? c->link.get() : nullptr;
      polled.push_back(l);
      if (!l) {
        deadline = std::min(deadline, c->timer);
        continue;
      }
      bool write = l->want() == Link::Want::Write;
      items.push_back({l->socket(), write ? net::Wait::Write : net::Wait::Read});
      deadline = std::min(deadline, l->deadline());
    }
    if (int e = net::pollMany(items.data(), items.size(), deadline); e != 0 && e != net::kTimedOut) {
      // Out of memory for the wait itself: say so once, pause, try again.
      if (!pollFailed) log.Line("wait failed: " + net::sysError(e).Message());
      pollFailed = true;
      std::this_thread::sleep_for(10ms);
      continue;
    }
    bridge.now = Clock::now();
    size_t at = 0;
    if (waitInput && items[at++].ready) reader.Fill(read);
    if (stop) ++at;  // seen at the top of the next turn
    // Nobody will read another line: what is under way is for nobody.
    if (readerWatch && items[at++].ready) return endLost("stdout closed by its reader: ending");
    for (size_t i = 0; i < calls.size(); ++i) {
      bool ready = polled[i] && items[at++].ready;
      bridge.Service(*calls[i], polled[i], ready);
    }
  }
  bridge.Close();
  // A request that came while the session was being ended still decides
  // how the process ends.
  if (stop && stop->Pending()) stop->Obey();
  if (reader.Err()) {
    log.Line("stdin read error: " + reader.Err()->Message());
    return 1;
  }
  return 0;
}

// KALVORN_MCP_MAX_IN_FLIGHT: 1 to 256; anything else is said once and the
// default stands.
size_t inFlightFromEnv(const Log& log) {
  auto v = Getenv("KALVORN_MCP_MAX_IN_FLIGHT");
  if (!v) return Bridge::kDefaultInFlight;
  size_t n = 0;
  bool ok = !v->empty() && v->size() <= 3;
  for (char ch : *v) {
    if (ch < '0' || ch > '9') ok = false;
    if (!ok) break;
    n = n * 10 + static_cast<size_t>(ch - '0');
  }
  if (ok && n >= 1 && n <= Bridge::kMaxInFlight) return n;
  log.Line("KALVORN_MCP_MAX_IN_FLIGHT=" + Quote(*v) + " is not a number from 1 to " +
           std::to_string(Bridge::kMaxInFlight) + "; using " + std::to_string(Bridge::kDefaultInFlight));
  return Bridge::kDefaultInFlight;
}

// KALVORN_MCP_TRANSLATE: "off" relays every message as it comes; "on" (the
// default) serves a 2025 client in its own revision in front of a host that
// speaks 2026-07-28.
bool translateFromEnv(const Log& log) {
  auto v = Getenv("KALVORN_MCP_TRANSLATE");
  if (!v || *v == "on") return true;
  if (*v == "off") return false;
  log.Line("KALVORN_MCP_TRANSLATE=" + Quote(*v) + " is neither on nor off; translating");
  return true;
}

}  // namespace

int RunOn(int inFd, int outFd, int errFd) {
#if !defined(_WIN32)
  // A reader that went away fails the write instead, so the host's session
  // is still ended.
  (void)std::signal(SIGPIPE, SIG_IGN);
#endif
  // First, so that every write below is one a request can cut short.
  auto stop = StopRequests::Install();
  Output out(outFd);
  out.MeasureWith(UnreadOf(outFd));
  Log log(errFd);
  if (stop) {
    using Late = StopRequests::Late;
    out.WriteWith([s = stop.get()](int fd, std::string_view b, int* e) { return s->WriteAll(fd, b, e, Late::Nothing); });
    log.WriteWith(
        [s = stop.get()](int fd, std::string_view b, int* e) { return s->WriteAll(fd, b, e, Late::WithoutWaiting); });
  }
  HttpExchanger ex(transport::New, requestHeaders(routing::FromEnv()));
  Bridge bridge(out, log, ex);
  bridge.trace = !GetenvOrEmpty("KALVORN_MCP_TRACE").empty();
  bridge.inFlight = inFlightFromEnv(log);
  bridge.Translate(translateFromEnv(log));
  return loop(bridge, out, log, inFd, outFd, stop.get());
}

int Run(std::span<const std::string>, std::string_view) { return RunOn(0, 1, 2); }

}  // namespace kalvorn::mcpcmd
