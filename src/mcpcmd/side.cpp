#include "mcpcmd/side.h"

#include <algorithm>

#include "mcpcmd/mcp.h"

namespace kalvorn::mcpcmd {

SidePaths::SidePaths() = default;
SidePaths::~SidePaths() = default;

Call* SidePaths::AddPost(std::shared_ptr<Call> c) {
  if (posts_.size() >= kMaxPosts) {
    waiting_.push_back(std::move(c));
    return nullptr;
  }
  posts_.push_back(std::move(c));
  return posts_.back().get();
}

bool SidePaths::AddListen(std::shared_ptr<Call>& c) {
  if (listens_.size() >= kMaxListens) return false;
  listens_.push_back(std::move(c));
  return true;
}

std::vector<Call*> SidePaths::Reap(std::vector<std::shared_ptr<Call>>& resumed) {
  auto finished = [](const std::shared_ptr<Call>& c) { return c->done; };
  for (const auto& c : posts_)
    if (c->done && !c->resume.expired()) resumed.push_back(c);
  std::erase_if(posts_, finished);
  std::erase_if(listens_, finished);
  std::vector<Call*> start;
  while (!waiting_.empty() && posts_.size() < kMaxPosts) {
    posts_.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
    start.push_back(posts_.back().get());
  }
  return start;
}

Call* SidePaths::FindListen(std::string_view id) const {
  for (const auto& c : listens_)
    if (!c->done && SameID(c->msg.id, id)) return c.get();
  return nullptr;
}

void SidePaths::Active(std::vector<Call*>& out) const {
  for (const auto& c : posts_)
    if (!c->done) out.push_back(c.get());
  for (const auto& c : listens_)
    if (!c->done) out.push_back(c.get());
}

void SidePaths::CloseListens() {
  for (auto& c : listens_) Proxy::abandon(*c);
  listens_.clear();
}

}  // namespace kalvorn::mcpcmd
