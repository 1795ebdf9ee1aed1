#include "runtime/runtime.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/env.h"
#include "base/io.h"
#include "base/quote.h"
#include "base/sys.h"
#include "json/json.h"

namespace kalvorn::runtime {
namespace {

// Optional sign, one or more ASCII digits, nothing else; int64 range.
Result<int64_t> parseInt64(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return Fail("invalid syntax");
  // The digits are gathered unsigned because the lowest int64, -2^63, has no positive counterpart:
  // the limit is 2^63 after a minus, else 2^63 - 1.
  uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < '0' || c > '9') return Fail("invalid syntax");
    unsigned d = c - '0';
    // Tests v * 10 + d > limit without computing it. With the limit 9223372036854775807 and v =
    // 922337203685477580, a 7 still fits, while an 8 gives (limit - 8) / 10 = 922337203685477579,
    // less than v, and overflows.
    if (v > (limit - d) / 10) overflow = true;  // keep scanning: syntax wins
    else v = v * 10 + d;
  }
  if (overflow) return Fail("value out of range");
  // Unsigned 0 - v wraps, so v = 2^63 becomes the lowest int64 with no signed overflow.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace

Result<std::optional<File>> ReadFromEnv() {
  std::string port = GetenvOrEmpty(kPortEnv);
  std::string token = GetenvOrEmpty(kTokenEnv);
  if (port.empty() && token.empty()) return std::optional<File>();
  if (port.empty() || token.empty()) {
    return Fail(std::string("partial env config: both ") + kPortEnv + " and " + kTokenEnv + " must be set");
  }
  auto n = parseInt64(port);
  if (!n) {
    return Fail(Error::Wrap(std::string(kPortEnv) + "=" + Quote(port) + " is not a valid integer: ", n.error()));
  }
  // One unsigned comparison checks both ends: 0 - 1 wraps to the largest value and negative
  // numbers are huge as well, while 65535 - 1 = 65534 just passes.
  if (static_cast<uint64_t>(*n) - 1 > 65534) {
    return Fail(std::string(kPortEnv) + "=" + std::to_string(*n) + " is not a valid port (must be 1-65535)");
  }
  return std::optional<File>(File{*n, std::move(token)});
}

Result<File> ReadEnvOrFile() {
  auto env = ReadFromEnv();
  // A half-set or malformed environment is reported, not papered over by falling back to the file.
  if (!env) return Fail(std::move(env.error()));
  if (*env) return std::move(**env);
  return Read();
}

// Works on the text alone and looks up no links. "/a/./b//../c" becomes "/a/c". The parts are
// views into path, copied only when they are joined.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A relative path keeps the ".." it cannot resolve, and a further one must not cancel it:
      // "../a/../../b" becomes "../../b".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(el);  // ".." above the root is the root
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out.append(parts[k]);
  }
  // Empty when everything cancelled out, as in "a/..".
  return out.empty() ? "." : out;
}


Result<File> decodeFile(std::string_view bytes) {
  std::vector<json::Member> members;
  auto kind = json::ReadTop(bytes, members);
  if (!kind) return Fail(std::move(kind.error()));
  File f;
  // Leaves port 0 and an empty token, as an object without these members does.
  if (*kind == json::Kind::Null) return f;
  if (*kind != json::Kind::Object) return Fail("runtime file is not a JSON object");
  // Each member overwrites what an earlier one set: the last occurrence wins.
  // A null member leaves its field as it is.
  for (const auto& m : members) {
    json::Kind k = json::KindOf(m.value);
    if (json::FoldEqual(m.key, "port")) {
      if (k == json::Kind::Null) continue;
      auto n = k == json::Kind::Number ? json::ParseInt(m.value) : std::nullopt;
      if (!n) return Fail("runtime file: port must be an integer");
      f.Port = *n;
    } else if (json::FoldEqual(m.key, "token")) {
      if (k == json::Kind::Null) continue;
      if (k != json::Kind::String) return Fail("runtime file: token must be a string");
      f.Token = json::DecodeString(m.value);
    }
  }
  return f;
}

namespace {
// Read owns the descriptor it was given; this closes it on every return.
struct FdCloser {
  int fd;
  ~FdCloser() { sys::close(fd); }
};
}  // namespace

Result<std::string> readContents(const OpenFile& f, const std::string& path) {
  auto tooLarge = [&](const std::string& size) {
    return Fail("refusing to read runtime file: " + path + " is " + size + " bytes, expected at most " +
                std::to_string(kMaxFileBytes));
  };
  if (f.size > kMaxFileBytes) return tooLarge(std::to_string(f.size));
  std::string bytes;
  if (f.size > 0) bytes.reserve(static_cast<size_t>(f.size));
  // The size was taken at open; a file that grew since, or whose size was
  // misreported, still costs no more than one byte past the bound.
  constexpr size_t limit = static_cast<size_t>(kMaxFileBytes) + 1;
  char buf[8192];
  while (bytes.size() < limit) {
    auto n = sys::read(f.fd, buf, std::min(sizeof buf, limit - bytes.size()));
    if (n > 0) {
      bytes.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno == EAGAIN && WaitReady(f.fd, Ready::Read)) {
      continue;
    } else if (errno != EINTR) {
      return Fail(Error::Sys("read", path, errno));
    }
  }
  if (bytes.size() > static_cast<size_t>(kMaxFileBytes)) return tooLarge("more than " + std::to_string(kMaxFileBytes));
  return bytes;
}

Result<File> Read() {
  auto path = filePath();
  if (!path) return Fail(std::move(path.error()));
  auto opened = openRuntimeFile(*path);
  if (!opened) return Fail(std::move(opened.error()));
  FdCloser closer{opened->fd};
  auto bytes = readContents(*opened, *path);
  if (!bytes) return Fail(std::move(bytes.error()));

  auto f = decodeFile(*bytes);
  if (!f) return f;
  if (f->Port == 0 || f->Token.empty()) return Fail("runtime file missing fields");
  return f;
}

}  // namespace kalvorn::runtime
