// Windows: children through CreateProcess with pipes, the counterpart of the
// posix_spawn code for Run and Child.
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "base/env.h"
#include "support/child.h"
#include "support/process.h"

namespace kalvorn::test {

namespace {

std::wstring widen(const std::string& s) { return Widen(s); }

// One argument as the C runtime's command-line parser reads it back.
void appendQuoted(std::wstring& cmd, const std::wstring& arg) {
  if (!cmd.empty()) cmd += L' ';
  // Arguments without blanks or quotes go in as they are. An empty one needs its quotes, or it
  // would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  // Backslashes are special to the parser only in front of a quote, so they are counted and
  // written once the next character is known.
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Before a quote, each backslash is doubled and one more escapes the quote: one backslash and
    // a quote become three backslashes and a quote. Before other characters the count stays as it
    // was.
    cmd.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    cmd += c;
  }
  // Trailing backslashes stand before the closing quote, so they are doubled too; otherwise the
  // last one would escape it and the next argument would run into this one.
  cmd.append(slashes * 2, L'\\');
  cmd += L'"';
}

// What spawn hands back. The receiver owns the process handle and the pipe ends and must close
// them.
struct Spawned {
  HANDLE process = nullptr;
  DWORD pid = 0;
  HANDLE in = nullptr, out = nullptr, err = nullptr;  // our ends; none where not a pipe
};

// Only the child's ends pass through here. If the child inherited our end of its stdin pipe, it
// would hold a writer itself and never see the end of its input.
HANDLE inheritable(HANDLE h) {
  SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  return h;
}

void makePipe(HANDLE* ours, HANDLE* theirs, bool theyRead) {
  HANDLE r, w;
  // CreatePipe without security attributes makes both ends non-inheritable. The size asks for a
  // buffer of 1 MiB.
  if (!CreatePipe(&r, &w, nullptr, 1 << 20)) throw std::runtime_error("pipe");
  *ours = theyRead ? w : r;
  *theirs = inheritable(theyRead ? r : w);
}

HANDLE openForChild(const std::string& path, bool write) {
  // TRUE makes the handle inheritable, which the child needs in order to use it as a standard
  // stream.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = CreateFileW(widen(path).c_str(), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         &sa, write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("open " + path);
  return h;
}

// stdinPath / stdoutPath: files in place of pipes; "NUL" for nothing.
Spawned spawn(const std::string& program, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env, const std::string& stdinPath,
              const std::string& stdoutPath) {
  Spawned s;
  HANDLE childIn, childOut, childErr;
  // An empty path asks for a pipe and leaves our end in s; with a file, s.in or s.out stays null.
  if (stdinPath.empty()) makePipe(&s.in, &childIn, true);
  else childIn = openForChild(stdinPath, false);
  if (stdoutPath.empty()) makePipe(&s.out, &childOut, false);
  else childOut = openForChild(stdoutPath, true);
  makePipe(&s.err, &childErr, false);

  std::wstring cmd;
  for (const auto& w : wrapperWords(program)) appendQuoted(cmd, widen(w));
  appendQuoted(cmd, widen(program));
  for (const auto& a : args) appendQuoted(cmd, widen(a));
  // The environment the test chose, plus what any Windows program needs
  // (Winsock will not start without SystemRoot).
  std::map<std::string, std::string> all = env;
  // Values the test has set itself win; only missing names are copied from this process.
  for (const char* keep : {"SystemRoot", "windir", "SystemDrive", "TEMP", "TMP"})
    if (!all.count(keep))
      if (const char* v = std::getenv(keep)) all[keep] = v;
  // CreateProcessW takes the entries one after another, each ended by a zero, and one more zero
  // ends the block: A=1, zero, B=2, zero, zero.
  std::wstring block;
  for (const auto& [k, v] : all) block += widen(k + "=" + v) + L'\0';
  block += L'\0';

  STARTUPINFOW si{};
  si.cb = sizeof si;
  // Without this flag the three handles below are ignored. They also need the TRUE for handle
  // inheritance in the CreateProcessW call.
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = childIn;
  si.hStdOutput = childOut;
  si.hStdError = childErr;
  PROCESS_INFORMATION pi{};
  // A loaded emulator now and then refuses a start it makes a moment later;
  // a missing program fails the same way every time.
  BOOL ok = FALSE;
  DWORD err = 0;
  for (int attempt = 0; attempt < 5 && !ok; ++attempt) {
    // The waits are 200, 400, 600 and 800 ms, so a start that keeps failing is given up after
    // about two seconds. A missing file or path leaves the loop at once.
    if (attempt > 0) Sleep(200 * attempt);
    ok = CreateProcessW(widen(program).c_str(), cmd.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block.data(), nullptr, &si, &pi);
    if (!ok) err = GetLastError();
    if (!ok && (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)) break;
  }
  // The child has its own copies now. While ours stayed open, the output pipes would never report
  // their end, even after the child had exited.
  CloseHandle(childIn);
  CloseHandle(childOut);
  CloseHandle(childErr);
  if (!ok) throw std::runtime_error("spawn " + program + ": error " + std::to_string(err));
  CloseHandle(pi.hThread);
  s.process = pi.hProcess;
  s.pid = pi.dwProcessId;
  return s;
}

// Reads what is there without blocking; false once the pipe has ended.
bool drain(HANDLE h, std::string& into) {
  DWORD avail = 0;
  // Fails once the writers are gone and the pipe is empty. An empty pipe with a live writer
  // succeeds with avail at 0, so "nothing yet" returns true.
  if (!PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) return false;
  while (avail > 0) {
    char buf[65536];
    DWORD got = 0;
    // Asking for no more than the peek reported keeps this read from blocking.
    if (!ReadFile(h, buf, std::min<DWORD>(avail, sizeof buf), &got, nullptr)) return false;
    into.append(buf, got);
    avail -= got;
  }
  return true;
}

// Call it only after the process has ended; for a running one Windows reports STILL_ACTIVE, which
// looks like an ordinary code.
int exitCode(HANDLE process) {
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  return static_cast<int>(code);
}

}  // namespace

