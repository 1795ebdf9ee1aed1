// A 2026-07-28 client in front of a host that speaks only a 2025 revision:
// the bridge serves the client as a server of the client's revision and
// keeps a 2025 session with the host itself (through the session era).
//
//   server/discover       answered by the bridge from the session's
//                         InitializeResult
//   subscriptions/listen  served by the bridge: acknowledged, then fed the
//                         host's change notifications, stamped with its id
//   other requests        sent on the session with the agreed version, the
//                         request metadata taken out; their results gain
//                         what the revision requires (resultType, ttlMs and
//                         cacheScope, the server's identity)
//   the host's requests   on a call's stream: the call is answered with a
//                         request for input under a requestState the bridge
//                         mints; the client's retry is not sent: its answers
//                         go to the host, and the rest of the held stream is
//                         relayed under the retry's id. Outside any call:
//                         refused, since such a client cannot be asked
//   logLevel              sets the session's level (logging/setLevel, only
//                         when it must change); log messages reach only a
//                         call that asked, at its level or above
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "mcpcmd/era/era.h"
#include "mcpcmd/era/session.h"

namespace kalvorn::mcpcmd {

class OlderEra final : public Era {
 public:
  static constexpr std::string_view kVersion = "2026-07-28";
  // What the bridge offers the host: the newest revision with sessions.
  static constexpr std::string_view kOffered = "2025-11-25";
  // A call whose host asked for input waits this long, at most, for the
  // client's retry; then it is cancelled at the host.
  static constexpr std::chrono::seconds kRetryWithin{300};

  OlderEra(EraCore& core, SessionEra& session) : core_(core), session_(session) {}

  // Whether a refusal of a request the client wrote in 2026-07-28, sent as
  // it came, is how a host of the older revisions turns it down.
  bool TurnedDown(Call& c, std::vector<json::Member>& scratch);
  // The verdict became this era, on `first`'s refusal: the session is set
  // up with what its metadata says of the client, and `first` waits for it.
  void Enter(Call& first);
  // A call sent as the client wrote it before the verdict, refused: it goes
  // again translated, once the session is up.
  void Adopt(Call& c);
  // Whether a refusal of a translated request says the host speaks
  // 2026-07-28 after all (it was replaced).
  bool Contradicts(Call& c, std::vector<json::Member>& scratch);
  // The verdict became another: served listens and held calls end.
  void Leave();

  bool Read(const Message& m) override;
  bool MaySend(Call& c) override;
  void Address(Call& c, Attempt& a) override;
  void Head(Call& c) override { session_.Head(c); }
  bool Refused(Call& c) override;
  void Answered(const Call& c) override;
  void Learn(const Call& c, const Envelope& reply) override { session_.Learn(c, reply); }
  Shown Show(Call& c, const Envelope& e, bool reply) override;
  bool Watches(const Call& c, std::string_view data) const override;
  void Held(Call&) override {}
  void Abandoning(Call& c) override;
  // Its own calls are its errands (logging/setLevel, resources/subscribe):
  // their answers are read only to go on.
  void OwnReply(Call& c, const Envelope& reply) override;
  void OwnReplied(Call& c) override;
  void OwnAnswered(Call& c) override;
  void OwnBroken(Call& c, const Error& err) override;
  void End(Exchanger& ex, Clock::duration limit) override { session_.End(ex, limit); }

 private:
  // A call whose host asked the client for input.
  struct Asked {
    std::weak_ptr<Call> call;
    std::string method;                    // the client's request's, which its retry must repeat
    std::string state;                     // the requestState the client holds; empty: none out
    std::vector<std::pair<std::string, std::string>> out;      // key -> the host's raw request id
    std::vector<std::pair<std::string, std::string>> pending;  // raw id -> the inputRequest, asked since
    std::optional<std::string> ending;     // the line for the retry when the call ended meanwhile
    std::string hostToken, clientToken;    // progressToken as the host knows it, as the client does now
    Clock::time_point since{};
  };
  // A listen the bridge serves.
  struct Listening {
    std::string id;  // raw
    bool tools = false, prompts = false, resources = false;
    std::vector<std::string> uris;  // decoded
  };

  // Answers a request of the client's itself, with `result` stamped.
  void answer(Call& c, std::string_view result);
  void error(Call& c, int64_t code, std::string_view message);
  // Whether the session's InitializeResult is in; else the call waits for
  // the set-up (once: then it is answered with an error).
  bool sessionReady(Call& c);
  void discover(Call& c);
  void listen(Call& c);
  void endListen(size_t i);
  void retryCame(Call& c, std::string_view state);
  // The translated body of a client's line for the host.
  std::string forHost(const Message& m);
  // False when the call waits for the session's level to change first.
  bool levelFor(Call& c);
  void setLevel(std::string_view level);
  std::shared_ptr<Call> errand(std::string_view method, std::string_view params);
  void errandEnded(Call& c);
  // A result as the client's revision has it; `cached`: a list or read.
  std::string stamped(std::string_view result, bool cached);
  void stamp(std::string& out, std::string_view result, bool cached);
  // The host's request on a call's stream, or outside any.
  Shown hostAsks(Call* c, const Envelope& e, const std::string& method);
  void ask(Asked& a, Call& c);
  void postAnswer(std::string_view hostID, std::string_view result, std::string_view errorMessage = {},
                  Call* forCall = nullptr);
  // A change notification from the host: to each listen it matches.
  bool toListens(const Envelope& e, std::string_view method);
  Asked* askedOf(const Call& c);
  std::string mint();
  // The host's serverInfo, read once for each InitializeResult.
  std::string_view serverInfo();

  EraCore& core_;
  SessionEra& session_;
  // From the first request's metadata: who the client is, what it can do.
  std::string clientInfo_, capabilities_;
  std::string level_;  // the session's level, as last set (decoded)
  // Calls with a level of their own under way, and those waiting for it.
  std::vector<std::pair<std::weak_ptr<Call>, int>> levelled_;
  std::vector<std::weak_ptr<Call>> awaitLevel_;
  std::weak_ptr<Call> levelErrand_;
  std::vector<Listening> listens_;
  std::vector<std::string> subscribed_;  // URIs subscribed to at the host
  std::vector<Asked> asked_;
  // The client's answers posted to the host, and the calls they are for.
  std::vector<std::pair<std::weak_ptr<Call>, std::weak_ptr<Call>>> answers_;
  bool standingAskSaid_ = false;
  uint64_t minted_ = 0;
  std::optional<std::random_device> random_;
  std::vector<json::Member> members_;
  unsigned infoOf_ = 0;  // the InitializeResult info_ was read from (Session::results)
  std::string info_;
  std::string tails_[2];             // what a plain result gains (a list's or read's: [1]), made from info_
  std::string metaSeen_, metaKept_;  // the last request metadata, and what of it goes to the host
};

}  // namespace kalvorn::mcpcmd
