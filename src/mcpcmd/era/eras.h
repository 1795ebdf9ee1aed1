// The era the bridge speaks to the host in: the core's one Era, which hands
// each question to the era of the verdict on the host.
//
//   Unknown  nothing asked yet: messages are relayed (the session era)
//   Probing  the client opened with initialize and translation is on: a
//            server/discover went to the host, and the initialize waits
//   Legacy   the host turned the probe down: relayed, with its session
//   Modern   the host answered it naming 2026-07-28: the client is served
//            by the bridge in its own revision (ModernEra)
//   Older    the client writes 2026-07-28 and the host turned a request of
//            it down as a host of the older revisions does: the client is
//            served by the bridge in its revision, on a session the bridge
//            keeps with the host (OlderEra)
//
//   Unknown -> Probing -> Legacy | Modern
//   Unknown -> Older
//   Legacy | Modern -> Probing   an answer contradicts the verdict: the host
//                                was replaced by one of the other era
//   Older -> Unknown             a translated request refused for want of
//                                2026-07-28: it goes again as it came
//
// The probe is sent once per process, with the client's own clientInfo and
// capabilities, and again only when an answer contradicts the verdict: a
// translated request refused with no error of its own (a host with
// sessions), or a relayed one refused for want of 2026-07-28. The request
// that met it waits for the new verdict, then goes again in its era (once).
#pragma once

#include <memory>
#include <vector>

#include "mcpcmd/era/era.h"
#include "mcpcmd/era/modern.h"
#include "mcpcmd/era/older.h"
#include "mcpcmd/era/session.h"

namespace kalvorn::mcpcmd {

class Eras final : public Era {
 public:
  enum class Verdict : uint8_t { Unknown, Probing, Legacy, Modern, Older };

  explicit Eras(EraCore& core) : core_(core), legacy_(core), modern_(core), older_(core, legacy_) {}

  // Whether a 2025 client is served in its revision by the bridge when the
  // host speaks 2026-07-28; off, every message is relayed.
  bool translate = false;

  const Session& session() const { return legacy_.session(); }

  bool Read(const Message& m) override;
  bool MaySend(Call& c) override;
  void Address(Call& c, Attempt& a) override;
  void Head(Call& c) override { current().Head(c); }
  bool Refused(Call& c) override;
  void Answered(const Call& c) override { current().Answered(c); }
  void Learn(const Call& c, const Envelope& reply) override { current().Learn(c, reply); }
  Shown Show(Call& c, const Envelope& e, bool reply) override { return translator(c).Show(c, e, reply); }
  bool Watches(const Call& c, std::string_view data) const override {
    return c.has(Call::kOlder) ? older_.Watches(c, data) : modern_.Watches(c, data);
  }
  void Held(Call& c) override { translator(c).Held(c); }
  // Only a translated call has rounds or requests for input to take back.
  void Abandoning(Call& c) override {
    if (c.has(Call::kTranslated)) translator(c).Abandoning(c);
  }
  void OwnReply(Call& c, const Envelope& reply) override;
  void OwnReplied(Call& c) override;
  void OwnAnswered(Call& c) override;
  void OwnBroken(Call& c, const Error& err) override;
  void End(Exchanger& ex, Clock::duration limit) override { legacy_.End(ex, limit); }

 private:
  Era& current() {
    if (verdict_ == Verdict::Modern) return modern_;
    if (verdict_ == Verdict::Older) return older_;
    return legacy_;
  }
  // The era that translated a call marked kTranslated, which sorts what it receives.
  Era& translator(const Call& c) {
    if (c.has(Call::kOlder)) return older_;
    return modern_;
  }
  // A refusal that settles or unsettles the verdict on a 2026-07-28 client.
  bool olderRefused(Call& c);
  // A step of the session's set-up ended: a refused set-up unsettles it.
  void settled(const Call& c);
  // The era whose own call a call of this kind is; none for the probe,
  // which is this one's.
  Era* ownerOf(Kind k);
  void probe();
  // Whether a failed answer says the host is not of the era of the verdict.
  bool contradicts(Call& c);
  // The probe ended: the verdict, and the calls that waited for it go on.
  void decide(Call& probe);

  EraCore& core_;
  SessionEra legacy_;
  ModernEra modern_;
  OlderEra older_;
  Verdict verdict_ = Verdict::Unknown;
  bool accepted_ = false;  // the probe's reply named 2026-07-28
  bool ready_ = false;     // the client said notifications/initialized
  uint64_t probes_ = 0;
  std::vector<std::weak_ptr<Call>> waiting_;
  std::vector<json::Member> members_;
};

}  // namespace kalvorn::mcpcmd
