// Event streams: the data of each event, whole bodies or bytes as they come.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kalvorn::mcpcmd {

// The data of each event of an event-stream body, in stream order; empty when
// the content type is not text/event-stream or no event carries data.
std::vector<std::string> extractSSEData(std::string_view body, std::string_view contentType);

// Bytes that grow in place where the allocator can (a realloc), so a large
// message is not copied, and briefly held twice, each time it doubles.
class Bytes {
 public:
  Bytes() = default;
  ~Bytes();
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  Bytes(Bytes&& o) noexcept;
  Bytes& operator=(Bytes&& o) noexcept;

  void append(std::string_view s);
  void push_back(char c) { append(std::string_view(&c, 1)); }
  void clear() { size_ = 0; }
  // Frees the memory too, after a message far above the usual size.
  void release();
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_, size_}; }
  char* data() { return data_; }
  void truncate(size_t n) { size_ = n; }

 private:
  void reserveFor(size_t more);
  char* data_ = nullptr;
  size_t size_ = 0, cap_ = 0;
};

// Splits an event stream as its bytes arrive and hands over each event's
// data as soon as the blank line that ends the event is in. It keeps the
// same rules as extractSSEData, so the two agree on any split of a body.
class EventSplitter {
 public:
  class Handler {
   public:
    virtual ~Handler() = default;
    virtual Result<void> OnEvent(std::string_view data) = 0;
  };

  // maxMessage bounds each event's data and each line.
  explicit EventSplitter(size_t maxMessage) : max_(maxMessage) {}
  Result<void> Feed(std::string_view bytes, Handler& h);
  // The end of the stream: a last line without its line feed, then the
  // event still being collected.
  Result<void> Finish(Handler& h);
  // Forgets everything held, for a new stream; the last event id and the
  // retry delay stay, for resuming it.
  void Reset();
  // The id of the last event dispatched with one (empty: none yet), and the
  // reconnection delay the stream asked for in ms (-1: none).
  const std::string& LastEventID() const { return lastId_; }
  long RetryMillis() const { return retryMs_; }
  // Events of this stream that had a data field, an empty one included (a
  // host priming the stream to be taken up again sends one).
  size_t DataEvents() const { return dataEvents_; }

 private:
  Result<void> feed(std::string_view bytes, Handler& h);
  Result<void> line(std::string_view l, bool owned, Handler& h);
  Result<void> dispatch(Handler& h);
  void keep();
  void field(std::string_view line);
  Error tooLong() const;

  size_t max_;
  Bytes line_;  // an unfinished line
  Bytes data_;  // data of the event being collected
  size_t dataOff_ = 0;  // where the data starts in data_ (a taken-over line)
  size_t count_ = 0;    // data lines in the event so far
  // A single data line still in the caller's bytes: most events end within
  // the Feed that brought them and need no copy at all.
  std::string_view view_;
  bool viewed_ = false;
  bool skipping_ = false;  // the rest of a long line that is not data
  std::string pendingId_;  // set by an id field, given to the next dispatch
  bool idSet_ = false;
  std::string lastId_;
  long retryMs_ = -1;
  size_t dataEvents_ = 0;
};

}  // namespace kalvorn::mcpcmd