std::string CurrentUserSid() {
  HANDLE token;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  char user[256];
  DWORD size = sizeof user;
  // The buffer receives a TOKEN_USER and, behind it, the SID its pointer leads to, so it must
  // outlive the conversion below.
  GetTokenInformation(token, TokenUser, user, size, &size);
  CloseHandle(token);
  char* text = nullptr;
  ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, &text);
  std::string out(text);
  // The text was allocated by the conversion call and belongs to us; LocalFree is the matching
  // release.
  LocalFree(text);
  return out;
}

std::string RuntimeFilePath(const std::string& home) { return home + "\\.kalvorn\\runtime.json"; }

void WriteRuntimeFile(const std::string& home, const std::string& content, unsigned mode) {
  std::filesystem::create_directories(home + "\\.kalvorn");
  std::wstring sid = widen(CurrentUserSid());
  // The user is the owner and has full access (FA). The P shuts out entries inherited from the
  // directory, which could let others in.
  std::wstring sddl = L"O:" + sid + L"D:P(A;;FA;;;" + sid + L")";
  // WD is Everyone and FR is read access. Mode 0644 & 077 is 044 and adds the entry; 0600 & 077 is
  // 0 and does not.
  if (mode & 077) sddl += L"(A;;FR;;;WD)";
  PSECURITY_DESCRIPTOR sd = nullptr;
  ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  std::wstring tmp = widen(home + "\\.kalvorn\\.runtime.json.tmp");
  // Share mode 0 keeps others from opening the file while it is being written.
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  LocalFree(sd);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("runtime file");
  DWORD n = 0;
  WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &n, nullptr);
  CloseHandle(h);
  // Replaces an existing runtime file. The handle had to be closed first, since it allowed no
  // sharing and would block the move.
  MoveFileExW(tmp.c_str(), widen(RuntimeFilePath(home)).c_str(), MOVEFILE_REPLACE_EXISTING);
}

// The program reads the environment as UTF-16, where an empty value can be set.
void SetEnv(const char* name, const std::string& value) {
  SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str());
}
// A null value removes the variable, whereas an empty string would leave it set.
void UnsetEnv(const char* name) { SetEnvironmentVariableW(widen(name).c_str(), nullptr); }
std::optional<std::string> GetEnv(const char* name) {
  // Windows limits a variable to 32767 characters, so this buffer holds any value with its
  // terminator.
  wchar_t buf[32768];
  DWORD n = GetEnvironmentVariableW(widen(name).c_str(), buf, 32768);
  // Length 0 alone is no proof, as a variable may be set to an empty value; the error code tells
  // the two apart.
  if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  // The first call only measures the UTF-8 length, the second fills the string. The length passed
  // in leaves out the terminator, so none ends up in the result.
  int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
  return out;
}

