#include "mcpcmd/era/eras.h"

#include <iterator>

namespace kalvorn::mcpcmd {

namespace {

// The host does not speak the version a request named.
constexpr int64_t kUnsupportedVersion = -32022;

}  // namespace

Era* Eras::ownerOf(Kind k) {
  // Per kind, in the order of Kind: the core's own (none), the session
  // era's, the probe (this one's), the modern era's listen, the older
  // era's errands.
  enum Owner : uint8_t { Core, Legacy, Self, Modern, Older };
  static constexpr Owner kOwners[] = {Core, Core, Core, Legacy, Legacy, Core, Self, Modern, Older};
  static_assert(std::size(kOwners) == static_cast<size_t>(Kind::Errand) + 1);
  switch (kOwners[static_cast<int>(k)]) {
    case Legacy: return &legacy_;
    case Modern: return &modern_;
    case Older: return &older_;
    default: return nullptr;
  }
}

bool Eras::Read(const Message& m) {
  // The session era keeps the client's set-up lines whatever the verdict:
  // a host replaced by one of the older revisions may want them.
  legacy_.Read(m);
  if (translate && m.rule->opensSession) modern_.Opened(m);
  if (m.rule->sessionReady) ready_ = true;
  if (verdict_ == Verdict::Older) return older_.Read(m);
  return verdict_ == Verdict::Modern && modern_.Read(m);
}

bool Eras::MaySend(Call& c) {
  if (c.kind == Kind::Probe) return true;
  Era* owner = ownerOf(c.kind);
  // The session's stream carries what the older era sorts for its client.
  if (verdict_ == Verdict::Older && c.kind == Kind::SessionStream && !c.has(Call::kTranslated)) {
    c.Set(Call::kTranslated);
    c.Set(Call::kOlder);
  }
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

bool Eras::olderRefused(Call& c) {
  if (verdict_ == Verdict::Unknown && older_.TurnedDown(c, members_)) {
    verdict_ = Verdict::Older;
    older_.Enter(c);
    return true;
  }
  if (verdict_ != Verdict::Older) return false;
  // One sent as the client wrote it before the verdict.
  if (older_.TurnedDown(c, members_)) {
    older_.Adopt(c);
    return true;
  }
  if (c.has(Call::kReprobed) || !older_.Contradicts(c, members_)) return false;
  c.Set(Call::kReprobed);
  core_.log().Line("upstream " + std::to_string(c.answer.status) + ": the host is not of the era it was; sending as the client wrote");
  verdict_ = Verdict::Unknown;
  older_.Leave();
  c.Revert();
  core_.Send(c);
  return true;
}

bool Eras::Refused(Call& c) {
  if (translate && olderRefused(c)) return true;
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
  // The older era addresses its translated lines with the session's version.
  if (c.has(Call::kOlder) && c.kind != Kind::SessionStream) owner = &older_;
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
  settled(c);
}

void Eras::settled(const Call& c) {
  // A host that refuses the session the bridge opens for a 2026-07-28
  // client is no host of the older revisions: the client's lines go as
  // they come again (the calls that waited had the first refusal).
  const Session& s = legacy_.session();
  if (verdict_ != Verdict::Older || c.kind != Kind::SessionSetup || s.settingUp() || !s.failed()) return;
  verdict_ = Verdict::Unknown;
  older_.Leave();
}

void Eras::OwnAnswered(Call& c) {
  if (Era* owner = ownerOf(c.kind)) {
    owner->OwnAnswered(c);
    settled(c);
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
  settled(c);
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
