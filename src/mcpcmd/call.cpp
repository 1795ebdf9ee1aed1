/*
 * Holds the state of one call: which phase changes are allowed, what each kind may do, and how an
 * answer is gathered. The transport reports a head and then body bytes; depending on status and
 * policy, the bytes are kept as an error body, split into events, dropped or collected whole.
 * Heads, events and phase changes go on to the CallEvents the call was made with. Each new head
 * wipes the previous attempt's answer, while marks outlive attempts.
 */
#include "mcpcmd/call.h"

#include <algorithm>
#include <array>
#include <cassert>

#include "base/timings.h"

namespace kalvorn::mcpcmd {

using namespace std::chrono_literals;

namespace {

// Only an ordinary exchange bounds the host's silences: a listen or the
// session stream may rightly wait for hours.
constexpr Policy kPolicies[] = {
    //  name            relays reads  owes   queued lasting get   live   silence       reply within
    {"ordinary", true, true, true, true, false, false, true, 30s, std::nullopt},
    {"side", false, false, false, false, false, false, false, std::nullopt, std::nullopt},
    {"listen", true, true, true, false, true, false, true, std::nullopt, std::nullopt},
    {"session stream", true, true, false, false, true, true, true, std::nullopt, std::nullopt},
    {"session setup", false, true, false, false, false, false, true, 30s, 30s},
    {"tool listing", false, true, false, false, false, false, true, 30s, 30s},
    {"probe", false, true, false, false, false, false, true, 30s, 30s},
    {"subscription", true, true, false, false, true, false, true, std::nullopt, std::nullopt},
    {"errand", false, true, false, false, false, false, true, 30s, 30s},
};

// Read only by asserts, so a build with NDEBUG would otherwise warn that it is unused.
[[maybe_unused]] constexpr uint16_t kOnceOnly =
    Call::kReplyRelayed | Call::kRefreshed | Call::kSessionRetried | Call::kToolsListed | Call::kReprobed;

// Rows and columns follow the order of Phase. The last two rows are all false, so an ended call
// cannot come back to life.
constexpr int kPhases = 8;
// kMoves[from][to]
constexpr bool kMoves[kPhases][kPhases] = {
    //           Queued Exchanging Waiting AwaitSession AwaitTools AwaitInput Finished Abandoned
    /*Queued*/ {false, true, false, true, false, false, true, false},
    /*Exchanging*/ {false, true, true, true, true, true, true, true},
    /*Waiting*/ {false, true, false, true, false, false, false, true},
    /*AwaitSession*/ {false, true, false, false, false, false, true, true},
    /*AwaitTools*/ {false, true, false, true, false, false, true, true},
    /*AwaitInput*/ {false, true, false, false, false, false, true, true},
    /*Finished*/ {false, false, false, false, false, false, false, false},
    /*Abandoned*/ {false, false, false, false, false, false, false, false},
};

}  // namespace

#if defined(KALVORN_TEST_TIMES)
const Policy& PolicyOf(Kind k) {
  static const auto shortened = [] {
    auto t = std::to_array(kPolicies);
    auto cut = [](std::optional<std::chrono::seconds>& d) {
      if (d) d = std::chrono::duration_cast<std::chrono::seconds>(Shortened(*d));
    };
    // A kind without a bound stays without one; only set bounds are shortened.
    for (auto& p : t) cut(p.silence), cut(p.replyWithin);
    return t;
  }();
  return shortened[static_cast<int>(k)];
}
#else
// Indexed by the enum's value: the rows of kPolicies must stay in the order of Kind.
const Policy& PolicyOf(Kind k) { return kPolicies[static_cast<int>(k)]; }
#endif

std::string_view PhaseName(Phase p) {
  constexpr std::string_view names[] = {"queued",          "exchanging",         "waiting",
                                        "awaiting the session", "awaiting the tools", "awaiting input",
                                        "finished",        "abandoned"};
  return names[static_cast<int>(p)];
}

bool CanMove(Phase from, Phase to) { return kMoves[static_cast<int>(from)][static_cast<int>(to)]; }

Call::Call(CallEvents* ev, Kind k, Message m)
    : events(ev), kind(k), msg(std::move(m)), splitter(static_cast<size_t>(transport::kDefaultMaxResponseBody)) {}

// Leaving Exchanging destroys the link, which is why no phase may change inside a link's
// callbacks. A move from Exchanging to itself keeps the link. The new phase is in place before
// Moved is told.
void Call::MoveTo(Phase p) {
  assert(CanMove(phase_, p) && "a call's phase changed against the table");
  Phase from = phase_;
  phase_ = p;
  if (p != Phase::Exchanging) link.reset();
  events->Moved(*this, from, p);
}

void Call::Set(Mark m) {
  assert(((m & kOnceOnly) == 0 || !has(m)) && "a once-only mark was set twice");
  marks_ = static_cast<uint16_t>(marks_ | m);
}

void Call::Clear(Mark m) {
  assert((m & kOnceOnly) == 0 && "a once-only mark was cleared");
  marks_ = static_cast<uint16_t>(marks_ & ~m);
}

// With both overrides empty, body() and hostID() fall back to the message's own line and id. Views
// taken of the rewritten body dangle from here on.
void Call::Revert() {
  rewritten_.reset();
  hostID_.clear();
  Clear(kTranslated);
  Clear(kOlder);
}

bool Call::OwesReply() const {
  if (!policy().owesReply) return false;
  if (msg.kind == Message::Kind::Request) return !has(kReplyRelayed) && !has(kAsked);
  return msg.kind == Message::Kind::Other && !has(kReplyRelayed);
}

// The spans index errBody, so whatever changes that body must reset them, as OnHead and OnBody do.
Envelope Call::ErrEnvelope(std::vector<json::Member>& scratch) {
  if (!answer.errSpans) answer.errSpans = std::make_unique<Spans>(Read(answer.errBody, scratch));
  return Envelope(answer.errBody, *answer.errSpans);
}

Result<void> Call::OnHead(int st, std::string_view contentType, std::string_view session) {
  Set(kDelivered);
  answer.status = st;
  answer.session = std::string(session);
  answer.stream = policy().live && st < 400 && transport::IsEventStream(contentType);
  answer.errBody.clear();
  answer.errCut = false;
  answer.errSpans.reset();
  answer.body.clear();
  answer.events = 0;
  splitter.Reset();
  events->Head(*this);
  return {};
}

Result<void> Call::OnBody(std::string_view bytes) {
  if (answer.status >= 400) {
    // With 10 bytes of room left and 15 arriving, 10 are kept and errCut is set; exactly 10 is no
    // cut.
    size_t room = kErrBodyKeep - std::min(kErrBodyKeep, answer.errBody.size());
    if (bytes.size() > room) answer.errCut = true;
    answer.errBody.append(bytes.substr(0, room));
    answer.errSpans.reset();
    return {};
  }
  if (!policy().reads) return {};
  if (answer.stream) return splitter.Feed(bytes, *this);
  answer.body.append(bytes);
  return {};
}

Result<void> Call::OnEvent(std::string_view data) {
  // An empty message is no MCP message (a priming event): no blank line.
  if (data.empty()) return {};
  // Counted before the handler runs, so it already sees this event included.
  ++answer.events;
  events->Event(*this, data);
  return {};
}

}  // namespace kalvorn::mcpcmd