RunResult Run(const std::string& program, const RunOptions& opt) {
  std::string stdinPath = opt.stdinPath;
  // An empty path makes spawn create a pipe, so a run with neither data nor file has to name NUL
  // to get no input.
  if (stdinPath.empty() && !opt.stdinData) stdinPath = "NUL";
  auto start = std::chrono::steady_clock::now();
  Spawned s = spawn(program, opt.args, opt.env, stdinPath, "");
  std::thread writer;
  if (s.in) {
    // WriteFile blocks when the pipe is full, so the input has a thread of its own while this one
    // empties the outputs. The thread has its own copy of the data and closes the handle, which
    // ends the child's stdin.
    writer = std::thread([h = s.in, data = opt.stdinData.value_or(""), hold = opt.holdStdinOpen] {
      size_t off = 0;
      while (off < data.size()) {
        DWORD n = 0;
        if (!WriteFile(h, data.data() + off, static_cast<DWORD>(std::min<size_t>(data.size() - off, 1 << 20)), &n,
                       nullptr))
          break;
        off += n;
      }
      if (hold.count() > 0) std::this_thread::sleep_for(hold);
      CloseHandle(h);
    });
  }
  RunResult r;
  bool outOpen = true, errOpen = true;
  bool exited = false;
  while (!exited) {
    // Once a pipe has ended it is not touched again. Reading in every round keeps the child from
    // blocking on a full pipe and so never exiting.
    outOpen = outOpen && drain(s.out, r.out);
    errOpen = errOpen && drain(s.err, r.err);
    // Also paces the loop: each round waits up to 2 ms for the exit.
    exited = WaitForSingleObject(s.process, 2) == WAIT_OBJECT_0;
    if (!exited && std::chrono::steady_clock::now() - start >= opt.timeout) {
      r.timedOut = true;
      TerminateProcess(s.process, 137);
      // TerminateProcess only starts the ending; the exit code is final once this wait returns.
      WaitForSingleObject(s.process, INFINITE);
      exited = true;
    }
  }
  // What the child wrote just before it ended is still in the pipes.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
       (outOpen || errOpen) && std::chrono::steady_clock::now() < until; Sleep(1)) {
    // Goes on until both pipes report their end. The limit of two seconds matters when a process
    // started by the child has inherited a pipe and keeps it open.
    outOpen = outOpen && drain(s.out, r.out);
    errOpen = errOpen && drain(s.err, r.err);
  }
  // Taken before the join, so a writer still holding stdin open does not add to the time.
  r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // A std::thread that is destroyed while still joinable ends the whole program.
  if (writer.joinable()) writer.join();
  r.status = exitCode(s.process);
  CloseHandle(s.out);
  CloseHandle(s.err);
  CloseHandle(s.process);
  return r;
}

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const std::string& stdoutPath, int) {
  // The empty stdin path always gives a pipe, so in_ is set from the start. With a stdoutPath,
  // out_ stays null and readLine finds nothing to read.
  Spawned s = spawn(program, args, env, "", stdoutPath);
  process_ = s.process;
  pid_ = static_cast<pid_t>(s.pid);
  in_ = s.in;
  out_ = s.out;
  err_ = s.err;
}

Child::~Child() {
  if (!exited_) {
    // The same number the POSIX wait gives for a child killed by SIGKILL: 128 + 9.
    TerminateProcess(process_, 137);
    WaitForSingleObject(process_, INFINITE);
  }
  // Handles closed earlier were set to null, so none is closed twice.
  for (void* h : {in_, out_, err_})
    if (h) CloseHandle(h);
  CloseHandle(process_);
}

bool Child::write(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    DWORD n = 0;
    // After closeStdin in_ is null, and write fails instead of using a closed handle.
    if (!in_ || !WriteFile(in_, bytes.data() + off, static_cast<DWORD>(bytes.size() - off), &n, nullptr)) return false;
    off += n;
  }
  return true;
}

void Child::closeStdin() {
  if (in_) CloseHandle(in_);
  in_ = nullptr;
}

void Child::closeStdout() {
  if (out_) CloseHandle(out_);
  out_ = nullptr;
}

bool Child::readSome(void* pipe, std::string& into) { return drain(pipe, into); }

// Looks at least once, even with a timeout of 0, and returns as soon as new bytes have come or the
// pipe has ended. The timeout only matters while stderr stays silent.
void Child::drainStderr(int timeoutMs) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  do {
    if (!err_) return;
    size_t before = errBuf_.size();
    if (!readSome(err_, errBuf_)) {
      CloseHandle(err_);
      err_ = nullptr;
      return;
    }
    if (errBuf_.size() != before) return;
    Sleep(1);
  } while (std::chrono::steady_clock::now() < until);
}

std::optional<std::string> Child::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (size_t nl = outBuf_.find('\n'); nl != std::string::npos) {
      std::string line = outBuf_.substr(0, nl);
      outBuf_.erase(0, nl + 1);
      return line;
    }
    if (!out_) return std::nullopt;
    // At the end of the pipe, go round once more: the search runs again, and then the null out_
    // ends the call.
    if (!readSome(out_, outBuf_)) {
      closeStdout();
      continue;
    }
    // Keeps a child that writes much to stderr from blocking there before it prints the awaited
    // line.
    drainStderr(0);
    // Checked after the read, so even a timeout of 0 picks up what is there. A line that arrived
    // in this round stays in outBuf_ for the next call.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    if (outBuf_.find('\n') == std::string::npos) Sleep(1);
  }
}

int Child::wait(std::chrono::milliseconds timeout) {
  if (exited_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (WaitForSingleObject(process_, 2) != WAIT_OBJECT_0) {
    // The output is kept for later readLine calls; leaving it in the pipe could block the child
    // and make this wait run into its timeout.
    if (out_ && !readSome(out_, outBuf_)) closeStdout();
    drainStderr(0);
    if (std::chrono::steady_clock::now() >= deadline) {
      TerminateProcess(process_, 137);
      WaitForSingleObject(process_, INFINITE);
      break;
    }
  }
  // From here on a second wait returns the stored status, and the destructor no longer terminates
  // the process.
  exited_ = true;
  // Bytes written between the last round and the exit are still in the pipe; readLine can return
  // them after the wait.
  if (out_) readSome(out_, outBuf_);
  drainStderr(100);
  status_ = exitCode(process_);
  return status_;
}

std::string Child::stderrText() {
  drainStderr(0);
  return errBuf_;
}

}  // namespace kalvorn::test
