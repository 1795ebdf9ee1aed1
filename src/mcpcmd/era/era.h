// The seam between the core and a protocol era. How one era of the protocol
// talks to the host (a session and its set-up, a stream of the session's
// own, the headers that name them) sits behind Era, so the core
// (bridge.cpp) knows none of it: the core calls the era at the points below,
// and the era acts through the few services of EraCore.
//
// The era owns the calls of its own kinds (SessionSetup, SessionStream):
// the core drives their exchanges and hands the era each of their events.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcpcmd/call.h"
#include "mcpcmd/exchanger.h"
#include "mcpcmd/message.h"
#include "mcpcmd/streams.h"

namespace kalvorn::mcpcmd {

// What the client is to see of a message the host sent on a translated call.
struct Shown {
  enum What : uint8_t {
    Relay,    // as it came
    Instead,  // `text` in its place
    Drop,     // nothing
    Hold,     // nothing: the call's reply, kept by the era (Era::Held follows)
  } what = Relay;
  std::string text;
};

// What the core offers an era.
class EraCore {
 public:
  // The loop's clock, read once a turn.
  virtual Clock::time_point Now() const = 0;
  virtual const Log& log() const = 0;
  // The client's standard output.
  virtual Output& out() = 0;
  // Ends a call the era answered itself, or one the host never needs.
  virtual void Finish(Call& c) = 0;
  // Ends a call the client cancelled: its connection closes, nothing more is written.
  virtual void Abandon(Call& c) = 0;
  // Makes a call of the era's own and starts its first attempt.
  virtual std::shared_ptr<Call> Launch(Kind k, Message m) = 0;
  // Starts the call's next attempt now.
  virtual void Send(Call& c) = 0;
  // Starts it at `when`.
  virtual void SendAt(Call& c, Clock::time_point when) = 0;
  // Ends it with the host's refusal, as the client sees it.
  virtual void Fail(Call& c) = 0;
  // When a stream that ended opens again (`usual`: when the host names no
  // delay); none after more than `maxEmpty` ends in a row that brought nothing.
  virtual std::optional<Clock::duration> ReopenAfter(Call& c, Clock::duration usual, int maxEmpty) = 0;

 protected:
  ~EraCore() = default;
};

// A stream an era keeps open for what the host sends outside any request
// (the session's stream, the bridge's listen): when its answer is complete
// or its exchange breaks off, it is opened again after the host's delay (or
// half a second), later each time it brought nothing, and left closed after
// six such times in a row.
struct Standing {
  std::string_view name;  // in the log: "standing stream", "bridge's listen"
  bool quiet405;          // a 405 means the host offers none: not logged
  void Answered(EraCore& core, Call& c) const;
  void Broken(EraCore& core, Call& c, const Error& err) const;
  void Ended(EraCore& core, Call& c) const;
};

// Adds an era's headers to an attempt: the message's own (a GET's: none),
// `version` when the message names none (or always, unless `ownVersion`),
// and `session` when there is one; keeps the session in `c.last`.
void AddressWith(Call& c, Attempt& a, std::string_view version, std::string_view session, bool ownVersion = true);

// Of a value known to be valid (a span of a line read already): its member
// `key` (the last), none when it is not an object or has none.
std::string_view MemberValue(std::string_view object, std::string_view key, std::vector<json::Member>& scratch);
// Whether that member is `true`.
bool IsTrue(std::string_view object, std::string_view key, std::vector<json::Member>& scratch);
// A raw string value decoded; empty for any other value.
std::string StringOf(std::string_view raw);
// `s` as a JSON string literal.
std::string Quoted(std::string_view s);

class Era {
 public:
  virtual ~Era() = default;

  // A line from the client, before the core sorts it: true when the era
  // keeps it for itself (an answer to a question of its own), and the core
  // does nothing more with it.
  virtual bool Read(const Message& m) = 0;
  // Before each attempt: false when the call must wait, parked by the era,
  // which sends it later.
  virtual bool MaySend(Call& c) = 0;
  // Adds the era's headers to an attempt (`a.get`: a GET, for no message),
  // keeping in `c.last` what it carried.
  virtual void Address(Call& c, Attempt& a) = 0;
  // The head of an answer is in.
  virtual void Head(Call& c) = 0;
  // A failed answer (400 and up) to a call not of its own: true when the era
  // takes the call (the session it carried is lost).
  virtual bool Refused(Call& c) = 0;
  // A call not of its own was answered (a 2xx, complete).
  virtual void Answered(const Call& c) = 0;
  // What the reply to a request of the client's teaches (the agreed version).
  virtual void Learn(const Call& c, const Envelope& reply) = 0;

  // Of a call the era marked kTranslated: what the client sees of each
  // message the host sends on it (`reply`: the call's reply).
  virtual Shown Show(Call& c, const Envelope& e, bool reply) = 0;
  // Whether Show must see this message at all: most are relayed as they
  // came, unread.
  virtual bool Watches(const Call& c, std::string_view data) const = 0;
  // Its attempt ended with the reply held (Shown::Hold): the call is the
  // era's until it sends it again or ends it.
  virtual void Held(Call& c) = 0;
  // It is being abandoned (cancelled, given up, the end).
  virtual void Abandoning(Call& c) = 0;

  // Its own calls: the reply came (they are not relayed); the reply is in
  // and the stream closed; the answer is complete; the exchange broke off.
  virtual void OwnReply(Call& c, const Envelope& reply) = 0;
  virtual void OwnReplied(Call& c) = 0;
  virtual void OwnAnswered(Call& c) = 0;
  virtual void OwnBroken(Call& c, const Error& err) = 0;

  // The end: what the era owes the host (a session's DELETE), within `limit`.
  virtual void End(Exchanger& ex, Clock::duration limit) = 0;
};

}  // namespace kalvorn::mcpcmd
