// Connection settings: the host's port and bearer token, from the environment
// or from the runtime file the host publishes. Nothing is cached: every call
// reads its sources afresh, so a restarted host is picked up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace kalvorn::runtime {

inline constexpr const char* kPortEnv = "KALVORN_API_PORT";
inline constexpr const char* kTokenEnv = "KALVORN_API_TOKEN";

// The most a runtime file may hold. A real one is a port and a token, some
// tens of bytes; 64 KiB leaves room for white space and fields a later host
// may add, while a larger file (damaged, or planted) is refused unread.
inline constexpr int64_t kMaxFileBytes = int64_t{64} * 1024;

struct File {
  int64_t Port = 0;
  std::string Token;
};

// Absent when neither variable is set (empty counts as unset); an error when
// only one is, or when the port is not an integer in 1..65535.
Result<std::optional<File>> ReadFromEnv();

// The environment when it is set at all, else the runtime file.
Result<File> ReadEnvOrFile();

// .kalvorn/runtime.json under the home directory: $HOME, cleaned lexically;
// on Windows %HOME% when it is set, else %USERPROFILE%.
Result<std::string> filePath();

// Reads the runtime file after the safety checks: not a symbolic link, a
// regular file, owned by the real user, permission bits exactly 0600, and no
// larger than kMaxFileBytes.
Result<File> Read();

// Parses the runtime file's bytes; exposed for tests and fuzzing.
Result<File> decodeFile(std::string_view bytes);

// Lexical path cleaning: collapses separators, drops "." and resolves "..".
std::string cleanPath(std::string_view path);

struct OpenFile {
  int fd = -1;
  int64_t size = 0;
};

// Opens the runtime file for reading, once every check has passed, in this
// order: not a symbolic link (nor, on Windows, any reparse point), a regular
// file, owned by the user, and readable by no one else (mode 0600; on
// Windows, a DACL that grants only the user, SYSTEM and Administrators).
// One source per system.
Result<OpenFile> openRuntimeFile(const std::string& path);

// What an opened runtime file holds, refused when its size or what it turns
// out to hold passes kMaxFileBytes; reads at most one byte past the bound.
// Exposed for tests.
Result<std::string> readContents(const OpenFile& f, const std::string& path);

}  // namespace kalvorn::runtime
