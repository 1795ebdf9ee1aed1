// A 2025 client in front of a host that speaks 2026-07-28: the bridge serves
// the client as a server of the client's own revision and speaks 2026-07-28
// to the host.
//
//   initialize            answered by the bridge from the host's discovery
//   ping, logging/setLevel, resources/subscribe and unsubscribe
//                         answered {} by the bridge; the level goes with
//                         every later request, the URIs into its listen
//   other requests        sent with the request metadata in params._meta
//   notifications         not sent: the newer revision has none from a
//                         client (a cancel closes the call's stream)
//   a request for input   each question goes to the client as a request of
//                         the bridge's own; once every answer is in, the
//                         request goes again under a new id with them; its
//                         final reply is written under the client's id
//   change notifications  from one listen of the bridge's own, for what the
//                         host advertises and the URIs subscribed to
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/json.h"
#include "mcpcmd/era/era.h"

namespace kalvorn::mcpcmd {

class ModernEra final : public Era {
 public:
  static constexpr std::string_view kVersion = "2026-07-28";
  // The host may ask for input this many times in one request.
  static constexpr int kMaxRounds = 16;

  explicit ModernEra(EraCore& core) : core_(core) {}

  // The client's initialize: who it is, what it can do.
  void Opened(const Message& init);
  // The request metadata every request carries, as members ("k":v,...).
  const std::string& Meta() const { return meta_; }
  // A reply to server/discover: true when it is the host's DiscoverResult
  // naming this revision, which is then kept for initialize.
  bool Discovered(const Envelope& reply);
  // The verdict became this era (`ready`: the client said it is ready), or
  // another: its listen is opened, or closed.
  void Enter(bool ready);
  void Leave();

  bool Read(const Message& m) override;
  bool MaySend(Call& c) override;
  void Address(Call& c, Attempt& a) override;
  void Head(Call&) override {}
  bool Refused(Call&) override { return false; }
  void Answered(const Call&) override {}
  void Learn(const Call&, const Envelope&) override {}
  Shown Show(Call& c, const Envelope& e, bool reply) override;
  bool Watches(const Call& c, std::string_view data) const override;
  void Held(Call& c) override;
  void Abandoning(Call& c) override;
  // Its own call is its listen, which is relayed (Show filters it).
  void OwnReply(Call&, const Envelope&) override {}
  void OwnReplied(Call& c) override;
  void OwnAnswered(Call& c) override;
  void OwnBroken(Call& c, const Error& err) override;
  void End(Exchanger&, Clock::duration) override {}

 private:
  // A request the host asked input for: the round under way.
  struct Round {
    std::weak_ptr<Call> call;
    std::string asked;                      // the held result: inputRequests, requestState
    std::optional<std::string> state;       // requestState, as it came
    std::vector<std::string> questions;     // ids of the questions not answered yet
    std::vector<std::pair<std::string, std::string>> answers;  // raw key, raw result
    int rounds = 0;
  };
  struct Question {
    Call* call;
    std::string key;     // its raw key in inputRequests
    std::string method;  // for the client's error
  };

  void answer(const Call& c, std::string_view result);
  void answerInitialize(Call& c);
  void setLevel(Call& c);
  void subscribe(Call& c, bool on);
  // The round of a call held for input, a fresh one for a call new to it.
  Round& roundOf(Call& c);
  void rebuildMeta();
  // Opens, replaces or closes the listen to match what is wanted now.
  void refreshListen();
  std::string listenFilter() const;
  void answered(Round& r, Call& c, const Envelope& e, const Question& q);
  void retry(Round& r, Call& c);
  // Ends a call the client's answer failed, with its error.
  void fail(Round& r, Call& c, std::string_view message);
  void cancelQuestions(Round& r);

  EraCore& core_;
  std::string clientInfo_, capabilities_;  // raw, from initialize
  std::string level_;                      // raw, from logging/setLevel
  std::string meta_;
  // From the host's DiscoverResult.
  std::string hostCapabilities_ = "{}", serverInfo_, instructions_;
  bool toolsChange_ = false, promptsChange_ = false, resourcesChange_ = false;
  std::vector<std::string> uris_;  // subscribed, decoded
  bool ready_ = false;             // the client said notifications/initialized
  std::weak_ptr<Call> listen_;
  std::string listening_;  // the filter the open listen asked for
  std::unordered_map<const Call*, Round> rounds_;
  std::vector<std::pair<std::string, Question>> questions_;  // raw id -> question
  uint64_t minted_ = 0;
  std::vector<json::Member> members_;
};

}  // namespace kalvorn::mcpcmd
