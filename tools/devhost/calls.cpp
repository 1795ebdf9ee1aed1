/*
 * Keeps a registry of open calls behind one mutex, so that one thread can change the state of a
 * call another thread is serving. Cancel, Answer, Notify, EndSession, ForgetSessions and Stop
 * change flags, queues or answers and then run the call's wake-up. The woken side collects the
 * result through the Call's own methods, which take the same mutex. That mutex is not recursive,
 * so a wake-up must not call back into these methods, and the Calls object must outlive its
 * handles.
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
    // URIs match by exact string, so an empty list takes no updates.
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

std::unique_ptr<Calls::Call> Calls::Stand(std::string session) {
  std::lock_guard lock(mu_);
  // One stream per session, so each message goes out once.
  for (const Call* c : open_)
    if (c->standing_ && c->session_ == session) return nullptr;
  std::unique_ptr<Call> c(new Call(*this, "", [] {}));
  c->standing_ = true;
  c->session_ = std::move(session);
  // cppcheck-suppress danglingLifetime
  open_.push_back(c.get());
  return c;
}

bool Calls::Cancel(std::string_view id) {
  std::lock_guard lock(mu_);
  bool found = false;
  for (Call* c : open_) {
    // Open does not reject a repeated id, so the loop goes on past the first match.
    if (c->id_ != id) continue;
    c->cancelled_ = true;
    c->wake_();
    found = true;
  }
  return found;
}

bool Calls::Answer(std::string_view requestId, std::string response, std::string_view session) {
  std::lock_guard lock(mu_);
  for (Call* c : open_) {
    // Another session's answer is to a question nobody asked it.
    if (c->awaited_.empty() || c->awaited_ != requestId || c->session_ != session) continue;
    // Clearing the awaited id makes a second response with the same id find no waiter and return
    // false.
    c->awaited_.clear();  // the first response counts
    c->answer_ = std::move(response);
    c->wake_();
    return true;
  }
  return false;
}

bool Calls::takes(const Call& c, const Notification& n) const {
  // A listening call is judged by its own subscription alone; session subscriptions count only for
  // standing streams.
  if (c.listening_) return c.subscription_.Takes(n);
  if (!c.standing_ || c.sessionEnded_) return false;
  if (n.kind != Notice::kResourceUpdated) return true;
  // Looked up at each notification, so a later Subscribe affects a stream that is already open.
  auto s = sessions_.find(c.session_);
  return s != sessions_.end() && std::find(s->second.uris.begin(), s->second.uris.end(), n.uri) != s->second.uris.end();
}

int Calls::Notify(const Notification& n) {
  std::lock_guard lock(mu_);
  int count = 0;
  for (Call* c : open_) {
    if (!takes(*c, n)) continue;
    c->queued_.push_back(n);
    c->wake_();
    ++count;
  }
  return count;
}

void Calls::Subscribe(std::string_view session, const std::string& uri, bool on) {
  std::lock_guard lock(mu_);
  auto& uris = sessions_[std::string(session)].uris;
  // Erasing first keeps a URI in the list at most once: subscribing twice leaves one entry, and
  // one unsubscribe removes it.
  std::erase(uris, uri);
  if (on) uris.push_back(uri);
}

void Calls::SetLevel(std::string_view session, int level) {
  std::lock_guard lock(mu_);
  sessions_[std::string(session)].level = level;
}

std::optional<int> Calls::Level(std::string_view session) const {
  std::lock_guard lock(mu_);
  auto s = sessions_.find(session);
  // A session that has only subscribed has an entry but no level, so it also gives nullopt.
  return s == sessions_.end() ? std::nullopt : s->second.level;
}

void Calls::EndSession(std::string_view session) {
  std::lock_guard lock(mu_);
  if (auto s = sessions_.find(session); s != sessions_.end()) sessions_.erase(s);
  for (Call* c : open_) {
    if (!c->standing_ || c->session_ != session) continue;
    // The stream stays in the list until its handle is destroyed, and notifications already queued
    // can still be taken.
    c->sessionEnded_ = true;
    c->wake_();
  }
}

void Calls::ForgetSessions() {
  std::lock_guard lock(mu_);
  sessions_.clear();
  for (Call* c : open_) {
    if (!c->standing_) continue;
    c->sessionEnded_ = true;
    c->wake_();
  }
}

std::string Calls::NextRequestId() {
  std::lock_guard lock(mu_);
  return "devhost-" + std::to_string(++requests_);
}

void Calls::Stop() {
  std::lock_guard lock(mu_);
  // Set before the wake-ups and under the same lock, so a woken call that asks Stopping() sees
  // true.
  stopping_ = true;
  for (Call* c : open_) c->wake_();
}

Calls::Call::~Call() {
  std::lock_guard lock(owner_.mu_);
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

bool Calls::Call::SessionEnded() const {
  std::lock_guard lock(owner_.mu_);
  return sessionEnded_;
}

void Calls::Call::WakeWith(std::function<void()> wake) {
  std::lock_guard lock(owner_.mu_);
  // The new wake-up is not run here; anything that arrived earlier waits in the flags and the
  // queue, so the caller has to look there itself.
  wake_ = std::move(wake);
}

void Calls::Call::Listen(Subscription s) {
  std::lock_guard lock(owner_.mu_);
  listening_ = true;
  subscription_ = std::move(s);
}

std::vector<Notification> Calls::Call::TakeNotifications() {
  std::lock_guard lock(owner_.mu_);
  // Swaps in an empty queue, so each notification is handed out once, in the order queued.
  return std::exchange(queued_, {});
}

void Calls::Call::Await(std::string requestId, std::string session) {
  std::lock_guard lock(owner_.mu_);
  awaited_ = std::move(requestId);
  session_ = std::move(session);
  // Drops an untaken answer to an earlier request. Await has to come before the request goes out,
  // or a quick response finds no waiter.
  answer_.reset();
}

std::optional<std::string> Calls::Call::TakeAnswer() {
  std::lock_guard lock(owner_.mu_);
  return std::exchange(answer_, std::nullopt);
}

}  // namespace kalvorn::devhost
