#include "mcpcmd/era/session.h"

#include <iterator>

#include "base/quote.h"
#include "mcpcmd/headers.h"

namespace kalvorn::mcpcmd {

namespace {

// The stream is optional: a host that offers none answers 405.
constexpr Standing kStream{"standing stream", true};

}  // namespace

// ---------------------------------------------------------------- the state

void Session::Remember(const Message& m) {
  if (m.rule->opensSession) initLine_ = m.line;
  if (m.rule->sessionReady) initializedLine_ = m.line;
}

void Session::Adopt(std::string_view id) {
  id_ = std::string(id);
  if (state_ == State::None) state_ = State::Active;
}

Message Session::BeginSetUp(std::vector<json::Member>& scratch) {
  state_ = State::SettingUp;
  id_.clear();
  return Classify(initLine_, scratch);
}

std::optional<Message> Session::NextStep(std::vector<json::Member>& scratch) const {
  if (initializedLine_.empty()) return std::nullopt;
  return Classify(initializedLine_, scratch);
}

std::vector<std::shared_ptr<Call>> Session::EndSetUp(bool ok) {
  state_ = id_.empty() ? State::None : State::Active;
  failed_ = !ok;
  std::vector<std::shared_ptr<Call>> calls;
  for (auto& w : waiting_)
    if (auto c = w.lock()) calls.push_back(std::move(c));
  waiting_.clear();
  return calls;
}

// ---------------------------------------------------------------- the era

static_assert(static_cast<int>(Kind::SessionSetup) == static_cast<int>(Kind::SessionStream) + 1);

const SessionEra::Own SessionEra::kOwn[] = {
    {false, &SessionEra::streamReplied, &SessionEra::streamAnswered, &SessionEra::streamBroken},  // SessionStream
    {true, &SessionEra::stepReplied, &SessionEra::stepAnswered, &SessionEra::stepBroken},         // SessionSetup
};

const SessionEra::Own* SessionEra::ownOf(Kind k) {
  int i = static_cast<int>(k) - static_cast<int>(Kind::SessionStream);
  return i >= 0 && i < static_cast<int>(std::size(kOwn)) ? &kOwn[i] : nullptr;
}

bool SessionEra::MaySend(Call& c) {
  // Nothing goes out on a session half set up again.
  const Own* own = ownOf(c.kind);
  if (!session_.settingUp() || (own && own->passesSetUp)) return true;
  park(c);
  return false;
}

void SessionEra::Address(Call& c, Attempt& a) { AddressWith(c, a, session_.version(), session_.id()); }

void SessionEra::Head(Call& c) {
  // The session id is taken from the answer to an initialize alone: any
  // other answer could name a session nobody set up.
  int status = c.answer.status;
  if (c.answer.session.empty() || status < 200 || status >= 300 || !c.msg.rule->opensSession) return;
  if (!IsPlainValue(c.answer.session)) {
    // It could only go back in another form, which the host would not know.
    if (!badSessionSaid_)
      core_.log().Line("session id " + Quote(truncate(c.answer.session)) +
                       " is not plain visible ASCII: going on without a session");
    badSessionSaid_ = true;
    return;
  }
  session_.Adopt(c.answer.session);
}

bool SessionEra::Refused(Call& c) {
  if (c.last.session.empty() || c.has(Call::kSessionRetried) || !session_.CanSetUp()) return false;
  int status = c.answer.status;
  // A host of the older revisions may say 400 for a session it does not
  // know; a 400 that is the request's own JSON-RPC error is about the request.
  bool gone = status == 404 || (status == 400 && c.isRequest() &&
                                (c.answer.errCut || !c.ErrEnvelope(members_).IsErrorFor(c.hostID(), members_)));
  if (!gone) return false;
  c.Set(Call::kSessionRetried);
  if (session_.state() == Session::State::Active && session_.id() != c.last.session) {
    // A newer session is up already: the call goes again on it.
    core_.Send(c);
    return true;
  }
  if (!session_.settingUp()) {
    core_.log().Line("upstream " + std::to_string(status) + ": session lost, setting it up again");
    beginSetUp();
  }
  park(c);
  return true;
}

void SessionEra::Answered(const Call& c) {
  // What a host with sessions sends outside any request (elicitation,
  // sampling, list changes) comes on a stream of the session's own, which
  // it may use once the client said it is ready.
  if (c.msg.rule->sessionReady && !session_.id().empty()) openStream();
}

void SessionEra::Learn(const Call& c, const Envelope& reply) {
  if (c.msg.rule->learns != MethodRule::Learns::Version) return;
  if (std::string v = NegotiatedVersion(reply); !v.empty()) {
    session_.Agreed(std::move(v));
    session_.Initialized(reply.exactResult());
  }
}

void SessionEra::OwnReply(Call& c, const Envelope& reply) {
  c.Set(Call::kReplyRelayed);
  Learn(c, reply);
}

void SessionEra::OwnReplied(Call& c) { (this->*ownOf(c.kind)->replied)(c); }
void SessionEra::OwnAnswered(Call& c) { (this->*ownOf(c.kind)->answered)(c); }
void SessionEra::OwnBroken(Call& c, const Error& err) { (this->*ownOf(c.kind)->broken)(c, err); }

void SessionEra::End(Exchanger& ex, Clock::duration limit) {
  if (session_.id().empty()) return;
  ex.End(MessageHeaders(Message(), session_.version(), session_.id()), limit);
}

// ---------------------------------------------------------------- set up again

bool SessionEra::SetUpFor(Call& c) {
  if (!session_.CanSetUp()) return false;
  if (!session_.settingUp()) beginSetUp();
  park(c);
  return true;
}

void SessionEra::stepAnswered(Call& c) {
  int status = c.answer.status;
  if (status >= 400)
    core_.log().Line("upstream " + std::to_string(status) + " to the session's set-up: " + truncate(c.answer.errBody));
  bool ok = status >= 200 && status < 300;
  if (ok && c.answer.stream && !c.has(Call::kReplyRelayed)) (void)c.splitter.Finish(c);
  if (ok && !c.answer.stream && c.isRequest())
    if (Envelope e = Envelope::Of(c.answer.body.view(), members_); e.IsReplyTo(c.msg.id)) Learn(c, e);
  stepEnded(c, ok);
}

void SessionEra::stepBroken(Call& c, const Error& err) {
  core_.log().Line("request failed: " + err.Message());
  stepEnded(c, c.has(Call::kReplyRelayed));
}

void SessionEra::park(Call& c) {
  // One that waited for the host's era waits on, now for the session.
  if (c.phase() != Phase::AwaitSession) c.MoveTo(Phase::AwaitSession);
  session_.Await(c.shared_from_this());
}

void SessionEra::beginSetUp() {
  if (auto s = session_.stream.lock(); s && !s->Ended()) s->MoveTo(Phase::Abandoned);
  core_.Launch(Kind::SessionSetup, session_.BeginSetUp(members_));
}

void SessionEra::stepEnded(Call& step, bool ok) {
  step.MoveTo(Phase::Finished);
  if (ok && step.msg.rule->opensSession) {
    if (auto next = session_.NextStep(members_)) {
      core_.Launch(Kind::SessionSetup, std::move(*next));
      return;
    }
  }
  auto waiting = session_.EndSetUp(ok);
  if (ok && !session_.id().empty()) openStream();
  for (auto& w : waiting) {
    if (w->phase() != Phase::AwaitSession) continue;
    // A call that met the loss gets it as its answer when the set-up failed;
    // one that merely started meanwhile goes now.
    if (!ok && w->answer.status >= 400) core_.Fail(*w);
    else core_.Send(*w);
  }
}

// ---------------------------------------------------------------- the session's stream

void SessionEra::openStream() {
  auto old = session_.stream.lock();
  if (old && !old->Ended()) {
    if (old->last.session == session_.id()) return;
    old->MoveTo(Phase::Abandoned);  // left from an earlier session
  }
  session_.stream = core_.Launch(Kind::SessionStream, Message());
}

void SessionEra::streamAnswered(Call& c) { kStream.Answered(core_, c); }
void SessionEra::streamBroken(Call& c, const Error& err) { kStream.Broken(core_, c, err); }

}  // namespace kalvorn::mcpcmd
