// What open calls share across connections: a cancel or a posted answer
// arrives on another connection than the call it is for, a notify reaches
// listen streams on theirs, and a stopping host must reach them all. No
// sockets here: each call brings its own wake-up.
#pragma once

#include <cstdint>
#include <functional>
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
  // Marks every open call with that id; false when there was none.
  bool Cancel(std::string_view id);
  // Hands a client's response to the call waiting for it; false when none is.
  bool Answer(std::string_view requestId, std::string response);
  // Queues the notification on every listen stream that takes it.
  int Notify(const Notification& n);
  // "devhost-<n>", counting from 1.
  std::string NextRequestId();
  // Every open and later call sees Stopping().
  void Stop();

 private:
  mutable std::mutex mu_;
  std::vector<Call*> open_;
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
  // From now on takes the notifications `s` names.
  void Listen(Subscription s);
  std::vector<Notification> TakeNotifications();
  // From now on waits for the response to the server request `requestId`
  // (compact JSON).
  void Await(std::string requestId);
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
  Subscription subscription_;
  std::vector<Notification> queued_;
  std::string awaited_;
  std::optional<std::string> answer_;
};

}  // namespace kalvorn::devhost
