#include <winsock2.h>
#include <windows.h>

#include <atomic>

#include "mcpcmd/stop.h"
#include "mcpcmd/wake_windows.h"

namespace kalvorn::mcpcmd {

namespace {

// The exit status of a process ended by the console's break.
constexpr UINT kControlExit = 0xC000013A;
std::atomic<DWORD> gEvent{0};
std::atomic<bool> gSeen{false};
SOCKET gWake = INVALID_SOCKET;

// Runs on a thread of its own. The loop ends the session and the process;
// the system ends it anyway some seconds after a close event.
BOOL WINAPI onControl(DWORD type) {
  if (gSeen.exchange(true)) return TRUE;
  gEvent = type;
  char b = 1;
  send(gWake, &b, 1, 0);
  Sleep(5000);
  return FALSE;
}

}  // namespace

struct StopRequests::Impl {
  SOCKET pair[2] = {INVALID_SOCKET, INVALID_SOCKET};
};

StopRequests::StopRequests(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<StopRequests> StopRequests::Install() {
  auto impl = std::make_unique<Impl>();
  if (socketPair(impl->pair) != 0) return nullptr;
  gWake = impl->pair[1];
  if (!SetConsoleCtrlHandler(onControl, TRUE)) {
    closesocket(impl->pair[0]);
    closesocket(impl->pair[1]);
    return nullptr;
  }
  return std::unique_ptr<StopRequests>(new StopRequests(std::move(impl)));
}

StopRequests::~StopRequests() {
  SetConsoleCtrlHandler(onControl, FALSE);
  for (SOCKET s : impl_->pair) closesocket(s);
}

transport::net::Socket StopRequests::Handle() const { return impl_->pair[0]; }

bool StopRequests::Pending() const { return gEvent.load() != 0; }

void StopRequests::Obey() { ExitProcess(kControlExit); }

}  // namespace kalvorn::mcpcmd
