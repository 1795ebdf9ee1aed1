// One message on its way to the host, and what came back so far.
//
// A call's phase is one value, changed only by Call::MoveTo, which checks the
// change against the table in call.cpp:
//
//   Queued        made, its first attempt not started yet
//   Exchanging    an attempt under way on its link
//   Waiting       for its timer: a refused connection tried again, a stream
//                 taken up again, the session stream opened again
//   AwaitSession  parked until the session is set up again, then sent again
//   AwaitTools    refused for headers its tool's annotations would give,
//                 parked while the bridge lists the tools, then sent again
//   AwaitInput    the host asked the client for input first: sent again
//                 once the client has answered every question
//   Finished      done; its answer (or its error line) is out
//   Abandoned     cancelled or cut off: nothing more is written for it
//
//   Queued       -> Exchanging | AwaitSession | Finished (answered by the era,
//                   or a message the host's era has no place for)
//   Exchanging   -> Exchanging (a new attempt) | Waiting | AwaitSession
//                   | AwaitTools | AwaitInput | Finished | Abandoned
//   Waiting      -> Exchanging | AwaitSession | Abandoned
//   AwaitSession -> Exchanging | Finished (the set-up failed) | Abandoned
//   AwaitTools   -> Exchanging | AwaitSession | Finished (the list failed)
//                   | Abandoned
//   AwaitInput   -> Exchanging | Finished (the client answered with an
//                   error, or too many rounds) | Abandoned
//
// An attempt is Exchanging from the moment it starts, so one that fails at
// once ends like any other. No phase changes inside a link's callbacks.
// Finished and Abandoned calls are freed between the loop's turns, never
// during one. What differs by the kind of call is its Policy (kPolicies in
// call.cpp) and what it does at each of its events (kSteps in bridge.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mcpcmd/exchanger.h"
#include "mcpcmd/message.h"
#include "mcpcmd/sse.h"
#include "transport/transport.h"

namespace kalvorn::mcpcmd {

enum class Phase : uint8_t { Queued, Exchanging, Waiting, AwaitSession, AwaitTools, AwaitInput, Finished, Abandoned };

enum class Kind : uint8_t {
  Ordinary,       // from the queue: its answer is relayed
  Side,           // the client's answer to the host, or a cancel, posted at once
  Listen,         // a listen stream: relayed live, no bound on its silences
  SessionStream,  // the session's own stream, a GET: relayed live, owes no reply (the era's)
  SessionSetup,   // a step of setting the session up again: the client's own line, unseen (the era's)
  ToolListing,    // a tools/list of the bridge's own, for a call's annotations: unseen
  Probe,          // server/discover, to learn the host's era: unseen (the era's)
  Subscription,   // a listen of the bridge's own for a 2025 client's notifications (the era's)
  Errand,         // a request of the bridge's own to a 2025 host for a 2026-07-28 client: unseen (the era's)
};

struct Policy {
  std::string_view name;
  bool relays;     // its answer is written to the client
  bool reads;      // its answer is read (by the bridge, when it does not relay it)
  bool owesReply;  // a request of this kind gets exactly one reply line
  bool queued;     // started from the queue, in order, as many at once as allowed
  // Open for as long as the host likes: the end of input neither waits for
  // it nor gives it up.
  bool lasting;
  bool get;        // opened with a GET, not posted
  // Its answer may be an event stream relayed as it comes, whose silences
  // are bounded by `silence` (none: no bound).
  bool live;
  std::optional<std::chrono::seconds> silence;
  // The bound on an attempt up to its reply, whatever the host keeps sending
  // (none: only its silences are bounded). For the bridge's own requests,
  // which other calls may wait on.
  std::optional<std::chrono::seconds> replyWithin;
};

const Policy& PolicyOf(Kind k);
std::string_view PhaseName(Phase p);
bool CanMove(Phase from, Phase to);

struct Call;

// What the bridge does with what a call receives.
class CallEvents {
 public:
  virtual ~CallEvents() = default;
  // The head of an answer is in (status, captured session id).
  virtual void Head(Call& c) = 0;
  // One event's data from a relayed stream.
  virtual void Event(Call& c, std::string_view data) = 0;
  virtual void Moved(const Call& c, Phase from, Phase to) = 0;
};

// One answer as far as it came.
struct Answer {
  int status = 0;        // 0: no head yet
  std::string session;   // the Mcp-Session-Id it carried
  bool stream = false;   // an event stream relayed as it comes
  std::string errBody;   // a failed answer's body, up to kErrBodyKeep bytes
  bool errCut = false;   // and more came
  Bytes body;            // a plain answer
  size_t events = 0;     // events with data relayed from this attempt
  std::unique_ptr<Spans> errSpans;  // errBody read, once it was (rare: kept off the call)
};

struct Call final : transport::Sink, EventSplitter::Handler, std::enable_shared_from_this<Call> {
  Call(CallEvents* events, Kind kind, Message msg);

