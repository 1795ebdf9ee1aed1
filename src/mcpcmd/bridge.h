// The bridge's core: sorts the client's lines, drives every call through its
// phases (call.h) and owns the session (session.h). It knows nothing of
// sockets or standard streams beyond the seam (exchanger.h) and Output: the
// loop in mcp.cpp asks it what to wait on and hands it what is ready.
//
// What may be freed during one turn: nothing. A call that ends is marked
// Finished or Abandoned and freed by Pump, which runs between turns, so the
// loop's list of calls stays valid for the whole turn.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcpcmd/call.h"
#include "mcpcmd/exchanger.h"
#include "mcpcmd/queue.h"
#include "mcpcmd/session.h"
#include "mcpcmd/streams.h"

namespace kalvorn::mcpcmd {

inline constexpr int64_t kErrorCode = -32000;
inline constexpr int64_t kParseError = -32700;
// The host's refusal of a call whose Mcp-Param-* headers do not match it.
inline constexpr int64_t kHeaderMismatch = -32020;

bool isConnectRefused(const Error& e);

class Bridge final : CallEvents {
 public:
  // Beyond these, the client's answers and cancels wait for a place, and a
  // listen is refused: a client cannot make the bridge hold sockets without
  // bound.
  static constexpr size_t kMaxSidePosts = 16;
  static constexpr size_t kMaxListens = 64;
  // Ordinary requests under way at once, unless the environment says otherwise.
  static constexpr size_t kDefaultInFlight = 32;
  static constexpr size_t kMaxInFlight = 256;
  // After the end of input, what is under way may finish for this long;
  // what owes the client no reply only for as long as ending the session may
  // take.
  static constexpr std::chrono::seconds kInputGrace{2};
  static constexpr std::chrono::seconds kEndLimit{1};

  Bridge(Output& out, const Log& log, Exchanger& ex);
  ~Bridge() override;
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The loop's clock, read once a turn; every timer is set from it.
  Clock::time_point now = Clock::now();
  // Logs each call's change of phase.
  bool trace = false;
  // Ordinary messages under way at once; 1 sends them one at a time.
  size_t inFlight = kDefaultInFlight;

  // One line from the client: posted at once beside the queue, or queued.
  void Handle(std::string_view line);
  // Between turns: frees ended calls and starts what may start now.
  void Pump();
  // Whether more input may be taken: reading pauses while much waits.
  bool Hungry() const;
  // Whether work remains that the end of input must wait for (listens and
  // the session stream do not count).
  bool Busy() const;
  // Whether a request of the client's is still to be answered.
  bool Owing() const;
  // Gives each request still to be answered an error saying `why` (or the
  // refusal, while the host refuses connections), writing nothing more for it.
  void GiveUp(std::string_view why);
  // Every call with something to wait on: a link under way, or a timer.
  void Waits(std::vector<Call*>& out) const;
  // A turn's news for a call: `polled` is the link that was waited on and
  // `ready` whether its socket is; a passed deadline or timer also counts.
  void Service(Call& c, const Link* polled, bool ready);
  // The end: closes every call, writing nothing more, and ends the host's
  // session.
  void Close();

  const Session& session() const { return session_; }

 private:
  std::shared_ptr<Call> make(Kind k, Message m);
  void start(const std::shared_ptr<Call>& c);
  // One attempt on the current settings and session.
  void attempt(Call& c);
  void advance(Call& c);
  // The attempt got through to the host: its request is written.
  void reached(Call& c);
  void wait(Call& c, Clock::time_point until);
  void abandon(Call& c);
  // Gives every link but `except` the time the output stalled since the
  // last time: the bridge could not read then, so the host was not silent.
  void excuse(const Call* except);
  // The exchange broke off with an error: before its reply a failure, after
  // it (a stream the host cut) the end of what was owed.
  void broken(Call& c, const Error& err);
  // Its answer is complete.
  void answered(Call& c);
  // A failed answer (status 400 and up) as the client sees it.
  void relayFailure(Call& c);
  // An event stream that ended before the reply, after events with ids, is
  // taken up again after the host's delay: false when it cannot be.
  bool takeUpAgain(Call& c);
  // When a stream that ended opens again (`usual`: when the host names no
  // delay); none after more than `maxEmpty` ends in a row that brought nothing.
  std::optional<Clock::duration> reopenAfter(Call& c, Clock::duration usual, int maxEmpty);

  // The session: a 404 (or a 400 that is no error of the request's own)
  // to a call that carried it. True when the call waits for the set-up.
  bool lost(Call& c);
  void park(Call& c);
  void beginSetUp();
  void stepEnded(Call& step, bool ok);
  void openSessionStream();
  void sessionStreamAnswered(Call& c);
  // The session stream ended: open it again, later each time it brings
  // nothing, and not at all after too many such times.
  void sessionStreamEnded(Call& c);

  // What a relayed reply teaches: the version an initialize result agreed,
  // the header annotations of a tools/list result. Gives the reply the
  // client is to see instead, when that differs. `read`: the reply's
  // envelope, when it was read already.
  std::optional<std::string> learnFrom(const Call& c, std::string_view reply, const Envelope* read = nullptr);

  // A tools/call the host refused with a header mismatch, for a tool whose
  // annotations the bridge does not know as they are now: the bridge lists
  // the tools itself, page by page, unseen, and sends the call once more.
  // True when the call waits for that.
  bool listAndRetry(Call& c);
  void startToolListing(std::string_view cursor);
  void toolListingReply(Call& c, const Envelope& reply);
  void toolListingAnswered(Call& c);
  // A page's reply is in: the next page, or the end of the listing.
  void nextToolListingPage(Call& c);
  // The listing ended: the calls that wait go again, or get their refusal
  // when it failed.
  void toolListingEnded(Call& c, bool ok);
  std::string_view idOf(const Call& c) const { return c.msg.hasId ? std::string_view(c.msg.id) : std::string_view(); }
  size_t count(Kind k) const;
  // Whether the next queued message may start now.
  bool mayStart(const Message& next) const;
  Call* findRequest(std::string_view id) const;

  void Head(Call& c) override;
  void Event(Call& c, std::string_view data) override;
  void Moved(const Call& c, Phase from, Phase to) override;

  Output& out_;
  const Log& log_;
  Exchanger& ex_;
  Session session_;
  Queue queue_;
  std::vector<std::shared_ptr<Call>> calls_;  // every call not freed yet
  Queue sideWaiting_;  // side posts beyond the places, in order
  std::optional<Message> held_;  // a request read while the queue was full
  // The initialize or notification that nothing after it may pass.
  std::weak_ptr<Call> barrier_;
  std::vector<json::Member> members_;  // scratch for Classify and reply checks
  bool badSessionSaid_ = false;         // an unusable session id was logged
  // Refused connections are tried again until then: set by the first
  // refusal since an attempt last got through to the host.
  std::optional<Clock::time_point> outageEnds_;
  std::string lastRefusal_;  // how the last of them was refused
  // The bridge's own tools/list: the page under way, the calls it serves,
  // the _meta its requests carry (the first refused call's), pages so far.
  std::weak_ptr<Call> listing_;
  std::vector<std::weak_ptr<Call>> awaitingTools_;
  std::string listingMeta_;
  std::string listingCursor_;  // the next page's, from the reply
  size_t listingPages_ = 0;
  uint64_t listings_ = 0;  // requests made, for their ids
  Clock::duration excused_{};           // of the output's stalls, what links were given
};

}  // namespace kalvorn::mcpcmd
