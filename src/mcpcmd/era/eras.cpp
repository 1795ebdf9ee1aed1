#include "mcpcmd/era/eras.h"

#include <iterator>

#include "mcpcmd/headers.h"

namespace kalvorn::mcpcmd {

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
  return verdict_ == Verdict::Modern && modern_.Read(m);
}

bool Eras::MaySend(Call& c) {
  if (c.kind == Kind::Probe) return true;
  if (translate && c.msg.rule->opensSession && c.msg.kind == Message::Kind::Request &&
      (verdict_ == Verdict::Unknown || verdict_ == Verdict::Probing)) {
    if (verdict_ == Verdict::Unknown) probe();
    c.MoveTo(Phase::AwaitSession);
    waiting_.push_back(c.weak_from_this());
    return false;
  }
  Era* owner = ownerOf(c.kind);
  return (owner ? *owner : current()).MaySend(c);
}

void Eras::Address(Call& c, Attempt& a) {
  if (c.kind == Kind::Probe) {
    AppendMessageHeaders(a.headLines, c.msg, "", "");
    return;
  }
  Era* owner = ownerOf(c.kind);
  (owner ? *owner : current()).Address(c, a);
}

void Eras::probe() {
  verdict_ = Verdict::Probing;
  std::string line = R"({"jsonrpc":"2.0","id":)" + OwnID("discover", 1) +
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
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& weak : waiting)
    if (auto w = weak.lock(); w && w->phase() == Phase::AwaitSession) core_.Send(*w);
}

}  // namespace kalvorn::mcpcmd
