#include "mcpcmd/sse.h"

#include "mcpcmd/headers.h"
#include "transport/transport.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace kalvorn::mcpcmd {
namespace {

constexpr std::string_view kDataPrefix = "data:";
// Above this a finished message's memory goes back, not kept for the next.
constexpr size_t kKeepCapacity = size_t{1} << 20;
// Of a line that is not data (a comment, a field the bridge does not use)
// no more is kept than the longest field it reads, an id, could need.
constexpr size_t kFieldKeep = 1100;

// Whether a line that starts with `held`, then `more`, may be a data line.
bool mayBeData(std::string_view held, std::string_view more) {
  size_t k = 0;
  for (; k < kDataPrefix.size() && k < held.size(); ++k)
    if (held[k] != kDataPrefix[k]) return false;
  for (size_t j = 0; k < kDataPrefix.size() && j < more.size(); ++k, ++j)
    if (more[j] != kDataPrefix[k]) return false;
  return true;
}

}  // namespace

Bytes::~Bytes() { std::free(data_); }

Bytes::Bytes(Bytes&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}

Bytes& Bytes::operator=(Bytes&& o) noexcept {
  if (this != &o) {
    std::free(data_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    cap_ = std::exchange(o.cap_, 0);
  }
  return *this;
}

void Bytes::release() {
  std::free(data_);
  data_ = nullptr;
  size_ = cap_ = 0;
}

void Bytes::reserveFor(size_t more) {
  size_t want = std::max({cap_ * 2, size_ + more, size_t{256}});
  void* p = std::realloc(data_, want);
  if (p == nullptr) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
  cap_ = want;
}

void Bytes::append(std::string_view s) {
  if (s.empty()) return;
  if (data_ == nullptr || cap_ - size_ < s.size()) reserveFor(s.size());
  std::memcpy(data_ + size_, s.data(), s.size());
  size_ += s.size();
}

// The fields a resumed stream needs; any other line is ignored.
void EventSplitter::field(std::string_view l) {
  auto value = [&](size_t n) {
    std::string_view v = l.substr(n);
    if (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    return v;
  };
  if (l.starts_with("id:")) {
    std::string_view v = value(3);
    // Ignored, as a NUL makes it, when it could not go back as it came.
    if (v.size() > 1024 || !IsPlainValue(v)) return;
    pendingId_ = std::string(v);
    idSet_ = true;
  } else if (l.starts_with("retry:")) {
    std::string_view v = value(6);
    if (v.empty() || v.size() > 9) return;
    long ms = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return;
      ms = ms * 10 + (c - '0');
    }
    retryMs_ = ms;
  }
}

Error EventSplitter::tooLong() const {
  return Error("event stream message exceeds " + std::to_string(max_) + " byte limit");
}

// The viewed line goes into data_ before the bytes it points into do.
void EventSplitter::keep() {
  if (!viewed_) return;
  data_.clear();
  data_.append(view_);
  dataOff_ = 0;
  viewed_ = false;
}

Result<void> EventSplitter::dispatch(Handler& h) {
  // An id field takes effect when its event ends, data or not.
  if (idSet_) {
    lastId_ = std::move(pendingId_);
    pendingId_.clear();
    idSet_ = false;
  }
  if (count_ == 0) return {};
  count_ = 0;
  ++dataEvents_;
  std::string_view data = viewed_ ? view_ : data_.view().substr(dataOff_);
  viewed_ = false;
  auto r = h.OnEvent(data);
  if (data_.size() > kKeepCapacity) data_.release();
  data_.clear();
  dataOff_ = 0;
  return r;
}

// `owned`: l is the whole of line_, which may be taken over as the data.
Result<void> EventSplitter::line(std::string_view l, bool owned, Handler& h) {
  while (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  if (l.empty()) return dispatch(h);
  if (!l.starts_with(kDataPrefix)) {
    field(l);
    return {};
  }
  size_t skip = kDataPrefix.size();
  if (l.size() > skip && l[skip] == ' ') ++skip;
  std::string_view d = l.substr(skip);
  if (count_++ == 0) {
    if (d.size() > max_) return Fail(tooLong());
    if (owned) {
      // A long single line is the usual large message: keep its bytes where
      // they are instead of copying them.
      size_t len = skip + d.size();
      std::swap(line_, data_);
      data_.truncate(len);
      dataOff_ = skip;
      return {};
    }
    view_ = d;
    viewed_ = true;
    return {};
  }
  keep();
  if (data_.size() - dataOff_ + 1 + d.size() > max_) return Fail(tooLong());
  data_.push_back('\n');
  data_.append(d);
  return {};
}

Result<void> EventSplitter::Feed(std::string_view bytes, Handler& h) {
  auto r = feed(bytes, h);
  keep();
  return r;
}

Result<void> EventSplitter::feed(std::string_view bytes, Handler& h) {
  while (!bytes.empty()) {
    const void* nl = std::memchr(bytes.data(), '\n', bytes.size());
    if (nl == nullptr) {
      if (skipping_) return {};
      if (line_.size() + bytes.size() > kFieldKeep && !mayBeData(line_.view(), bytes)) {
        skipping_ = true;
        line_.clear();
        return {};
      }
      if (line_.size() + bytes.size() > max_ + kDataPrefix.size() + 1) return Fail(tooLong());
      line_.append(bytes);
      return {};
    }
    size_t n = static_cast<size_t>(static_cast<const char*>(nl) - bytes.data());
    if (skipping_) {
      skipping_ = false;
      bytes.remove_prefix(n + 1);
      continue;
    }
    Result<void> r;
    if (line_.empty()) {
      r = line(bytes.substr(0, n), false, h);
    } else {
      if (line_.size() + n > max_ + kDataPrefix.size() + 1) return Fail(tooLong());
      line_.append(bytes.substr(0, n));
      r = line(line_.view(), true, h);
      if (line_.size() > kKeepCapacity) line_.release();
      line_.clear();
    }
    if (!r) return r;
    bytes.remove_prefix(n + 1);
  }
  return {};
}

void EventSplitter::Reset() {
  line_.clear();
  data_.clear();
  dataOff_ = count_ = 0;
  viewed_ = false;
  skipping_ = false;
  dataEvents_ = 0;
  pendingId_.clear();
  idSet_ = false;
}

Result<void> EventSplitter::Finish(Handler& h) {
  skipping_ = false;
  if (!line_.empty()) {
    auto r = line(line_.view(), true, h);
    line_.clear();
    if (!r) return r;
  }
  return dispatch(h);
}

std::vector<std::string> extractSSEData(std::string_view body, std::string_view contentType) {
  std::vector<std::string> out;
  if (!transport::IsEventStream(contentType)) return out;
  struct Collect final : EventSplitter::Handler {
    std::vector<std::string>* out;
    Result<void> OnEvent(std::string_view data) override {
      out->emplace_back(data);
      return {};
    }
  } collect;
  collect.out = &out;
  EventSplitter s(body.size() + 1);
  (void)s.Feed(body, collect);
  (void)s.Finish(collect);
  return out;
}

}  // namespace kalvorn::mcpcmd
