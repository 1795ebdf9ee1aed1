// The host's session, when it keeps one: its id, the protocol version the
// host agreed, the client's own set-up lines, the tool header annotations,
// and the calls that wait while it is set up again.
//
//   None        no session id: requests go without one
//   Active      an id, sent on every request
//   SettingUp   the host lost it: the client's initialize and initialized
//               go again, unseen, one step at a time; calls that meet the
//               loss meanwhile, or start meanwhile, wait for the end
//
//   None | Active -> SettingUp -> Active (an id came) | None
//
// One set-up at a time; its steps never start another, and it goes on when
// the call that started it is cancelled.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "mcpcmd/tool_headers.h"
#include "mcpcmd/message.h"

namespace kalvorn::mcpcmd {

struct Call;

class Session {
 public:
  enum class State { None, Active, SettingUp };

  State state() const { return state_; }
  bool settingUp() const { return state_ == State::SettingUp; }
  const std::string& id() const { return id_; }
  const std::string& version() const { return version_; }
  ToolHeaders& tools() { return tools_; }
  const ToolHeaders& tools() const { return tools_; }

  // Keeps the client's initialize and initialized lines.
  void Remember(const Message& m);
  // Whether a lost session can be set up again: the client's initialize is known.
  bool CanSetUp() const { return !initLine_.empty(); }
  // The 2xx answer to an initialize named this id.
  void Adopt(std::string_view id);
  // The version an initialize result named.
  void Agreed(std::string version) { version_ = std::move(version); }

  // Starts setting the session up again: forgets the id and gives the first
  // step's message, the client's own initialize.
  Message BeginSetUp(std::vector<json::Member>& scratch);
  // The step after a successful initialize: the client's initialized, when
  // it sent one.
  std::optional<Message> NextStep(std::vector<json::Member>& scratch) const;
  // The set-up is over: Active when it brought an id. Gives the calls that
  // waited, in the order they came.
  std::vector<std::shared_ptr<Call>> EndSetUp();
  // Parks a call until the set-up ends.
  void Await(const std::shared_ptr<Call>& c) { waiting_.push_back(c); }

  // The set-up's step under way, and the session's own stream.
  std::weak_ptr<Call> step, stream;

 private:
  State state_ = State::None;
  std::string id_;
  std::string version_;
  ToolHeaders tools_;
  std::string initLine_, initializedLine_;
  std::vector<std::weak_ptr<Call>> waiting_;
};

}  // namespace kalvorn::mcpcmd
