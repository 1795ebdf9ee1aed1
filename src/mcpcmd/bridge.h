// The bridge's core: sorts the client's lines and drives every call through
// its phases (call.h). What belongs to a protocol era (a session, its
// set-up, its stream) is behind the era's seam (era/era.h). It knows nothing
// of sockets or standard streams beyond the exchanger's seam (exchanger.h)
// and Output: the loop in mcp.cpp asks it what to wait on and hands it what
// is ready.
//
// What differs by method is in the method rules (message.h); what differs
// by kind of call, in the kinds' policies (call.h) and in the steps each
// kind takes at its events (kSteps in bridge.cpp).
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
#include "mcpcmd/era/eras.h"
#include "mcpcmd/streams.h"
#include "mcpcmd/tool_headers.h"

namespace kalvorn::mcpcmd {

inline constexpr int64_t kErrorCode = -32000;
inline constexpr int64_t kParseError = -32700;
// The host's refusal of a call whose Mcp-Param-* headers do not match it.
inline constexpr int64_t kHeaderMismatch = -32020;

bool isConnectRefused(const Error& e);

class Bridge final : CallEvents, EraCore {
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

  const Session& session() const { return eras_.session(); }
  // Whether a 2025 client is served in its own revision in front of a host
  // that speaks 2026-07-28 (Eras::translate).
  void Translate(bool on) { eras_.translate = on; }
  const ToolHeaders& tools() const { return tools_; }

 private:
  // What a call of each kind does at its events: one row per kind, in kSteps.
  struct Steps {
    void (Bridge::*reply)(Call&, const Envelope&);  // the reply came, on a call whose answer is not relayed
    void (Bridge::*replied)(Call&);                 // the reply is in: its stream is closed
    void (Bridge::*answered)(Call&);                // its answer is complete
    void (Bridge::*broken)(Call&, const Error&);    // the exchange broke off, past the refusals' window
    void (Bridge::*failed)(Call&);                  // the host's refusal is its end
  };
  static const Steps kSteps[];
  static const Steps& stepsOf(Kind k);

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
  // The exchange broke off with an error: a refused connection is tried
  // again within the outage's window; else it is the kind's to handle.
  void broken(Call& c, const Error& err);
  // A 401 whose attempt on fresh settings broke off: the 401 is relayed.
  bool refusalStands(Call& c);
  // Its answer is complete: the kind's to handle.
  void answered(Call& c);
  // A failed answer (status 400 and up), unless the era, a fresh reading of
  // the settings or the tools listed again can cure it.
  void refused(Call& c);
  // The host's refusal as the client sees it: logged, then the kind's end.
  void relayFailure(Call& c);

  // The steps of the client's calls (Ordinary, Listen, Side).
  void finish(Call& c);
  void relayAnswer(Call& c);
  void sideAnswered(Call& c);
  // Before its reply a failure, after it (a stream the host cut) the end of
  // what was owed.
  void relayBroken(Call& c, const Error& err);
  void relayRefusal(Call& c);
  // A call whose client holds a request for input, ended: true when it was one.
  bool askedEnds(Call& c);
  // The steps of the era's own calls: its to take.
  void eraReply(Call& c, const Envelope& reply) { era_.OwnReply(c, reply); }
  void eraReplied(Call& c) { era_.OwnReplied(c); }
  void eraAnswered(Call& c) { era_.OwnAnswered(c); }
  void eraBroken(Call& c, const Error& err) { era_.OwnBroken(c, err); }

  // An event stream that ended before the reply, after events with ids, is
  // taken up again after the host's delay: false when it cannot be.
  bool takeUpAgain(Call& c);
  // When a stream that ended opens again (`usual`: when the host names no
  // delay); none after more than `maxEmpty` ends in a row that brought nothing.
  std::optional<Clock::duration> reopenAfter(Call& c, Clock::duration usual, int maxEmpty);

  // What a relayed reply teaches, by its method's rule: the era what it
  // learns (the agreed version), the tools' annotations of a tools/list
  // result. Gives the reply the client is to see instead, when that
  // differs. `read`: the reply's envelope, when it was read already.
  std::optional<std::string> learnFrom(const Call& c, std::string_view reply, const Envelope* read = nullptr);

  // The bridge's own tools/list. A tools/call the host refused with a
  // header mismatch, for a tool whose annotations the bridge does not know
  // as they are now: the bridge lists the tools itself, page by page,
  // unseen, and sends the call once more. True when the call waits for that.
  bool listAndRetry(Call& c);
  void startToolListing(std::string_view cursor);
  // The steps of a page (ToolListing).
  void toolListingReply(Call& c, const Envelope& reply);
  void toolListingAnswered(Call& c);
  void toolListingBroken(Call& c, const Error& err);
  void toolListingFailed(Call& c) { toolListingEnded(c, false); }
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

  Clock::time_point Now() const override { return now; }
  const Log& log() const override { return log_; }
  Output& out() override { return out_; }
  void Finish(Call& c) override { finish(c); }
  void Abandon(Call& c) override { abandon(c); }
  std::shared_ptr<Call> Launch(Kind k, Message m) override;
  void Send(Call& c) override { attempt(c); }
  void SendAt(Call& c, Clock::time_point when) override { wait(c, when); }
  void Fail(Call& c) override { relayFailure(c); }
  std::optional<Clock::duration> ReopenAfter(Call& c, Clock::duration usual, int maxEmpty) override {
    return reopenAfter(c, usual, maxEmpty);
  }

  Output& out_;
  const Log& log_;
  Exchanger& ex_;
  Eras eras_{*this};
  Era& era_ = eras_;
  ToolHeaders tools_;
  Queue queue_;
  std::vector<std::shared_ptr<Call>> calls_;  // every call not freed yet
  Queue sideWaiting_;  // side posts beyond the places, in order
  std::optional<Message> held_;  // a request read while the queue was full
  // The initialize or notification that nothing after it may pass.
  std::weak_ptr<Call> barrier_;
  std::vector<json::Member> members_;  // scratch for Classify and reply checks
  // Refused connections are tried again until then: set by the first
  // refusal since an attempt last got through to the host.
  std::optional<Clock::time_point> outageEnds_;
  std::string lastRefusal_;  // how the last of them was refused
  // The bridge's own tools/list, one at a time.
  struct ToolListing {
    std::weak_ptr<Call> page;                  // the page under way
    std::vector<std::weak_ptr<Call>> waiting;  // the refused calls it serves
    std::string meta;    // the _meta each page carries: the first refused call's
    std::string cursor;  // the next page's, from the reply
    size_t pages = 0;    // pages so far
    uint64_t made = 0;   // pages ever requested, for their ids
  } listing_;
  Clock::duration excused_{};     // of the output's stalls, what links were given
  bool strayReplySaid_ = false;  // a dropped reply under another id was logged
};

}  // namespace kalvorn::mcpcmd
