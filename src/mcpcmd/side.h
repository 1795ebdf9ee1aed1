// The paths beside the queue: the client's answers to the host and cancels,
// posted at once on connections of their own, and open listen streams.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string_view>
#include <vector>

namespace kalvorn::mcpcmd {

struct Call;

class SidePaths {
 public:
  // Beyond these, posts wait for a free place, and a listen is refused:
  // a client cannot make the bridge hold sockets without bound.
  static constexpr size_t kMaxPosts = 16;
  static constexpr size_t kMaxListens = 64;

  SidePaths();
  ~SidePaths();

  // Takes a post: returned when it may start now, else kept waiting.
  Call* AddPost(std::shared_ptr<Call> c);
  // Takes a listen stream; false (and the call back) when too many are open.
  bool AddListen(std::shared_ptr<Call>& c);
  // Drops every finished call; returns the waiting posts that may start now,
  // and adds to `resumed` the finished ones another call waits on.
  std::vector<Call*> Reap(std::vector<std::shared_ptr<Call>>& resumed);
  Call* FindListen(std::string_view id) const;
  bool PostsPending() const { return !posts_.empty() || !waiting_.empty(); }
  // Appends the calls under way, posts then listens.
  void Active(std::vector<Call*>& out) const;
  // Closes every listen stream, writing nothing more for them.
  void CloseListens();

 private:
  std::vector<std::shared_ptr<Call>> posts_;
  std::deque<std::shared_ptr<Call>> waiting_;
  std::vector<std::shared_ptr<Call>> listens_;
};

}  // namespace kalvorn::mcpcmd
