/*
 * Gives the eras what they share: the headers of an attempt, small lookups in JSON already
 * validated, and the life of a stream held open. For that stream, Answered and Broken sort out how
 * an exchange finished and either close it or pass to Ended, which asks the core for a delay and
 * then schedules the next attempt or gives up.
 */
#include "mcpcmd/era/era.h"

#include "base/quote.h"
#include "base/timings.h"
#include "mcpcmd/headers.h"

namespace kalvorn::mcpcmd {

using namespace std::chrono_literals;

namespace {

const auto kReopenDelay = Shortened(500ms);
constexpr int kMaxEmptyReopens = 6;

}  // namespace

void AddressWith(Call& c, Attempt& a, std::string_view version, std::string_view session, bool ownVersion) {
  static const Message kNoMessage;
  AppendMessageHeaders(a.headLines, a.get ? kNoMessage : c.msg, version, session, ownVersion);
  c.last.session = std::string(session);
}

// The view returned points into the text of `object`, so it outlasts a refill of `scratch` but not
// that text.
std::string_view MemberValue(std::string_view object, std::string_view key, std::vector<json::Member>& scratch) {
  if (json::KindOf(object) != json::Kind::Object) return {};
  json::ReadMembers(object, scratch);
  std::string_view found;
  for (const auto& m : scratch)
    if (m.key == key) found = m.value;
  return found;
}

bool IsTrue(std::string_view object, std::string_view key, std::vector<json::Member>& scratch) {
  // The raw text is compared, so the string "true", with its quotes, does not count.
  return MemberValue(object, key, scratch) == "true";
}

std::string StringOf(std::string_view raw) {
  return json::KindOf(raw) == json::Kind::String ? json::DecodeString(raw) : std::string();
}

std::string Quoted(std::string_view s) {
  std::string out;
  json::AppendString(out, s);
  return out;
}

void Standing::Answered(EraCore& core, Call& c) const {
  int status = c.answer.status;
  if (status >= 400) {
    // A quiet 405 skips only the log line; the stream is closed all the same.
    if (status != 405 || !quiet405)
      core.log().Line("upstream " + std::to_string(status) + " to the " + std::string(name) + ": " +
                      truncate(c.answer.errBody));
    c.MoveTo(Phase::Finished);
    return;
  }
  if (c.answer.stream)
    if (auto r = c.splitter.Finish(c); !r) {
      core.log().Line(std::string(name) + " failed: " + r.error().Message());
      c.MoveTo(Phase::Finished);
      return;
    }
  Ended(core, c);
}

void Standing::Broken(EraCore& core, Call& c, const Error& err) const {
  int status = c.answer.status;
  // A break after an accepted head counts as an ordinary end and may reopen; with no status, or a
  // refusal, the stream is closed.
  if (status > 0 && status < 400) {
    Ended(core, c);
    return;
  }
  core.log().Line("request failed: " + err.Message());
  c.MoveTo(Phase::Finished);
}

void Standing::Ended(EraCore& core, Call& c) const {
  auto delay = core.ReopenAfter(c, kReopenDelay, kMaxEmptyReopens);
  if (!delay) {
    core.log().Line("the " + std::string(name) + " ended " + std::to_string(c.emptyReopens) +
                    " times in a row with nothing: left closed");
    c.MoveTo(Phase::Finished);
    return;
  }
  core.SendAt(c, core.Now() + *delay);
}

}  // namespace kalvorn::mcpcmd