  CallEvents* events;
  const Kind kind;
  Message msg;
  // What its attempts post: the message's line, the call's own (the
  // client's, or one the bridge wrote for a request of its own), unless the
  // era gave it another (a body the client never wrote).
  std::string_view body() const { return rewritten_ ? std::string_view(*rewritten_) : std::string_view(msg.line); }
  void Rewrite(std::string body) { rewritten_ = std::move(body); }
  // The id the host knows the request by: the client's, unless the era sent
  // it under one of its own.
  std::string_view hostID() const { return hostID_.empty() ? std::string_view(msg.id) : std::string_view(hostID_); }
  void SendAs(std::string id) { hostID_ = std::move(id); }
  // Back to the message as the client sent it: its body, its id, untranslated.
  void Revert();

  Phase phase() const { return phase_; }
  void MoveTo(Phase p);
  bool Ended() const { return phase_ == Phase::Finished || phase_ == Phase::Abandoned; }
  const Policy& policy() const { return PolicyOf(kind); }
  bool isRequest() const { return msg.kind == Message::Kind::Request; }
  // Whether a failure gets an error line: a request not answered yet, and a
  // line whose kind cannot be told (null id when none).
  bool OwesReply() const;

  // The attempt under way (Exchanging) and when the next one starts (Waiting).
  std::unique_ptr<Link> link;
  Clock::time_point timer{};
  // The attempt fails unless its reply is in by then (Policy::replyWithin).
  Clock::time_point replyBy = Clock::time_point::max();
  // What the attempt under way (or the last one) went out with: a refusal
  // is judged on that, not on what is known by the time it comes.
  struct Sent {
    std::string_view body;  // the body posted (of the call's own), empty for a GET
    unsigned settings = 0;  // the settings generation
    std::string session;    // the session id
    HeaderLines params;     // the Mcp-Param-* lines
  } last;
  std::optional<std::string> firstRefusal;  // the 401's body, while the fresh attempt runs
  std::string lastEventID;                  // a GET takes the stream up from here
  int emptyReopens = 0;                     // ends of its stream in a row that brought nothing

  Answer answer;
  EventSplitter splitter;
  // What happened to the call so far. The once-only marks are set once:
  // setting one again is a fault.
  enum Mark : uint16_t {
    kDelivered = 1 << 0,       // the host has had the whole request once
    kRelayed = 1 << 1,         // some line was written for it
    kReplyRelayed = 1 << 2,    // its own reply was written (once)
    kRefreshed = 1 << 3,       // settings read again after a 401 (once)
    kSessionRetried = 1 << 4,  // sent again after a lost session (once)
    kToolsListed = 1 << 5,     // sent again after the tools were listed (once)
    kTranslated = 1 << 6,      // its body and what comes back are the era's to translate
    kReplyHeld = 1 << 7,       // this attempt's reply was kept by the era, not written
    kReprobed = 1 << 8,        // its answer had the host's era probed again (once)
    // Its host asked for input and the client was answered with a request
    // for it: nothing is owed until the client's retry takes the call up.
    kAsked = 1 << 9,
    // Translated by the older era (a 2026-07-28 client's line for a 2025
    // host): what comes back is that era's to sort, whatever the verdict is now.
    kOlder = 1 << 10,
  };
  bool has(Mark m) const { return (marks_ & m) != 0; }
  void Set(Mark m);
  void Clear(Mark m);

  // The failed answer's body, read once for every check of it.
  Envelope ErrEnvelope(std::vector<json::Member>& scratch);

  Result<void> OnHead(int status, std::string_view contentType, std::string_view session) override;
  Result<void> OnBody(std::string_view bytes) override;
  Result<void> OnEvent(std::string_view data) override;

 private:
  Phase phase_ = Phase::Queued;
  uint16_t marks_ = 0;
  std::optional<std::string> rewritten_;
  std::string hostID_;
};

// A failed answer is judged on all of it, as far as any answer may go: a
// cut body could pass for something else (a lost session, say).
inline constexpr size_t kErrBodyKeep = static_cast<size_t>(transport::kDefaultMaxResponseBody);

}  // namespace kalvorn::mcpcmd
