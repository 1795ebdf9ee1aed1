// Publishes the port and token where the companion looks for them.
#pragma once

#include <expected>
#include <string>

namespace kalvorn::devhost {

class RuntimeFile {
 public:
  // `home` is the user's home directory; the file goes to .kalvorn/runtime.json.
  explicit RuntimeFile(std::string home);

  // Replaces the file atomically (temporary file, fsync, rename), creating
  // .kalvorn with mode 0700 when missing. The file has mode 0600.
  std::expected<void, std::string> Publish(int port, const std::string& token);
  // Removes the file, unless someone else has replaced it since.
  void Remove();
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_, written_;
};

// 32 bytes from /dev/urandom in hex.
std::expected<std::string, std::string> RandomToken();

}  // namespace kalvorn::devhost
