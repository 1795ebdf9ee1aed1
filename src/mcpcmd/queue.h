// The client's ordinary messages waiting for their turn, in the order they came.
#pragma once

#include <cstddef>
#include <deque>
#include <string_view>

#include "mcpcmd/message.h"

namespace kalvorn::mcpcmd {

// Lines waiting for the host, started in the order they came.
class Queue {
 public:
  void Push(Message m);
  bool Empty() const { return q_.empty(); }
  const Message& Front() const { return q_.front(); }
  Message Pop();
  // What the waiting messages take in memory: for tiny lines the message
  // itself, not its bytes, is most of it.
  size_t Bytes() const { return bytes_; }
  // Of that, what the requests (and lines of no known kind) take.
  size_t RequestBytes() const { return bytes_ - notifications_; }
  // Drops a waiting request with this id: true when there was one.
  bool DropRequest(std::string_view id);

 private:
  static size_t cost(const Message& m);
  std::deque<Message> q_;
  size_t bytes_ = 0, notifications_ = 0;
};

}  // namespace kalvorn::mcpcmd
