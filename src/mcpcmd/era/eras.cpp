#include "mcpcmd/era/eras.h"

#include <iterator>

namespace kalvorn::mcpcmd {

namespace {

// The host does not speak the version a request named.
constexpr int64_t kUnsupportedVersion = -32022;

}  // namespace

Era* Eras::ownerOf(Kind k) {
  // Per kind, in the order of Kind: the core's own (none), the session
  // era's, the probe (this one's), the modern era's listen.
  enum Owner : uint8_t { Core, Legacy, Self, Modern };
  static constexpr Owner kOwners[] = {Core, Core, Core, Legacy, Legacy, Core, Self, Modern};
  static_assert(std::size(kOwners) == static_cast<size_t>(Kind::Subscription) + 1);
  switch (kOwners[static_cast<int>(k)]) {
    case Legacy: return &legacy_;
    case Modern: return &modern_;
    default: return nullptr;
  }
}

bool Eras::Read(const Message& m) {
  // The session era keeps the client's set-up lines whatever the verdict:
  // a host replaced by one of the older revisions may want them.
  legacy_.Read(m);
  if (translate && m.rule->opensSession) modern_.Opened(m);
  if (m.rule->sessionReady) ready_ = true;
  return verdict_ == Verdict::Modern && modern_.Read(m);
}

bool Eras::MaySend(Call& c) {
  if (c.kind == Kind::Probe) return true;
  Era* owner = ownerOf(c.kind);
  if (owner) return owner->MaySend(c);
  // Nothing goes while the host is asked which era it is of: it would go
  // in the wrong one, or in none.
  bool opens = translate && c.msg.rule->opensSession && c.msg.kind == Message::Kind::Request;
  if (verdict_ == Verdict::Probing || (opens && verdict_ == Verdict::Unknown)) {
    if (verdict_ == Verdict::Unknown) probe();
    c.MoveTo(Phase::AwaitSession);
    waiting_.push_back(c.weak_from_this());
    return false;
  }
  return current().MaySend(c);
}

bool Eras::Refused(Call& c) {
  if (!translate || c.has(Call::kReprobed) || !contradicts(c)) return current().Refused(c);
  c.Set(Call::kReprobed);
  core_.log().Line("upstream " + std::to_string(c.answer.status) + ": the host is not of the era it was; asking it again");
  c.MoveTo(Phase::AwaitSession);
  waiting_.push_back(c.weak_from_this());
  if (verdict_ != Verdict::Probing) probe();
  return true;
}

bool Eras::contradicts(Call& c) {
  int status = c.answer.status;
  if (status != 400 && status != 404) return false;
  int64_t code = 0;
  bool own = !c.answer.errCut && c.ErrEnvelope(members_).IsErrorFor(c.hostID(), members_, &code);
  // A host of the newer revision answers a request's fault with an error of
  // that request's own; one with sessions refuses a request without one.
  if (verdict_ == Verdict::Modern) return c.has(Call::kTranslated) && !own;
  // A host of the newer revision alone refuses a request that names no
  // version of it, and says which it speaks.
  return verdict_ == Verdict::Legacy && own && code == kUnsupportedVersion &&
         c.answer.errBody.find(ModernEra::kVersion) != std::string::npos;
}

void Eras::Address(Call& c, Attempt& a) {
  if (c.kind == Kind::Probe) {
    // Its version is the one its _meta names; it goes on no session.
    AddressWith(c, a, "", "");
    return;
  }
  Era* owner = ownerOf(c.kind);
  (owner ? *owner : current()).Address(c, a);
}

void Eras::probe() {
  verdict_ = Verdict::Probing;
  std::string line = R"({"jsonrpc":"2.0","id":)" + OwnID("discover", ++probes_) +
                     R"(,"method":"server/discover","params":{"_meta":{)" + modern_.Meta() + "}}}";
  core_.Launch(Kind::Probe, Classify(line, members_));
}

void Eras::OwnReply(Call& c, const Envelope& reply) {
  if (Era* owner = ownerOf(c.kind)) {
    owner->OwnReply(c, reply);
    return;
  }
  c.Set(Call::kReplyRelayed);
  accepted_ = modern_.Discovered(reply);
}

void Eras::OwnReplied(Call& c) {
  if (Era* owner = ownerOf(c.kind)) owner->OwnReplied(c);
  else decide(c);
}

void Eras::OwnAnswered(Call& c) {
  if (Era* owner = ownerOf(c.kind)) {
    owner->OwnAnswered(c);
    return;
  }
  if (c.answer.status >= 200 && c.answer.status < 300 && !c.has(Call::kReplyRelayed)) {
    if (c.answer.stream) (void)c.splitter.Finish(c);
    else if (Envelope e = Envelope::Of(c.answer.body.view(), members_); e.IsReplyTo(c.msg.id)) OwnReply(c, e);
  }
  decide(c);
}

void Eras::OwnBroken(Call& c, const Error& err) {
  if (Era* owner = ownerOf(c.kind)) owner->OwnBroken(c, err);
  else decide(c);
}

void Eras::decide(Call& probe) {
  probe.MoveTo(Phase::Finished);
  // A host that turns the probe down is one of the older revisions: nothing
  // is logged, the initialize goes as it came.
  verdict_ = accepted_ ? Verdict::Modern : Verdict::Legacy;
  accepted_ = false;
  if (verdict_ == Verdict::Modern) modern_.Enter(ready_);
  else modern_.Leave();
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& weak : waiting) {
    auto w = weak.lock();
    if (!w || w->phase() != Phase::AwaitSession) continue;
    // A request sent translated to a host that keeps sessions goes as the
    // client wrote it, on a session set up for it.
    if (verdict_ == Verdict::Legacy && w->has(Call::kTranslated)) {
      w->Revert();
      if (legacy_.SetUpFor(*w)) continue;
    }
    core_.Send(*w);
  }
}

}  // namespace kalvorn::mcpcmd
