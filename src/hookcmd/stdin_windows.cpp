#include <windows.h>
#include <io.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "hookcmd/hook.h"

namespace kalvorn::hookcmd {

namespace {

// MSYS2 and Cygwin terminals (mintty among them) hand programs a named pipe,
// not a console: "\msys-<hash>-pty<N>-from-master" and the Cygwin twin.
bool isTerminalPipe(HANDLE h) {
  alignas(FILE_NAME_INFO) char buf[sizeof(FILE_NAME_INFO) + MAX_PATH * sizeof(WCHAR)];
  if (!GetFileInformationByHandleEx(h, FileNameInfo, buf, sizeof buf)) return false;
  const auto* info = reinterpret_cast<const FILE_NAME_INFO*>(buf);
  std::wstring name(info->FileName, info->FileNameLength / sizeof(WCHAR));
  bool terminalHost = name.find(L"msys-") != std::wstring::npos || name.find(L"cygwin-") != std::wstring::npos;
  return terminalHost && name.find(L"-pty") != std::wstring::npos;
}

struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
  std::string data;
};

}  // namespace

// A pipe cannot be waited on with a time limit here, so a reader thread does
// the reading and is left behind when the time runs out; the process ends
// soon after and takes it along.
std::string readStdin(int fd, std::chrono::milliseconds wait) {
  auto h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return "";
  DWORD type = GetFileType(h);
  if (type == FILE_TYPE_CHAR) return "";  // a console, or NUL
  if (type == FILE_TYPE_PIPE && isTerminalPipe(h)) return "";

  auto shared = std::make_shared<Shared>();
  std::thread([shared, h] {
    std::string data;
    bool ok = true;
    char buf[16 * 1024];
    while (data.size() < kMaxPayload) {
      DWORD want = static_cast<DWORD>(std::min(kMaxPayload - data.size(), sizeof buf));
      DWORD got = 0;
      if (!ReadFile(h, buf, want, &got, nullptr)) {
        ok = GetLastError() == ERROR_BROKEN_PIPE;  // the writer closed its end: the end of input
        break;
      }
      if (got == 0) break;
      data.append(buf, got);
    }
    std::lock_guard lock(shared->mu);
    shared->data = std::move(data);
    shared->ok = ok;
    shared->done = true;
    shared->cv.notify_one();
  }).detach();

  std::unique_lock lock(shared->mu);
  if (!shared->cv.wait_for(lock, wait, [&] { return shared->done; }) || !shared->ok) return "";
  return std::move(shared->data);
}

}  // namespace kalvorn::hookcmd
