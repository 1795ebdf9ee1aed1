/*
 * Stands between a client of a 2025 revision and a host that speaks 2026-07-28, answering some
 * requests itself and rewriting the rest. What the client opened with becomes the metadata put on
 * later requests, and what the host's discovery said becomes the answer to initialize. A call
 * passes MaySend once untranslated: it is either finished here or marked kTranslated and sent.
 * When a result asks for input, Show keeps it, Held turns it into questions, Read collects the
 * answers, and retry sends the call again under a new id. Changes to readiness or subscriptions
 * end in refreshListen, which keeps one listen in step with the wanted filter.
 */
#include "mcpcmd/era/modern.h"

#include <algorithm>

#include "base/quote.h"
#include "debug_runtime.h"

namespace kalvorn::mcpcmd {

namespace {

// The revisions of the handshake era the bridge serves a client in; a client
// that asks for another gets the newest.
constexpr std::string_view kServed[] = {"2025-03-26", "2025-06-18", "2025-11-25"};
// The bridge's listen, opened again as the session's stream is.
constexpr Standing kListen{"bridge's listen", false};

// The host's capabilities as a 2025 client reads them: resources may be
// subscribed to, through the bridge's listen.
std::string servedCapabilities(std::string_view caps, std::vector<json::Member>& members) {
  // Adds the member when resources is an object that does not name subscribe; otherwise the text
  // is returned unchanged, even for "subscribe":false. So {"resources":{"listChanged":true}}
  // becomes {"resources":{"listChanged":true,"subscribe":true}}.
  std::string_view resources = MemberValue(caps, "resources", members);
  if (json::KindOf(resources) != json::Kind::Object || !MemberValue(resources, "subscribe", members).empty())
    return std::string(caps);
  // The lookups above used the same scratch vector, so the top-level members are read into it
  // afresh before the loop.
  json::ReadMembers(caps, members);
  std::string out = "{";
  for (const auto& m : members) {
    if (out.size() > 1) out += ',';
    out.append(m.rawKey).push_back(':');
    if (m.key != "resources") {
      out.append(m.value);
      continue;
    }
    // The braces are cut off and put back around the grown list. The comma depends on there being
    // content: both {} and { } give {"subscribe":true}.
    std::string_view inner = m.value.substr(1, m.value.size() - 2);
    bool empty = inner.find_first_not_of(" \t\r\n") == std::string_view::npos;
    out.append("{").append(inner).append(empty ? "" : ",").append("\"subscribe\":true}");
  }
  return out + "}";
}

}  // namespace

// ---------------------------------------------------------------- what the client opened with

void ModernEra::Opened(const Message& init) {
  // Both are kept as raw JSON, and a missing member leaves an empty string, which rebuildMeta
  // tests for by kind.
  clientInfo_ = std::string(MemberValue(init.params(), "clientInfo", members_));
  capabilities_ = std::string(MemberValue(init.params(), "capabilities", members_));
  rebuildMeta();
}

// Must run after a change to the client info, the capabilities or the level, since requests are
// given meta_ as it stands. The result is a bare member list without braces, ready to be merged
// into a _meta object. Client info that is no object is left out, while the capabilities member is
// written in any case, as {} if need be.
void ModernEra::rebuildMeta() {
  meta_ = "\"io.modelcontextprotocol/protocolVersion\":" + Quoted(kVersion);
  if (json::KindOf(clientInfo_) == json::Kind::Object)
    meta_.append(",\"io.modelcontextprotocol/clientInfo\":").append(clientInfo_);
  meta_.append(",\"io.modelcontextprotocol/clientCapabilities\":")
      .append(json::KindOf(capabilities_) == json::Kind::Object ? std::string_view(capabilities_) : "{}");
  if (!level_.empty()) meta_.append(",\"io.modelcontextprotocol/logLevel\":").append(level_);
}

// The version checks come before the first field is stored, so a reply that yields false leaves an
// earlier discovery intact. A list of "2025-11-25" and "2026-07-28" passes; one with "2025-11-25"
// alone does not.
bool ModernEra::Discovered(const Envelope& reply) {
  std::string_view result = reply.exactResult();
  std::string_view versions = MemberValue(result, "supportedVersions", members_);
  if (json::KindOf(versions) != json::Kind::Array) return false;
  std::vector<std::string_view> each;
  if (!json::ReadElements(versions, each)) return false;
  if (std::none_of(each.begin(), each.end(), [](std::string_view v) { return StringOf(v) == kVersion; })) return false;
  std::string_view caps = MemberValue(result, "capabilities", members_);
  // Falls back to {} because answerInitialize pastes this text into its result as a value.
  hostCapabilities_ = json::KindOf(caps) == json::Kind::Object ? std::string(caps) : "{}";
  std::string_view meta = MemberValue(result, "_meta", members_);
  serverInfo_ = std::string(MemberValue(meta, "io.modelcontextprotocol/serverInfo", members_));
  std::string_view instructions = MemberValue(result, "instructions", members_);
  instructions_ = json::KindOf(instructions) == json::Kind::String ? std::string(instructions) : "";
  toolsChange_ = IsTrue(MemberValue(hostCapabilities_, "tools", members_), "listChanged", members_);
  promptsChange_ = IsTrue(MemberValue(hostCapabilities_, "prompts", members_), "listChanged", members_);
  resourcesChange_ = IsTrue(MemberValue(hostCapabilities_, "resources", members_), "listChanged", members_);
  return true;
}

// Readiness is sticky here: passing false does not undo a notification MaySend already saw. Leave
// is what resets it.
void ModernEra::Enter(bool ready) {
  ready_ = ready_ || ready;
  refreshListen();
}

// The subscribed URIs and the log level survive, so a later Enter asks for the same resources
// again.
void ModernEra::Leave() {
  if (auto open = listen_.lock(); open && !open->Ended()) open->MoveTo(Phase::Abandoned);
  listening_.clear();
  ready_ = false;
}

// ---------------------------------------------------------------- the client's lines

bool ModernEra::Read(const Message& m) {
  if (m.kind != Message::Kind::Response || questions_.empty()) return false;
  auto it = std::find_if(questions_.begin(), questions_.end(), [&](const auto& q) { return SameID(q.first, m.id); });
  if (it == questions_.end()) return false;
  // Moved out before the erase, which invalidates the iterator; answered may also change
  // questions_ through fail.
  std::string id = std::move(it->first);
  Question q = std::move(it->second);
  questions_.erase(it);
  // q.call serves as a map key and is not dereferenced, as the call may be gone. The weak pointer
  // in the round tells whether it still lives.
  auto r = rounds_.find(q.call);
  // An answer to a question of a call that ended since is the bridge's to drop.
  if (r == rounds_.end()) return true;
  auto c = r->second.call.lock();
  if (!c || c->phase() != Phase::AwaitInput) return true;
  // Has to precede answered, which takes an empty question list as the sign that the round is
  // complete.
  std::erase(r->second.questions, id);
  answered(r->second, *c, Envelope::Of(m.line, members_), q);
  return true;
}

// True lets the call go to the host; false means it was dealt with here and finished.
bool ModernEra::MaySend(Call& c) {
  // A later attempt of a call translated already.
  if (c.has(Call::kTranslated)) return true;
  // An answer to no question of the bridge's: the host asks none.
  if (c.msg.kind == Message::Kind::Response) {
    core_.Finish(c);
    return false;
  }
  if (c.msg.kind == Message::Kind::Other) return true;
  using Served = MethodRule::Served;
  switch (c.msg.rule->served) {
    case Served::Forwarded: break;
    case Served::Dropped:
      // The notification itself stays with the bridge, but it is the signal that lets the listen
      // open.
      if (c.msg.rule->sessionReady) {
        ready_ = true;
        refreshListen();
      }
      core_.Finish(c);
      return false;
    case Served::Initialize: answerInitialize(c); return false;
    case Served::Empty:
      answer(c, "{}");
      core_.Finish(c);
      return false;
    case Served::SetLevel: setLevel(c); return false;
    case Served::Subscribe: subscribe(c, true); return false;
    case Served::Unsubscribe: subscribe(c, false); return false;
  }
  // Most lines say where the members go; the others are read again.
  const Message& m = c.msg;
  c.Rewrite(m.metaPlain ? WithMetaMembers(m.line, m.paramsAt, m.metaAt, meta_)
                        : Envelope::Of(m.line, members_).WithMeta(meta_, members_));
  // Set once the metadata is in, so that a repeated attempt takes the early return instead of
  // being translated twice.
  c.Set(Call::kTranslated);
  return true;
}

void ModernEra::Address(Call& c, Attempt& a) { AddressWith(c, a, kVersion, ""); }

// The id is raw JSON and goes in unquoted. The call is left open: callers finish it themselves.
void ModernEra::answer(const Call& c, std::string_view result) {
  std::string line = R"({"jsonrpc":"2.0","id":)";
  line.append(c.msg.id).append(R"(,"result":)").append(result).push_back('}');
  core_.out().WriteMessage(line);
}

void ModernEra::answerInitialize(Call& c) {
  std::string asked = StringOf(MemberValue(c.msg.params(), "protocolVersion", members_));
  // The last entry is the default, so kServed has to stay in ascending order. A client asking for
  // 2025-06-18 gets it; one asking for 2024-11-05 is offered 2025-11-25.
  std::string_view version = kServed[std::size(kServed) - 1];
  for (std::string_view v : kServed)
    if (v == asked) version = v;
  std::string result = "{\"protocolVersion\":" + Quoted(version);
  result.append(",\"capabilities\":").append(servedCapabilities(hostCapabilities_, members_));
  result.append(",\"serverInfo\":");
  if (json::KindOf(serverInfo_) == json::Kind::Object) result.append(serverInfo_);
  else result.append(R"({"name":"kalvorn","version":)").append(Quoted(kalvorn::kVersion)).push_back('}');
  // Kept as a raw JSON string, quotes included, so it is appended without quoting.
  if (!instructions_.empty()) result.append(",\"instructions\":").append(instructions_);
  result += '}';
  answer(c, result);
  core_.Finish(c);
}

void ModernEra::setLevel(Call& c) {
  std::string_view level = MemberValue(c.msg.params(), "level", members_);
  // A level that is no string changes nothing, yet the client still gets its {}. The raw text is
  // stored because rebuildMeta pastes it in directly.
  if (json::KindOf(level) == json::Kind::String) {
    level_ = std::string(level);
    rebuildMeta();
  }
  answer(c, "{}");
  core_.Finish(c);
}

void ModernEra::subscribe(Call& c, bool on) {
  std::string uri = StringOf(MemberValue(c.msg.params(), "uri", members_));
  bool known = std::find(uris_.begin(), uris_.end(), uri) != uris_.end();
  // A repeated URI is not added twice, so the filter stays the same and refreshListen leaves a
  // live listen alone.
  if (on && !uri.empty() && !known) uris_.push_back(uri);
  if (!on) std::erase(uris_, uri);
  answer(c, "{}");
  core_.Finish(c);
  refreshListen();
}

// ---------------------------------------------------------------- what the host sends

bool ModernEra::Watches(const Call& c, std::string_view data) const {
  // Its own listen, a reply to go under the client's id, or one that may ask.
  return listen_.lock().get() == &c || c.hostID() != c.msg.id ||
         (c.msg.rule->asksInput && data.find("input_required") != std::string_view::npos);
}

Shown ModernEra::Show(Call& c, const Envelope& e, bool reply) {
  if (listen_.lock().get() == &c) {
    // The bridge's own listen: its acknowledgment and its end are not the
    // client's to see.
    if (reply || SaysListening(e)) return {Shown::Drop, {}};
    return {};
  }
  if (!reply) return {};
  if (c.msg.rule->asksInput && StringOf(MemberValue(e.exactResult(), "resultType", members_)) == "input_required") {
    // Copied because Held reads it later, when the envelope may no longer be at hand. Going
    // through roundOf keeps the count of earlier rounds of this call.
    roundOf(c).asked = std::string(e.exactResult());
    return {Shown::Hold, {}};
  }
  rounds_.erase(&c);
  // After a retry the host knows the call by a minted id, so the client's own id is put back on
  // the final reply.
  if (c.hostID() != c.msg.id) return {Shown::Instead, e.WithID(c.msg.id)};
  return {};
}

// The map is keyed by address, so an entry counts as this call's when its weak pointer leads back
// to it. A new entry has an empty pointer and is filled in by the same branch.
ModernEra::Round& ModernEra::roundOf(Call& c) {
  Round& r = rounds_[&c];
  // One left by a call that was freed since, at the same place.
  if (r.call.lock().get() != &c) {
    r = Round();
    r.call = c.weak_from_this();
  }
  return r;
}

void ModernEra::Held(Call& c) {
  // Rounds of calls that ended another way (a failed retry) go now.
  std::erase_if(rounds_, [&](const auto& e) { return e.first != &c && e.second.call.expired(); });
  Round& r = roundOf(c);
  // Counted before the comparison: with a limit of 16, the sixteenth request for input is served
  // and the seventeenth ends the call.
  if (++r.rounds > kMaxRounds) {
    fail(r, c, "the host asked for input more than " + std::to_string(kMaxRounds) + " times");
    return;
  }
  // Read takes answers for a call in this phase and drops them otherwise.
  c.MoveTo(Phase::AwaitInput);
  std::string_view state = MemberValue(r.asked, "requestState", members_);
  // An absent state is kept apart from a present one, so retry echoes the member just when the
  // host sent it.
  r.state = state.empty() ? std::nullopt : std::optional<std::string>(state);
  r.answers.clear();
  r.questions.clear();
  std::string_view asks = MemberValue(r.asked, "inputRequests", members_);
  if (json::KindOf(asks) == json::Kind::Object) {
    // A vector of its own, since the loop body overwrites members_ with its lookups.
    std::vector<json::Member> each;
    json::ReadMembers(asks, each);
    for (const auto& q : each) {
      std::string method = StringOf(MemberValue(q.value, "method", members_));
      std::string_view params = MemberValue(q.value, "params", members_);
      // An entry without a method yields no question and no entry in inputResponses.
      if (method.empty()) continue;
      std::string id = OwnID("input", ++minted_);
      std::string line = R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":)" + Quoted(method);
      if (json::KindOf(params) == json::Kind::Object) line.append(",\"params\":").append(params);
      line += '}';
      core_.out().WriteMessage(line);
      // The id is copied here and moved on the next line; the order of the two cannot be swapped.
      questions_.emplace_back(id, Question{&c, std::string(q.rawKey), method});
      r.questions.push_back(std::move(id));
    }
  }
  // Nothing to ask: the request goes again at once, with the state alone.
  if (r.questions.empty()) retry(r, c);
}

void ModernEra::answered(Round& r, Call& c, const Envelope& e, const Question& q) {
  std::string_view result = e.exactResult();
  // No result means the client sent an error. One such answer ends the whole call, and fail
  // withdraws the questions still open.
  if (result.empty()) {
    std::string_view error = e.get(e.spans().error.exact);
    std::string why = StringOf(MemberValue(error, "message", members_));
    fail(r, c, "the client did not answer the host's " + q.method + (why.empty() ? "" : ": " + why));
    return;
  }
  r.answers.emplace_back(q.key, std::string(result));
  if (r.questions.empty()) retry(r, c);
}

// Keys and results are raw JSON, so two answers give "inputResponses":{"a":{},"b":{}}, followed by
// the state if there was one. A round without questions sends an empty object.
void ModernEra::retry(Round& r, Call& c) {
  std::string members = "\"inputResponses\":{";
  for (size_t i = 0; i < r.answers.size(); ++i) {
    if (i) members += ',';
    members.append(r.answers[i].first).push_back(':');
    members.append(r.answers[i].second);
  }
  members += '}';
  if (r.state) members.append(",\"requestState\":").append(*r.state);
  std::string body = Envelope::Of(c.msg.line, members_).WithParams(members);
  // The text is parsed again after each change, because the spans of the previous envelope no
  // longer fit it.
  body = Envelope::Of(body, members_).WithMeta(meta_, members_);
  // The new id makes hostID differ from the client's id, which is how Show and Watches recognise a
  // retried call.
  std::string id = OwnID("retry", ++minted_);
  c.Rewrite(Envelope::Of(body, members_).WithID(id));
  c.SendAs(std::move(id));
  core_.Send(c);
}

// The reference r dies with the erase near the end, so work on the round comes first. The error is
// written under the client's id, whatever id the host last saw.
void ModernEra::fail(Round& r, Call& c, std::string_view message) {
  cancelQuestions(r);
  core_.log().Line("request " + truncate(c.msg.id) + " ended: " + std::string(message));
  core_.out().WriteError(c.msg.id, -32603, message);
  rounds_.erase(&c);
  core_.Finish(c);
}

// Withdraws the open questions at the client and forgets their ids, so that Read no longer matches
// a late answer to them.
void ModernEra::cancelQuestions(Round& r) {
  for (const auto& id : r.questions) {
    core_.out().WriteMessage(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + id +
                             R"(,"reason":"the request was cancelled"}})");
    std::erase_if(questions_, [&](const auto& q) { return q.first == id; });
  }
  r.questions.clear();
}

// Writes no reply for the call itself; the client just sees its open questions cancelled.
void ModernEra::Abandoning(Call& c) {
  auto r = rounds_.find(&c);
  if (r == rounds_.end()) return;
  cancelQuestions(r->second);
  rounds_.erase(r);
}

// ---------------------------------------------------------------- the listen

std::string ModernEra::listenFilter() const {
  // An empty string means nothing is wanted. The parts come in a fixed order, so refreshListen can
  // compare filters as text: tools plus the URI "a" gives
  // {"toolsListChanged":true,"resourceSubscriptions":["a"]}.
  std::string f;
  auto add = [&](std::string_view name) { f.append(f.empty() ? "" : ",").append(name).append(":true"); };
  if (toolsChange_) add("\"toolsListChanged\"");
  if (promptsChange_) add("\"promptsListChanged\"");
  if (resourcesChange_) add("\"resourcesListChanged\"");
  if (!uris_.empty()) {
    f.append(f.empty() ? "" : ",").append("\"resourceSubscriptions\":[");
    for (size_t i = 0; i < uris_.size(); ++i) f.append(i ? "," : "").append(Quoted(uris_[i]));
    f += ']';
  }
  return f.empty() ? f : "{" + f + "}";
}

void ModernEra::refreshListen() {
  if (!ready_) return;
  std::string filter = listenFilter();
  auto open = listen_.lock();
  bool alive = open && !open->Ended();
  // An ended listen is opened again even if its filter is unchanged; a live one is replaced when
  // the text differs.
  if (alive && filter == listening_) return;
  if (alive) open->MoveTo(Phase::Abandoned);
  listening_ = filter;
  // With nothing wanted, the old listen has been closed above and no new one follows.
  if (filter.empty()) return;
  std::string line = R"({"jsonrpc":"2.0","id":)" + OwnID("listen", ++minted_) +
                     R"(,"method":"subscriptions/listen","params":{"notifications":)" + filter + "}}";
  std::vector<json::Member> scratch;
  listen_ = core_.Launch(Kind::Subscription, Classify(line, scratch));
}

void ModernEra::OwnReplied(Call& c) { c.MoveTo(Phase::Finished); }

void ModernEra::OwnAnswered(Call& c) { kListen.Answered(core_, c); }
void ModernEra::OwnBroken(Call& c, const Error& err) { kListen.Broken(core_, c, err); }

}  // namespace kalvorn::mcpcmd
