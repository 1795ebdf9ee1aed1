// What open calls share across connections: a cancel or a posted answer
// arrives on another connection than the call it is for, a notify reaches
// listen and standing streams on theirs, and a stopping host must reach them
// all. What a 2025 session asked for (subscriptions, a log level) is kept
// here too, since notify and the calls read it. No sockets here: each call
// brings its own wake-up.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalvorn::devhost {

enum class Notice { kToolsChanged, kResourcesChanged, kPromptsChanged, kResourceUpdated };

struct Notification {
  Notice kind;
  std::string uri;  // kResourceUpdated only
};

// What a listen stream asked for and the devhost honours.
struct Subscription {
  bool tools = false;
  bool prompts = false;
  bool resources = false;
  std::vector<std::string> uris;
  bool Takes(const Notification& n) const;
};

class Calls {
 public:
  class Call;

  // Registers a call by its id as compact JSON until the handle is gone.
  // `wake` is called from any thread, under a lock: it must not block.
  std::unique_ptr<Call> Open(std::string id, std::function<void()> wake);
  // The session's standing stream: it takes every list change and the
  // updates to what the session subscribed to. None when the session has
  // one open already. It wakes nobody until WakeWith.
  std::unique_ptr<Call> Stand(std::string session);
  // Marks every open call with that id; false when there was none.
  bool Cancel(std::string_view id);
  // Hands a client's response to the call of the same session waiting for
  // it; false when none is.
  bool Answer(std::string_view requestId, std::string response, std::string_view session = {});
  // Queues the notification on every listen and standing stream that takes
  // it.
  int Notify(const Notification& n);
  // A session's resources/subscribe and resources/unsubscribe.
  void Subscribe(std::string_view session, const std::string& uri, bool on);
  // A session's log level, as an index into the levels from debug up.
  void SetLevel(std::string_view session, int level);
  std::optional<int> Level(std::string_view session) const;
  // Ends the session's standing stream and forgets what it asked for.
  void EndSession(std::string_view session);
  void ForgetSessions();
  // "devhost-<n>", counting from 1.
  std::string NextRequestId();
  // Every open and later call sees Stopping().
  void Stop();

 private:
  struct Session {
    std::vector<std::string> uris;
    std::optional<int> level;
  };
  bool takes(const Call& c, const Notification& n) const;  // under mu_

  mutable std::mutex mu_;
  std::vector<Call*> open_;
  std::map<std::string, Session, std::less<>> sessions_;
  bool stopping_ = false;
  uint64_t requests_ = 0;
};

class Calls::Call {
 public:
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  bool Cancelled() const;
  bool Stopping() const;
  // Its session ended (a standing stream only).
  bool SessionEnded() const;
  // Replaces the wake-up, for a call opened before its connection was.
  void WakeWith(std::function<void()> wake);
  // From now on takes the notifications `s` names.
  void Listen(Subscription s);
  std::vector<Notification> TakeNotifications();
  // From now on waits for the response to the server request `requestId`
  // (compact JSON), posted on `session`.
  void Await(std::string requestId, std::string session = {});
  std::optional<std::string> TakeAnswer();

 private:
  friend class Calls;
  Call(Calls& owner, std::string id, std::function<void()> wake)
      : owner_(owner), id_(std::move(id)), wake_(std::move(wake)) {}

  // All below guarded by owner_.mu_.
  Calls& owner_;
  std::string id_;
  std::function<void()> wake_;
  bool cancelled_ = false;
  bool listening_ = false;
  bool standing_ = false;
  bool sessionEnded_ = false;
  std::string session_;  // of a standing stream, or of the awaited answer
  Subscription subscription_;
  std::vector<Notification> queued_;
  std::string awaited_;
  std::optional<std::string> answer_;
};

}  // namespace kalvorn::devhost
