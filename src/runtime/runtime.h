// Connection settings: the host's port and bearer token, from the environment
// or from the runtime file the host publishes. Nothing is cached: every call
// reads its sources afresh, so a restarted host is picked up.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace kalvorn::runtime {

inline constexpr const char* kPortEnv = "KALVORN_API_PORT";
inline constexpr const char* kTokenEnv = "KALVORN_API_TOKEN";

struct File {
  int64_t Port = 0;
  std::string Token;
};

// Absent when neither variable is set (empty counts as unset); an error when
// only one is, or when the port is not an integer in 1..65535.
Result<std::optional<File>> ReadFromEnv();

// The environment when it is set at all, else the runtime file.
Result<File> ReadEnvOrFile();

// $HOME/.kalvorn/runtime.json, cleaned lexically.
Result<std::string> filePath();

// Reads the runtime file after the safety checks: not a symbolic link, a
// regular file, owned by the real user, permission bits exactly 0600.
Result<File> Read();

// Parses the runtime file's bytes; exposed for tests and fuzzing.
Result<File> decodeFile(std::string_view bytes);

// Lexical path cleaning: collapses separators, drops "." and resolves "..".
std::string cleanPath(std::string_view path);

struct OpenFile {
  int fd = -1;
  struct stat st {};
};

// Opens without following a final symbolic link and without blocking on a
// FIFO; the descriptor is returned in blocking mode with its status.
Result<OpenFile> openRuntimeFile(const std::string& path);

// Owner must be the real uid, permission bits exactly 0600.
Result<void> checkOwnerAndMode(const std::string& path, const struct stat& st);

}  // namespace kalvorn::runtime
