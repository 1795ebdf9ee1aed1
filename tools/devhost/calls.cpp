/*
 * Lets one thread reach a call that another thread is running. Cancel, Answer, Notify and Stop
 * find their targets under the one mutex, write the state and then run each target's wake
 * function. The woken call collects the change through its own methods, which take the same mutex,
 * so a wake function must not call back into them. Await has to come before the request is sent,
 * or a quick response finds nobody waiting.
 */
#include "calls.h"

#include <algorithm>
#include <utility>

namespace kalvorn::devhost {

bool Subscription::Takes(const Notification& n) const {
  switch (n.kind) {
    case Notice::kToolsChanged: return tools;
    case Notice::kPromptsChanged: return prompts;
    case Notice::kResourcesChanged: return resources;
    case Notice::kResourceUpdated: return std::find(uris.begin(), uris.end(), n.uri) != uris.end();
  }
  return false;
}

std::unique_ptr<Calls::Call> Calls::Open(std::string id, std::function<void()> wake) {
  std::unique_ptr<Call> c(new Call(*this, std::move(id), std::move(wake)));
  std::lock_guard lock(mu_);
  // The call leaves the list in its destructor, so the pointer never dangles.
  // cppcheck-suppress danglingLifetime
  open_.push_back(c.get());
  return c;
}

bool Calls::Cancel(std::string_view id) {
  std::lock_guard lock(mu_);
  bool found = false;
  for (Call* c : open_) {
    // No early exit after a match: Open does not check ids for duplicates, so several calls may
    // share one.
    if (c->id_ != id) continue;
    c->cancelled_ = true;
    c->wake_();
    found = true;
  }
  return found;
}

bool Calls::Answer(std::string_view requestId, std::string response) {
  std::lock_guard lock(mu_);
  for (Call* c : open_) {
    // Empty means the call awaits nothing; without this test an empty requestId would match idle
    // calls.
    if (c->awaited_.empty() || c->awaited_ != requestId) continue;
    c->awaited_.clear();  // the first response counts
    c->answer_ = std::move(response);
    c->wake_();
    return true;
  }
  return false;
}

int Calls::Notify(const Notification& n) {
  std::lock_guard lock(mu_);
  int count = 0;
  for (Call* c : open_) {
    if (!c->listening_ || !c->subscription_.Takes(n)) continue;
    c->queued_.push_back(n);
    c->wake_();
    ++count;
  }
  return count;
}

std::string Calls::NextRequestId() {
  std::lock_guard lock(mu_);
  return "devhost-" + std::to_string(++requests_);
}

void Calls::Stop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  for (Call* c : open_) c->wake_();
}

Calls::Call::~Call() {
  std::lock_guard lock(owner_.mu_);
  // The lock holds destruction back while a lookup is still using this pointer.
  std::erase(owner_.open_, this);
}

bool Calls::Call::Cancelled() const {
  std::lock_guard lock(owner_.mu_);
  return cancelled_;
}

bool Calls::Call::Stopping() const {
  std::lock_guard lock(owner_.mu_);
  return owner_.stopping_;
}

void Calls::Call::Listen(Subscription s) {
  std::lock_guard lock(owner_.mu_);
  listening_ = true;
  subscription_ = std::move(s);
}

std::vector<Notification> Calls::Call::TakeNotifications() {
  std::lock_guard lock(owner_.mu_);
  // Leaves an empty queue, so each notification is handed over once.
  return std::exchange(queued_, {});
}

void Calls::Call::Await(std::string requestId) {
  std::lock_guard lock(owner_.mu_);
  awaited_ = std::move(requestId);
  // Drops an untaken answer to an earlier request, which TakeAnswer would otherwise return for
  // this one.
  answer_.reset();
}

std::optional<std::string> Calls::Call::TakeAnswer() {
  std::lock_guard lock(owner_.mu_);
  return std::exchange(answer_, std::nullopt);
}

}  // namespace kalvorn::devhost
