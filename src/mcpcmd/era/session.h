// The era of the 2025 revisions: the host keeps a session, named by the
// answer to the client's initialize, carried on every request, set up again
// when the host loses it, with a stream of its own for what the host sends
// outside any request.
//
// Session, its state:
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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "mcpcmd/era/era.h"
#include "mcpcmd/message.h"

namespace kalvorn::mcpcmd {

class Session {
 public:
  enum class State { None, Active, SettingUp };

  State state() const { return state_; }
  bool settingUp() const { return state_ == State::SettingUp; }
  const std::string& id() const { return id_; }
  const std::string& version() const { return version_; }

  // Keeps the client's initialize and initialized lines.
  void Remember(const Message& m);
  // The bridge's own, for a client that sends none.
  void Seed(std::string init, std::string initialized) {
    initLine_ = std::move(init);
    initializedLine_ = std::move(initialized);
  }
  // The result of the last initialize the host answered (raw), empty before.
  const std::string& result() const { return result_; }
  // Moves on with each result kept, for what is read from it to be read once.
  unsigned results() const { return results_; }
  void Initialized(std::string_view result) {
    result_ = std::string(result);
    ++results_;
  }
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
  // The set-up is over (`ok`: the host took it): Active when it brought an
  // id. Gives the calls that waited, in the order they came.
  std::vector<std::shared_ptr<Call>> EndSetUp(bool ok);
  // Whether the last set-up was refused or broke off.
  bool failed() const { return failed_; }
  // Parks a call until the set-up ends.
  void Await(const std::shared_ptr<Call>& c) { waiting_.push_back(c); }

  // The session's own stream.
  std::weak_ptr<Call> stream;

 private:
  State state_ = State::None;
  std::string id_;
  std::string version_;
  std::string result_;
  unsigned results_ = 0;
  bool failed_ = false;
  std::string initLine_, initializedLine_;
  std::vector<std::weak_ptr<Call>> waiting_;
};

// The era's behaviour behind the seam; its own calls are the set-up's steps
// (SessionSetup) and the session's stream (SessionStream).
class SessionEra final : public Era {
 public:
  explicit SessionEra(EraCore& core) : core_(core) {}

  const Session& session() const { return session_; }
  void Seed(std::string init, std::string initialized) { session_.Seed(std::move(init), std::move(initialized)); }

  // It asks the client nothing: it keeps no line.
  bool Read(const Message& m) override {
    session_.Remember(m);
    return false;
  }
  bool MaySend(Call& c) override;
  void Address(Call& c, Attempt& a) override;
  void Head(Call& c) override;
  bool Refused(Call& c) override;
  void Answered(const Call& c) override;
  void Learn(const Call& c, const Envelope& reply) override;
  void OwnReply(Call& c, const Envelope& reply) override;
  void OwnReplied(Call& c) override;
  void OwnAnswered(Call& c) override;
  void OwnBroken(Call& c, const Error& err) override;
  // Nothing it sends is translated or held.
  Shown Show(Call&, const Envelope&, bool) override { return {}; }
  bool Watches(const Call&, std::string_view) const override { return false; }
  void Held(Call&) override {}
  void Abandoning(Call&) override {}
  void End(Exchanger& ex, Clock::duration limit) override;

  // Sets the session up again for a call that went without one (the host
  // turned out to keep sessions after all), parking it until then; false
  // when the client's initialize is not known.
  bool SetUpFor(Call& c);

 private:
  // What the era's own calls do at their events: one row per kind, in kOwn.
  struct Own {
    bool passesSetUp;  // goes out while the session is set up again
    void (SessionEra::*replied)(Call&);
    void (SessionEra::*answered)(Call&);
    void (SessionEra::*broken)(Call&, const Error&);
  };
  static const Own kOwn[];
  // Its row, when the kind is the era's.
  static const Own* ownOf(Kind k);

  void park(Call& c);
  void beginSetUp();
  void stepReplied(Call& step) { stepEnded(step, true); }
  void stepAnswered(Call& step);
  // A stream broken after its reply came took nothing from the step.
  void stepBroken(Call& step, const Error& err);
  void stepEnded(Call& step, bool ok);
  void openStream();
  // The stream carries no reply of its own: it never gets one.
  void streamReplied(Call& c) { c.MoveTo(Phase::Finished); }
  void streamAnswered(Call& c);
  void streamBroken(Call& c, const Error& err);

  EraCore& core_;
  Session session_;
  std::vector<json::Member> members_;  // scratch for reading answers
  bool badSessionSaid_ = false;        // an unusable session id was logged
};

}  // namespace kalvorn::mcpcmd
