/*
 * Builds the runtime file's path and opens the file on Windows, where owner and access list stand
 * in for mode bits. openRuntimeFile opens a handle, asks that handle for its attributes, type,
 * owner and DACL, and only then turns it into a C descriptor, so the checks and the later reads
 * concern the same object. The handle belongs to a HandleCloser until the descriptor takes it
 * over.
 */
#include <windows.h>
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <cerrno>
#include <memory>
#include <string>

#include "base/env.h"
#include "runtime/runtime.h"

namespace kalvorn::runtime {

Result<std::string> filePath() {
  std::string home = GetenvOrEmpty("HOME");
  if (home.empty()) home = GetenvOrEmpty("USERPROFILE");
  if (home.empty()) return Fail("neither %HOME% nor %USERPROFILE% is defined");
  while (home.size() > 1 && (home.back() == '\\' || home.back() == '/')) home.pop_back();
  // Trailing separators are gone by now, so "D:\me\" gives "D:\me\.kalvorn\runtime.json" with
  // single separators.
  return home + "\\.kalvorn\\runtime.json";
}

namespace {

// "<op> <path>: <reason>", in the same words as on Unix where there is one.
Error winError(const char* op, const std::string& path, DWORD code) {
  std::string prefix = std::string(op) + " " + path + ": ";
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return Error(prefix + "no such file or directory", ENOENT);
    case ERROR_ACCESS_DENIED:
      return Error(prefix + "permission denied", EACCES);
    default:
      break;
  }
  char* text = nullptr;
  // With ALLOCATE_BUFFER the call wants the address of the pointer, hence the cast, and its text
  // must go to LocalFree. IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments are
  // passed.
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string reason = n > 0 && text ? std::string(text, n) : "windows error " + std::to_string(code);
  if (text) LocalFree(text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == '.')) reason.pop_back();
  // The number here is the Windows code, unlike the errno values of the cases above.
  return Error(prefix + reason, static_cast<int>(code));
}

// Used for messages only, so a failed conversion yields a phrase, not an error.
std::string sidText(PSID sid) {
  char* s = nullptr;
  if (!ConvertSidToStringSidA(sid, &s)) return "an unknown account";
  std::string out(s);
  LocalFree(s);
  return out;
}

// INVALID_HANDLE_VALUE marks a handle given away, which is how openRuntimeFile keeps it open on
// success.
struct HandleCloser {
  HANDLE h;
  ~HandleCloser() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// The user this process runs as.
std::unique_ptr<char[]> currentUser() {
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  HandleCloser closer{token};
  DWORD size = 0;
  // This call has no buffer and is expected to fail; it only reports the size needed. The size
  // varies because the SID itself is stored behind the TOKEN_USER in the same buffer.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  auto buf = std::make_unique<char[]>(size);
  if (!GetTokenInformation(token, TokenUser, buf.get(), size, &size)) return nullptr;
  return buf;
}

bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) {
  BYTE buf[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof buf;
  // A SID that cannot be built counts as no match, which leads to a refusal.
  return CreateWellKnownSid(type, nullptr, buf, &size) && EqualSid(sid, buf);
}

// In place of mode 0600: the owner is the user, and a DACL is present that
// allows no one but the user, SYSTEM and Administrators.
Result<void> checkOwnerAndAccess(const std::string& path, HANDLE h) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                             nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return Fail(winError("stat", path, rc));
  // owner and dacl point into this descriptor, so it must live until the last check.
  std::unique_ptr<void, decltype(&LocalFree)> sdFree(sd, &LocalFree);
  auto user = currentUser();
  if (!user) return Fail(winError("stat", path, GetLastError()));
  // Points into user's buffer, which has to outlive it.
  PSID me = reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid;
  if (owner == nullptr) return Fail("refusing to read runtime file: could not determine owner of " + path);
  if (!EqualSid(owner, me))
    return Fail("refusing to read runtime file: " + path + " is owned by " + sidText(owner) + ", expected " +
                sidText(me));
  // A null DACL gives everyone full access. An empty one is different: it grants nothing, and
  // passes the loop below.
  if (dacl == nullptr)
    return Fail("refusing to read runtime file: " + path + " has no access control list, expected one for the user");
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) continue;
    if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;  // deny entries only take away
    // The SID is stored inline from SidStart on, so the address of that field is the SID's.
    PSID sid = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    // The rights in the entry are not looked at: even one that lets another account do no more
    // than read attributes leads to the refusal.
    if (EqualSid(sid, me) || isWellKnown(sid, WinLocalSystemSid) || isWellKnown(sid, WinBuiltinAdministratorsSid))
      continue;
    return Fail("refusing to read runtime file: " + path + " grants access to " + sidText(sid) +
                ", expected only the user, SYSTEM and Administrators");
  }
  return {};
}

}  // namespace

Result<OpenFile> openRuntimeFile(const std::string& path) {
  // The last element is opened itself, never what a link or junction names;
  // directories open too, so they are refused by type rather than by error.
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ | READ_CONTROL,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(winError("open", path, GetLastError()));
  HandleCloser closer{h};

  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag))
    return Fail(winError("stat", path, GetLastError()));
  // Symbolic links, junctions and other reparse points share one message, the usual text for
  // ELOOP.
  if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return Fail("open " + path + ": too many levels of symbolic links");
  // The file type rules out pipes and consoles, the attribute rules out directories.
  if (GetFileType(h) != FILE_TYPE_DISK || (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return Fail("refusing to read runtime file: " + path + " is not a regular file");
  if (auto ok = checkOwnerAndAccess(path, h); !ok) return Fail(std::move(ok.error()));

  // If the query fails the size stays 0, and Read merely skips its reserve.
  LARGE_INTEGER size{};
  (void)GetFileSizeEx(h, &size);
  // Binary mode keeps CR LF pairs and Ctrl-Z as stored. If this fails the handle is still closer's
  // and is closed on return.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) return Fail(Error::Sys("open", path, errno));
  closer.h = INVALID_HANDLE_VALUE;  // the descriptor owns it now
  return OpenFile{fd, static_cast<int64_t>(size.QuadPart)};
}

}  // namespace kalvorn::runtime
