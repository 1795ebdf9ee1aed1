#include "mcpcmd/bridge.h"

#include <algorithm>
#include <cassert>
#include <cerrno>

#include "base/quote.h"
#include "base/timings.h"
#include "mcpcmd/headers.h"

namespace kalvorn::mcpcmd {

using namespace std::chrono_literals;

namespace {

constexpr auto kRetryWindow = 3s;
constexpr auto kRetryPause = 200ms;
constexpr int kWindowsConnRefused = 10061;
// Requests wait in the queue up to this much; the next one is held and
// reading pauses until it fits: a client that writes far ahead of the host
// cannot make the bridge grow without bound. Until then reading goes on, so
// a cancel or an answer the host waits for is not stuck behind requests.
constexpr size_t kQueueHighWater = 2 * kMaxLine;
// Reading also pauses while this much of the client's answers and cancels
// wait for a place to be posted, or of notifications waits in the queue:
// these wait for a slow host, so a little is enough.
constexpr size_t kSideHighWater = size_t{1} << 20;
constexpr size_t kNotificationHighWater = size_t{1} << 20;
// A stream the host ended, opened again: after the host's delay, or the
// stream's own; never sooner than the floor; twice as late each time it
// brought nothing.
const auto kReopenFloor = Shortened(100ms);
const auto kReopenCeiling = Shortened(30s);
// A call's stream, whose client waits for the reply, is given up after this
// many such times in a row.
constexpr int kMaxEmptyTakeUps = 3;
// A call's stream taken up again, when the host names no delay.
const auto kResumeDelay = Shortened(1s);
// The bridge's own tools/list follows at most this many pages.
constexpr size_t kMaxListingPages = 100;

// A header of the framing that writes a length before each message, which a
// client may try after one message per line failed it.
bool isLengthHeader(std::string_view line) {
  constexpr std::string_view kName = "content-length:";
  return transport::EqualFold(line.substr(0, kName.size()), kName);
}

// `read` gives the message's envelope, read when first asked for.
template <class Read>
bool isToolsListChanged(std::string_view data, Read&& read) {
  // Most events are no such word: they are not read for it.
  return data.find("list_changed") != std::string_view::npos && SaysToolsChanged(read());
}

}  // namespace

bool isConnectRefused(const Error& e) {
  if (e.HasErrno(ECONNREFUSED)) return true;
  if (e.FirstErrno() == kWindowsConnRefused) return true;
  const std::string& m = e.Message();
  for (std::string_view t : {"connection refused", "connectex", "No connection could be made"})
    if (m.find(t) != std::string::npos) return true;
  return false;
}

Bridge::Bridge(Output& out, const Log& log, Exchanger& ex) : out_(out), log_(log), ex_(ex) {}
Bridge::~Bridge() = default;

// ---------------------------------------------------------------- input

void Bridge::Handle(std::string_view line) {
  if (isLengthHeader(line)) {
    // Posted, it would get its answer only once a body with no line feed
    // after it came to an end.
    log_.Line("a Content-Length header came: the bridge reads one JSON message per line, with no header");
    out_.WriteError("", kParseError, "Parse error: expected one JSON message per line, not Content-Length framing");
    return;
  }
  Message m = Classify(line, members_);
  if (era_.Read(m)) return;
  auto beside = [&](Message msg) {
    if (count(Kind::Side) >= kMaxSidePosts) sideWaiting_.Push(std::move(msg));
    else start(make(Kind::Side, std::move(msg)));
  };
  if (m.kind == Message::Kind::Response) {
    beside(std::move(m));
    return;
  }
  if (m.cancel) {
    // Closing the request's stream is the cancel; the message goes too, for
    // hosts that wait for it.
    if (Call* c = findRequest(m.cancelTarget)) {
      abandon(*c);
      beside(std::move(m));
      return;
    }
    // Never sent: the request and its cancel both go unsent.
    if (queue_.DropRequest(m.cancelTarget)) return;
  }
  if (m.listen) {
    if (count(Kind::Listen) >= kMaxListens) {
      log_.Line("listen refused: " + std::to_string(kMaxListens) + " streams already open");
      out_.WriteError(m.id, kErrorCode, "too many open listen streams");
      return;
    }
    start(make(Kind::Listen, std::move(m)));
    return;
  }
  if (m.kind != Message::Kind::Notification && queue_.RequestBytes() >= kQueueHighWater) {
    // Reading pauses now; should a line come all the same, none is lost.
    if (held_) queue_.Push(std::move(*held_));
    held_ = std::move(m);
    return;
  }
  if (held_) {
    queue_.Push(std::move(*held_));
    held_.reset();
  }
  queue_.Push(std::move(m));
}

void Bridge::Pump() {
  excuse(nullptr);
  std::erase_if(calls_, [](const std::shared_ptr<Call>& c) { return c->Ended(); });
  while (!sideWaiting_.Empty() && count(Kind::Side) < kMaxSidePosts) start(make(Kind::Side, sideWaiting_.Pop()));
  if (held_ && queue_.RequestBytes() < kQueueHighWater) {
    queue_.Push(std::move(*held_));
    held_.reset();
  }
  // Side by side up to the bound, each started in the order it came.
  while (!queue_.Empty() && !out_.Failed() && mayStart(queue_.Front())) {
    auto c = make(Kind::Ordinary, queue_.Pop());
    if (c->msg.rule->order != MethodRule::Order::Free) barrier_ = c;
    start(c);
  }
}

// Order only where the protocol needs it (the method rules' order): nothing
// passes an initialize before its answer (and the session it may name), nor
// a notification before the host took it; and a notification waits until the
// host has had every message before it, so notifications/initialized comes
// before what follows.
bool Bridge::mayStart(const Message& next) const {
  if (auto b = barrier_.lock(); b && !b->Ended()) return false;
  size_t under = 0;
  bool allSent = true;
  for (const auto& c : calls_) {
    if (!c->policy().queued || c->Ended()) continue;
    ++under;
    allSent = allSent && c->has(Call::kDelivered);
  }
  if (under >= inFlight) return false;
  return next.rule->order != MethodRule::Order::Fence || allSent;
}

bool Bridge::Hungry() const {
  return !held_ && queue_.Bytes() - queue_.RequestBytes() < kNotificationHighWater &&
         sideWaiting_.Bytes() < kSideHighWater && !out_.Failed();
}

bool Bridge::Busy() const {
  if (held_ || !queue_.Empty() || !sideWaiting_.Empty()) return true;
  return std::any_of(calls_.begin(), calls_.end(), [](const auto& c) {
    return !c->Ended() && !c->policy().lasting;
  });
}

bool Bridge::Owing() const {
  if (held_ || queue_.RequestBytes() > 0) return true;
  return std::any_of(calls_.begin(), calls_.end(),
                     [](const auto& c) { return c->policy().queued && !c->Ended() && c->OwesReply(); });
}

void Bridge::GiveUp(std::string_view why) {
  // Still trying a host that refuses: that is the reason.
  const std::string message = outageEnds_ ? "Kalvorn app unreachable: " + lastRefusal_ : std::string(why);
  // Over a copy: an era may start a call of its own as one ends.
  for (auto& c : std::vector(calls_)) {
    if (!c->policy().queued || c->Ended() || !c->OwesReply()) continue;
    out_.WriteError(idOf(*c), kErrorCode, message);
    abandon(*c);
  }
  auto owed = [&](const Message& m) {
    if (m.kind == Message::Kind::Request || m.kind == Message::Kind::Other)
      out_.WriteError(m.hasId ? std::string_view(m.id) : std::string_view(), kErrorCode, message);
  };
  while (!queue_.Empty()) owed(queue_.Pop());
  if (held_) owed(*held_);
  held_.reset();
}

void Bridge::Waits(std::vector<Call*>& out) const {
  for (const auto& c : calls_)
    if ((c->phase() == Phase::Exchanging && c->link) || c->phase() == Phase::Waiting) out.push_back(c.get());
}

void Bridge::Service(Call& c, const Link* polled, bool ready) {
  excuse(nullptr);
  if (c.phase() == Phase::Exchanging && c.link) {
    if (now >= c.replyBy) broken(c, Error("deadline exceeded: no reply within " +
                                          std::to_string(c.policy().replyWithin->count()) + " s"));
    else if ((ready && c.link.get() == polled) || now >= c.link->deadline()) advance(c);
  } else if (c.phase() == Phase::Waiting && now >= c.timer) {
    attempt(c);
  }
  // The call's own link counted its stall already.
  excuse(&c);
}

void Bridge::excuse(const Call* except) {
  Clock::duration d = out_.Stalled() - excused_;
  if (d <= Clock::duration::zero()) return;
  excused_ = out_.Stalled();
  for (const auto& c : calls_)
    if (c.get() != except && c->phase() == Phase::Exchanging && c->link) c->link->Postpone(d);
}

void Bridge::Close() {
  for (auto& c : std::vector(calls_))
    if (!c->Ended()) abandon(*c);
  sideWaiting_ = Queue();
  held_.reset();
  era_.End(ex_, kEndLimit);
}

// ---------------------------------------------------------------- the kinds' steps

// One row per kind, in the order of Kind. The era's kinds are the era's to
// drive; the core only hands it their events.
const Bridge::Steps Bridge::kSteps[] = {
    // reply                       replied                        answered                       broken                         failed
    {nullptr, &Bridge::finish, &Bridge::relayAnswer, &Bridge::relayBroken, &Bridge::relayRefusal},  // Ordinary
    {nullptr, &Bridge::finish, &Bridge::sideAnswered, &Bridge::relayBroken, &Bridge::relayRefusal},  // Side
    {nullptr, &Bridge::finish, &Bridge::relayAnswer, &Bridge::relayBroken, &Bridge::relayRefusal},  // Listen
    {&Bridge::eraReply, &Bridge::eraReplied, &Bridge::eraAnswered, &Bridge::eraBroken, &Bridge::relayRefusal},  // SessionStream
    {&Bridge::eraReply, &Bridge::eraReplied, &Bridge::eraAnswered, &Bridge::eraBroken, &Bridge::relayRefusal},  // SessionSetup
    {&Bridge::toolListingReply, &Bridge::nextToolListingPage, &Bridge::toolListingAnswered,
     &Bridge::toolListingBroken, &Bridge::toolListingFailed},  // ToolListing
    {&Bridge::eraReply, &Bridge::eraReplied, &Bridge::eraAnswered, &Bridge::eraBroken, &Bridge::relayRefusal},  // Probe
    {nullptr, &Bridge::eraReplied, &Bridge::eraAnswered, &Bridge::eraBroken, &Bridge::relayRefusal},  // Subscription
    {&Bridge::eraReply, &Bridge::eraReplied, &Bridge::eraAnswered, &Bridge::eraBroken, &Bridge::eraAnswered},  // Errand
};

const Bridge::Steps& Bridge::stepsOf(Kind k) { return kSteps[static_cast<int>(k)]; }

// ---------------------------------------------------------------- one call

std::shared_ptr<Call> Bridge::make(Kind k, Message m) {
  return std::make_shared<Call>(static_cast<CallEvents*>(this), k, std::move(m));
}

void Bridge::start(const std::shared_ptr<Call>& c) {
  calls_.push_back(c);
  attempt(*c);
}

std::shared_ptr<Call> Bridge::Launch(Kind k, Message m) {
  auto c = make(k, std::move(m));
  start(c);
  return c;
}

void Bridge::attempt(Call& c) {
  if (!era_.MaySend(c)) return;
  Attempt a;
  a.get = c.policy().get || !c.lastEventID.empty();
  a.live = c.policy().live;
  a.silence = c.policy().silence;
  if (a.get) a.lastEventID = c.lastEventID;
  else a.body = c.body();
  era_.Address(c, a);
  c.last.body = a.body;
  if (!a.get) {
    // Kept: a refusal is judged on what this attempt carried, not on what
    // is known by the time it comes.
    c.last.params.clear();
    tools_.Append(c.msg, c.last.params);
    a.headLines += c.last.params;
  }
  c.replyBy = c.policy().replyWithin ? now + *c.policy().replyWithin : Clock::time_point::max();
  c.Clear(Call::kReplyHeld);
  c.answer.status = 0;
  c.answer.stream = false;
  c.MoveTo(Phase::Exchanging);
  auto link = ex_.Start(a, c);
  if (!link) {
    broken(c, link.error());
    return;
  }
  c.last.settings = ex_.Generation();
  c.link = std::move(*link);
  if (c.link->want() == Link::Want::Read) reached(c);
  if (c.link->want() == Link::Want::Done) answered(c);
}

void Bridge::advance(Call& c) {
  auto r = c.link->Advance();
  if (!r) {
    broken(c, r.error());
    return;
  }
  if (*r == Link::Want::Done) {
    answered(c);
    return;
  }
  if (*r == Link::Want::Read) reached(c);
  // Its reply is in: a host that keeps the stream open does not hold up
  // what comes next. The stream is closed.
  if (c.has(Call::kReplyRelayed)) (this->*stepsOf(c.kind).replied)(c);
  else if (c.has(Call::kReplyHeld)) era_.Held(c);
}

void Bridge::reached(Call& c) {
  c.Set(Call::kDelivered);
  outageEnds_.reset();
}

void Bridge::wait(Call& c, Clock::time_point until) {
  c.timer = until;
  c.MoveTo(Phase::Waiting);
}

void Bridge::abandon(Call& c) {
  era_.Abandoning(c);
  c.MoveTo(Phase::Abandoned);
}

void Bridge::finish(Call& c) { c.MoveTo(Phase::Finished); }

void Bridge::broken(Call& c, const Error& err) {
  if (c.answer.status == 0 && isConnectRefused(err)) {
    // The window is spent once per outage, by whatever met it first: once
    // it has passed, a message tries once and a refusal fails it at once.
    if (!outageEnds_) outageEnds_ = now + kRetryWindow;
    if (now <= *outageEnds_) {
      lastRefusal_ = err.Message();
      wait(c, now + kRetryPause);
      return;
    }
    // The host may come back on another port: the next message reads the
    // settings again.
    ex_.Forget();
  }
  (this->*stepsOf(c.kind).broken)(c, err);
}

bool Bridge::askedEnds(Call& c) {
  // The client was answered with a request for input: the era gives the
  // call's end to its retry.
  if (!c.has(Call::kAsked)) return false;
  era_.Abandoning(c);
  c.MoveTo(Phase::Finished);
  return true;
}

void Bridge::relayBroken(Call& c, const Error& err) {
  int status = c.answer.status;
  if (status > 0 && status < 400 && takeUpAgain(c)) return;
  if (askedEnds(c)) {
    log_.Line("request failed: " + err.Message());
    return;
  }
  if (refusalStands(c)) return;
  const std::string& msg = err.Message();
  log_.Line("request failed: " + msg);
  if (c.OwesReply()) out_.WriteError(idOf(c), kErrorCode, "Kalvorn app unreachable: " + msg);
  c.MoveTo(Phase::Finished);
}

bool Bridge::refusalStands(Call& c) {
  if (!c.firstRefusal || c.has(Call::kRelayed)) return false;
  // The fresh settings did not get through either: the 401 stands.
  c.answer.status = 401;
  c.answer.errBody = std::move(*c.firstRefusal);
  c.answer.errSpans.reset();
  c.firstRefusal.reset();
  relayFailure(c);
  return true;
}

void Bridge::answered(Call& c) { (this->*stepsOf(c.kind).answered)(c); }

void Bridge::refused(Call& c) {
  if (era_.Refused(c)) return;
  if (c.answer.status == 401 && !c.has(Call::kRefreshed)) {
    c.Set(Call::kRefreshed);
    // Settings another call read since this one started count as fresh.
    if (c.last.settings != ex_.Generation() || ex_.Refresh()) {
      c.firstRefusal = std::move(c.answer.errBody);
      c.answer.errSpans.reset();
      attempt(c);
      return;
    }
  }
  if (!listAndRetry(c)) relayFailure(c);
}

void Bridge::sideAnswered(Call& c) {
  if (c.answer.status >= 400) {
    refused(c);
    return;
  }
  era_.Answered(c);
  c.MoveTo(Phase::Finished);
}

void Bridge::relayAnswer(Call& c) {
  int status = c.answer.status;
  if (status >= 400) {
    refused(c);
    return;
  }
  era_.Answered(c);
  if (c.answer.stream) {
    if (auto r = c.splitter.Finish(c); !r) {
      log_.Line("request failed: " + r.error().Message());
      if (c.OwesReply()) out_.WriteError(idOf(c), kErrorCode, "Kalvorn app unreachable: " + r.error().Message());
      c.MoveTo(Phase::Finished);
      return;
    }
    if (c.has(Call::kReplyHeld)) {
      era_.Held(c);
      return;
    }
    if (takeUpAgain(c)) return;
    if (askedEnds(c)) return;
  } else if (c.msg.kind != Message::Kind::Notification) {
    // A notification gets no line, whatever body the host sent with its 2xx.
    std::string_view body = c.answer.body.view();
    Shown shown;
    if (c.has(Call::kTranslated) && !body.empty() && era_.Watches(c, body)) {
      Envelope e = Envelope::Of(body, members_);
      shown = era_.Show(c, e, c.isRequest() && e.IsReplyTo(c.hostID()));
      if (shown.what == Shown::Hold) {
        c.Set(Call::kReplyHeld);
        era_.Held(c);
        return;
      }
      if (shown.what == Shown::Drop) body = {};
      if (shown.what == Shown::Instead) body = shown.text;
    }
    bool some = !body.empty();
    if (some) c.Set(Call::kRelayed);
    std::optional<std::string> instead;
    if (some && c.isRequest()) instead = learnFrom(c, body);
    out_.WriteMessage(instead ? std::string_view(*instead) : body);
    c.answer.body.release();
  }
  // An empty answer suits a notification or a response, but a client waits
  // for ever on a request that gets no reply at all.
  bool answeredIt = c.has(c.answer.stream ? Call::kReplyRelayed : Call::kRelayed);
  if (c.isRequest() && !answeredIt) {
    std::string st = std::to_string(status);
    log_.Line("upstream " + st + ": no reply to a request");
    out_.WriteError(idOf(c), kErrorCode, "Kalvorn /mcp returned " + st + " without a reply");
  }
  c.MoveTo(Phase::Finished);
}

void Bridge::relayFailure(Call& c) {
  log_.Line("upstream " + std::to_string(c.answer.status) + ": " + truncate(c.answer.errBody));
  (this->*stepsOf(c.kind).failed)(c);
}

void Bridge::relayRefusal(Call& c) {
  if (c.OwesReply()) {
    // The host's own error for this request (an unsupported version with the
    // ones it supports, headers that do not match) says more than ours.
    if (c.isRequest() && !c.answer.errCut && c.ErrEnvelope(members_).IsErrorFor(c.hostID(), members_)) {
      // Under the client's own id, when the era sent it under another.
      if (c.hostID() != c.msg.id) out_.WriteMessage(c.ErrEnvelope(members_).WithID(c.msg.id));
      else out_.WriteMessage(c.answer.errBody);
      c.Set(Call::kReplyRelayed);
    } else {
      out_.WriteError(idOf(c), kErrorCode, "Kalvorn /mcp returned " + std::to_string(c.answer.status));
    }
  }
  c.MoveTo(Phase::Finished);
}

bool Bridge::takeUpAgain(Call& c) {
  bool owed = c.policy().owesReply && c.isRequest() && !c.has(Call::kReplyRelayed);
  const std::string& last = c.splitter.LastEventID();
  if (!c.answer.stream || !owed || last.empty()) return false;
  // Only a stream whose last event id moved on is taken up again: from the
  // same id the host would send the same events again, or none.
  if (last == c.lastEventID) return false;
  auto delay = reopenAfter(c, kResumeDelay, kMaxEmptyTakeUps);
  if (!delay) {
    log_.Line("event stream ended " + std::to_string(c.emptyReopens) + " times in a row with nothing: given up");
    return false;
  }
  wait(c, now + *delay);
  return true;
}

std::optional<Clock::duration> Bridge::reopenAfter(Call& c, Clock::duration usual, int maxEmpty) {
  // Something new is a relayed message, or a new id on an event with data
  // (a host priming the stream for its next part). Events with only an id
  // are not: they would let a host keep a stream going for ever.
  const std::string& last = c.splitter.LastEventID();
  bool fresh = c.answer.events > 0 || (c.splitter.DataEvents() > 0 && !last.empty() && last != c.lastEventID);
  c.emptyReopens = fresh ? 0 : c.emptyReopens + 1;
  if (c.emptyReopens > maxEmpty) return std::nullopt;
  if (!last.empty()) c.lastEventID = last;
  long ms = c.splitter.RetryMillis();
  Clock::duration delay = ms >= 0 ? Clock::duration(std::chrono::milliseconds(std::min(ms, 30000L))) : usual;
  delay = std::max<Clock::duration>(delay, kReopenFloor);
  for (int i = 1; i < c.emptyReopens && delay < kReopenCeiling; ++i) delay *= 2;
  return std::min<Clock::duration>(delay, kReopenCeiling);
}

// ---------------------------------------------------------------- what calls receive

void Bridge::Head(Call& c) {
  outageEnds_.reset();
  era_.Head(c);
}

void Bridge::Event(Call& c, std::string_view data) {
  // Read once, and only when something asks: most events of a stream that
  // replied already are relayed unread.
  std::optional<Envelope> env;
  auto read = [&]() -> const Envelope& {
    if (!env) env = Envelope::Of(data, members_);
    return *env;
  };
  // A line whose kind cannot be told but that has an id takes a reply to it
  // as its own, as a request does.
  bool owed = c.isRequest() || (c.msg.kind == Message::Kind::Other && c.msg.hasId);
  bool reply = !c.has(Call::kReplyRelayed) && owed && read().IsReplyTo(c.hostID());
  if (!reply && c.policy().relays && !c.has(Call::kReplyRelayed) && read().IsReply()) {
    // A reply to another request on a stream the client sees (a request's,
    // a listen's, the session's, which carries none) is the host's fault:
    // relayed, it could answer an id twice, or one the client never used.
    if (!strayReplySaid_) log_.Line("a reply under another id on a request's stream: dropped");
    strayReplySaid_ = true;
    return;
  }
  if (!c.policy().relays) {
    // Nothing of the bridge's own requests reaches the client.
    if (reply) {
      assert(stepsOf(c.kind).reply && "a kind that does not relay takes its reply");
      (this->*stepsOf(c.kind).reply)(c, read());
    }
    else if (isToolsListChanged(data, read)) tools_.Changed();
    return;
  }
  Shown shown;
  if (c.has(Call::kTranslated) && era_.Watches(c, data)) {
    shown = era_.Show(c, read(), reply);
    if (shown.what == Shown::Hold) c.Set(Call::kReplyHeld);
    if (shown.what == Shown::Hold || shown.what == Shown::Drop) return;
    if (shown.what == Shown::Instead) data = shown.text;
  }
  std::optional<std::string> instead;
  if (reply) {
    c.Set(Call::kReplyRelayed);
    instead = learnFrom(c, data, shown.what == Shown::Instead ? nullptr : &read());
    // Some clients handle the lines of one read reply first: the reply waits
    // until its progress and other messages before it were read.
    if (c.has(Call::kRelayed)) out_.AwaitReader();
  } else if (isToolsListChanged(data, read)) {
    tools_.Changed();
  }
  out_.WriteMessage(instead ? std::string_view(*instead) : data);
  c.Set(Call::kRelayed);
}

void Bridge::Moved(const Call& c, Phase from, Phase to) {
  if (!trace) return;
  std::string line = "call ";
  line += PolicyOf(c.kind).name;
  if (c.msg.hasId || c.msg.hasMethod) {
    line += ' ';
    line += truncate(c.msg.hasId ? c.msg.id : c.msg.method);
  }
  line += ": ";
  line += PhaseName(from);
  line += " -> ";
  line += PhaseName(to);
  log_.Line(line);
}

std::optional<std::string> Bridge::learnFrom(const Call& c, std::string_view reply, const Envelope* read) {
  const auto learns = c.msg.rule->learns;
  if (learns == MethodRule::Learns::Nothing) return std::nullopt;
  Envelope e = read ? *read : Envelope::Of(reply, members_);
  if (learns != MethodRule::Learns::Tools) {
    era_.Learn(c, e);
    return std::nullopt;
  }
  std::vector<ToolHeaders::Rejection> rejected;
  std::string kept;
  tools_.Learn(e, &rejected, &kept);
  for (const auto& r : rejected)
    log_.Line("tool " + Quote(truncate(r.tool)) + " left out of the tools/list result: " + r.reason);
  if (!rejected.empty()) return kept;
  return std::nullopt;
}

// ---------------------------------------------------------------- the tools, listed again

bool Bridge::listAndRetry(Call& c) {
  if (!c.msg.rule->paramHeaders || c.has(Call::kToolsListed) || !c.msg.hasName || c.answer.errCut) return false;
  int64_t code = 0;
  if (!c.ErrEnvelope(members_).IsErrorFor(c.hostID(), members_, &code) || code != kHeaderMismatch) return false;
  if (tools_.Current(c.msg.name)) {
    // Known as it is now: listing again would teach nothing. But the
    // annotations may have come after the attempt went out (the client's
    // own tools/list answered meanwhile): then it lacked what they give.
    HeaderLines wanted;
    tools_.Append(c.msg, wanted);
    if (wanted == c.last.params) return false;
    log_.Line("upstream " + std::to_string(c.answer.status) + ": header mismatch for tool " +
              Quote(truncate(c.msg.name)) + ", whose annotations came after the call went out: sending it again");
    c.Set(Call::kToolsListed);
    attempt(c);
    return true;
  }
  log_.Line("upstream " + std::to_string(c.answer.status) + ": header mismatch for tool " +
            Quote(truncate(c.msg.name)) + ": listing the tools, then sending it again");
  c.Set(Call::kToolsListed);
  c.MoveTo(Phase::AwaitTools);
  listing_.waiting.push_back(c.shared_from_this());
  if (auto l = listing_.page.lock(); l && !l->Ended()) return true;
  // The refused call's own _meta: a host of the newest revision wants the
  // version, client and capabilities on every request.
  listing_.meta.clear();
  if (std::string_view meta = c.msg.meta(); json::KindOf(meta) == json::Kind::Object) listing_.meta = meta;
  listing_.pages = 0;
  startToolListing("");
  return true;
}

void Bridge::startToolListing(std::string_view cursor) {
  const std::string& meta = listing_.meta;
  std::string line =
      R"({"jsonrpc":"2.0","id":)" + OwnID("tools", ++listing_.made) + R"(,"method":"tools/list","params":{)";
  if (!meta.empty()) line.append(R"("_meta":)").append(meta);
  if (!cursor.empty()) line.append(meta.empty() ? "" : ",").append(R"("cursor":)").append(cursor);
  line += "}}";
  ++listing_.pages;
  listing_.cursor.clear();
  listing_.page = Launch(Kind::ToolListing, Classify(line, members_));
}

void Bridge::toolListingReply(Call& c, const Envelope& reply) {
  c.Set(Call::kReplyRelayed);
  tools_.Learn(reply);
  if (auto next = NextCursor(reply)) listing_.cursor = *next;
}

void Bridge::toolListingAnswered(Call& c) {
  if (c.answer.status >= 400) {
    refused(c);
    return;
  }
  if (c.answer.stream) {
    if (auto r = c.splitter.Finish(c); !r) {
      log_.Line("the bridge's tools/list failed: " + r.error().Message());
      toolListingEnded(c, false);
      return;
    }
  } else if (Envelope e = Envelope::Of(c.answer.body.view(), members_); e.IsReplyTo(c.msg.id)) {
    toolListingReply(c, e);
  }
  if (!c.has(Call::kReplyRelayed)) {
    log_.Line("upstream " + std::to_string(c.answer.status) + ": no reply to the bridge's tools/list");
    toolListingEnded(c, false);
    return;
  }
  nextToolListingPage(c);
}

void Bridge::toolListingBroken(Call& c, const Error& err) {
  if (refusalStands(c)) return;
  log_.Line("request failed: " + err.Message());
  // A stream broken after its reply came took nothing from the page.
  if (c.has(Call::kReplyRelayed)) nextToolListingPage(c);
  else toolListingEnded(c, false);
}

void Bridge::nextToolListingPage(Call& c) {
  c.MoveTo(Phase::Finished);
  if (!listing_.cursor.empty() && listing_.pages < kMaxListingPages) {
    startToolListing(std::string(listing_.cursor));
    return;
  }
  toolListingEnded(c, true);
}

void Bridge::toolListingEnded(Call& c, bool ok) {
  if (!c.Ended()) c.MoveTo(Phase::Finished);
  auto waiting = std::move(listing_.waiting);
  listing_.waiting.clear();
  for (auto& weak : waiting) {
    auto w = weak.lock();
    if (!w || w->phase() != Phase::AwaitTools) continue;
    // Without the list, the host's refusal is the answer.
    if (ok) attempt(*w);
    else relayFailure(*w);
  }
}

size_t Bridge::count(Kind k) const {
  return static_cast<size_t>(
      std::count_if(calls_.begin(), calls_.end(), [k](const auto& c) { return c->kind == k && !c->Ended(); }));
}

// Only the client's own requests can be cancelled: the bridge's carry ids
// the client may also use.
Call* Bridge::findRequest(std::string_view id) const {
  for (const auto& c : calls_)
    if (c->policy().owesReply && !c->Ended() && c->isRequest() && SameID(c->msg.id, id)) return c.get();
  return nullptr;
}

}  // namespace kalvorn::mcpcmd
