#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cerrno>

#include "base/io.h"
#include "base/sys.h"
#include "mcpcmd/stop.h"
#include "mcpcmd/wake_windows.h"

namespace kalvorn::mcpcmd {

namespace {

// The exit status of a process ended by the console's break.
constexpr UINT kControlExit = 0xC000013A;
std::atomic<DWORD> gEvent{0};
std::atomic<bool> gSeen{false};
SOCKET gWake = INVALID_SOCKET;
// The thread that writes, and whether it is inside a write that may wait.
std::atomic<HANDLE> gWriter{nullptr};
std::atomic<bool> gWriting{false};

// Runs on a thread of its own. The loop ends the session and the process;
// the system ends it anyway some seconds after a close event. Meanwhile a
// write that waits on a client that does not read is cancelled, again and
// again, since one cancel can come just before the write begins.
BOOL WINAPI onControl(DWORD type) {
  if (gSeen.exchange(true)) return TRUE;
  gEvent = type;
  char b = 1;
  send(gWake, &b, 1, 0);
  for (int i = 0; i < 500; ++i) {
    HANDLE w = gWriter.load();
    if (gWriting && w) CancelSynchronousIo(w);
    Sleep(10);
  }
  return FALSE;
}

}  // namespace

struct StopRequests::Impl {
  SOCKET pair[2] = {INVALID_SOCKET, INVALID_SOCKET};
  HANDLE writer = nullptr;
};

StopRequests::StopRequests(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<StopRequests> StopRequests::Install() {
  auto impl = std::make_unique<Impl>();
  if (socketPair(impl->pair) != 0) return nullptr;
  gWake = impl->pair[1];
  HANDLE self = GetCurrentProcess();
  if (DuplicateHandle(self, GetCurrentThread(), self, &impl->writer, 0, FALSE, DUPLICATE_SAME_ACCESS))
    gWriter = impl->writer;
  if (!SetConsoleCtrlHandler(onControl, TRUE)) {
    gWriter = nullptr;
    if (impl->writer) CloseHandle(impl->writer);
    closesocket(impl->pair[0]);
    closesocket(impl->pair[1]);
    return nullptr;
  }
  return std::unique_ptr<StopRequests>(new StopRequests(std::move(impl)));
}

StopRequests::~StopRequests() {
  SetConsoleCtrlHandler(onControl, FALSE);
  gWriter = nullptr;
  if (impl_->writer) CloseHandle(impl_->writer);
  for (SOCKET s : impl_->pair) closesocket(s);
}

transport::net::Socket StopRequests::Handle() const { return impl_->pair[0]; }

bool StopRequests::Pending() const { return gEvent.load() != 0; }

void StopRequests::Obey() { ExitProcess(kControlExit); }

// Standard input is read on a thread of its own here: this read never waits
// on the loop's behalf.
std::ptrdiff_t StopRequests::Read(int fd, void* buf, size_t n) const {
  if (Pending()) {
    errno = EINTR;
    return -1;
  }
  return sys::read(fd, buf, n);
}

bool StopRequests::WriteAll(int fd, std::string_view s, int* err, Late late) const {
  if (Pending() && late == Late::Nothing) {
    if (err) *err = EINTR;
    return false;
  }
  gWriting = true;
  bool ok = kalvorn::WriteAll(fd, s, err);
  gWriting = false;
  if (!ok && Pending() && err) *err = EINTR;
  return ok;
}

}  // namespace kalvorn::mcpcmd
