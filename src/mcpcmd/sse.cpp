#include "mcpcmd/sse.h"

#include <cstring>
#include <utility>

namespace kalvorn::mcpcmd {
namespace {

constexpr std::string_view kEventStream = "text/event-stream";
constexpr std::string_view kDataPrefix = "data:";

// Only the first 17 bytes decide, and no non-ASCII letter lower-cases to one
// of the prefix's letters, so an ASCII fold of those bytes is enough.
bool isEventStream(std::string_view contentType) {
  if (contentType.size() < kEventStream.size()) return false;
  for (size_t i = 0; i < kEventStream.size(); ++i) {
    char c = contentType[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kEventStream[i]) return false;
  }
  return true;
}

// Data of the event being collected. Most events have one data line, which is
// kept as a view into the body so its message is built with one allocation;
// a second line switches to an owned buffer.
class Pending {
 public:
  void add(std::string_view data) {
    if (count_ == 0) {
      first_ = data;
    } else {
      if (count_ == 1) joined_.assign(first_);
      joined_ += '\n';
      joined_ += data;
    }
    ++count_;
  }

  void dispatch(std::vector<std::string>& out) {
    if (count_ == 0) return;
    if (count_ == 1) {
      out.emplace_back(first_);
    } else {
      out.push_back(std::move(joined_));
      joined_ = std::string();
    }
    count_ = 0;
  }

 private:
  size_t count_ = 0;
  std::string_view first_;
  std::string joined_;
};

}  // namespace

std::vector<std::string> extractSSEData(std::string_view body, std::string_view contentType) {
  std::vector<std::string> out;
  if (!isEventStream(contentType)) return out;

  Pending pending;
  const char* p = body.data();
  const char* const end = p + body.size();
  while (p < end) {
    const auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* lineEnd = nl != nullptr ? nl : end;
    const char* next = nl != nullptr ? nl + 1 : end;

    while (lineEnd > p && lineEnd[-1] == '\r') --lineEnd;
    std::string_view line(p, static_cast<size_t>(lineEnd - p));
    p = next;

    if (line.empty()) {
      pending.dispatch(out);
    } else if (line.starts_with(kDataPrefix)) {
      line.remove_prefix(kDataPrefix.size());
      if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      pending.add(line);
    }
  }
  pending.dispatch(out);
  return out;
}

}  // namespace kalvorn::mcpcmd
