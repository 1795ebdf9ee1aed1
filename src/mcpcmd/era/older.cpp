/*
 * Serves a client that writes the newer revision over a session the bridge keeps with a host of an
 * older one. Enter builds that session's initialize from the first request, and MaySend then
 * strips the newer metadata from requests or answers them here. A question the host puts inside a
 * call goes to the client as an input_required result; the client's retry carries the answers back
 * and takes over the stream still held open. Show sorts what the host sends: results are completed
 * for the newer revision, change notifications go to the listens, and log lines are held to the
 * level each request asked for.
 */
#include "mcpcmd/era/older.h"

#include <algorithm>
#include <iterator>

#include "base/quote.h"
#include "base/timings.h"
#include "debug_runtime.h"

namespace kalvorn::mcpcmd {

namespace {

constexpr int64_t kInvalidParams = -32602;
constexpr int64_t kInternalError = -32603;
constexpr int64_t kMethodNotFound = -32601;
constexpr int64_t kErrorCodeListens = -32000;
// Listens served at once, and questions of one call waiting for the
// client's retry: a client or a host cannot make the bridge grow without bound.
constexpr size_t kMaxListens = 64;
constexpr size_t kMaxPending = 64;
// The newer revision's own refusals: a host that answers with one speaks it.
constexpr int64_t kNewerRefusals[] = {-32022, -32021, -32020};
constexpr std::string_view kMetaPrefix = "io.modelcontextprotocol/";
// Of the client's capabilities, what a 2025 host knows.
constexpr std::string_view kOlderCapabilities[] = {"experimental", "roots", "sampling", "elicitation"};
// Of the host's, what the newer revision no longer has.
constexpr std::string_view kGoneCapabilities[] = {"tasks"};
// What a host may ask the client, inside a call.
constexpr std::string_view kAskable[] = {"elicitation/create", "sampling/createMessage", "roots/list"};
// The order is the severity scale: levelFor takes the smallest index as the most talkative level,
// and Show compares indexes.
constexpr std::string_view kLevels[] = {"debug", "info", "notice", "warning", "error", "critical", "alert", "emergency"};
// One bound for the silence of a held stream, the age at which records are dropped, and the test
// in Abandoning. They have to agree, as Abandoning tells a late client from a host that hung up by
// the time elapsed.
Clock::duration retryWithin() { return std::chrono::duration_cast<Clock::duration>(Shortened(OlderEra::kRetryWithin)); }

// Gives -1 for an unknown name: levelFor refuses the request for it, while Show drops the log
// message as below any level.
int levelOf(std::string_view name) {
  for (size_t i = 0; i < std::size(kLevels); ++i)
    if (kLevels[i] == name) return static_cast<int>(i);
  return -1;
}

// `object` with only the members `keep` says yes to.
template <class Keep>
std::string filtered(std::string_view object, std::vector<json::Member>& scratch, Keep&& keep) {
  // Kept members stay in order with their raw keys; if none is kept the result is {}. The scratch
  // vector is overwritten.
  json::ReadMembers(object, scratch);
  std::string out = "{";
  for (const auto& m : scratch) {
    if (!keep(m.key)) continue;
    if (out.size() > 1) out += ',';
    out.append(m.rawKey).push_back(':');
    out.append(m.value);
  }
  return out + "}";
}

}  // namespace

// ---------------------------------------------------------------- the verdict

bool OlderEra::TurnedDown(Call& c, std::vector<json::Member>& scratch) {
  // A translated call cannot count here: its line was changed for an older host, so a refusal says
  // nothing about the revision the client wrote.
  if ((c.kind != Kind::Ordinary && c.kind != Kind::Listen) || !c.isRequest() || c.has(Call::kTranslated) ||
      c.msg.version != kVersion)
    return false;
  int status = c.answer.status;
  // Not the host's word on the revision: a credential, a wait, a limit.
  if (status < 400 || status >= 500 || status == 401 || status == 403 || status == 407 || status == 408 ||
      status == 429)
    return false;
  // A refusal that is no JSON-RPC error for this call, such as a plain text page, counts as turned
  // down, and so does one whose body was cut.
  int64_t code = 0;
  if (c.answer.errCut || !c.ErrEnvelope(scratch).IsErrorFor(c.hostID(), scratch, &code)) return true;
  // A host that says a request's params are wrong has read the request.
  if (std::find(std::begin(kNewerRefusals), std::end(kNewerRefusals), code) != std::end(kNewerRefusals) ||
      code == kInvalidParams)
    return false;
  // A host that names the missing method has understood the request and lacks just that method.
  // With -32601, a body containing the method's name gives false and one without it gives true; an
  // error such as -32600 gives true as well.
  return !(code == kMethodNotFound && c.answer.errBody.find(c.msg.method) != std::string::npos);
}

void OlderEra::Enter(Call& first) {
  std::string_view meta = first.msg.meta();
  std::string_view info = MemberValue(meta, "io.modelcontextprotocol/clientInfo", members_);
  // The older handshake needs client info, so the bridge names itself when the request carries
  // none.
  clientInfo_ = json::KindOf(info) == json::Kind::Object
                    ? std::string(info)
                    : R"({"name":"kalvorn","version":)" + Quoted(kalvorn::kVersion) + "}";
  std::string_view caps = MemberValue(meta, "io.modelcontextprotocol/clientCapabilities", members_);
  // Capabilities outside the listed four are left out of the handshake; {"roots":{},"other":{}}
  // becomes {"roots":{}}.
  capabilities_ = json::KindOf(caps) == json::Kind::Object
                      ? filtered(caps, members_,
                                 [](std::string_view k) {
                                   return std::find(std::begin(kOlderCapabilities), std::end(kOlderCapabilities), k) !=
                                          std::end(kOlderCapabilities);
                                 })
                      : "{}";
  std::string init = R"({"jsonrpc":"2.0","id":)" + OwnID("initialize", ++minted_) +
                     R"(,"method":"initialize","params":{"protocolVersion":)" + Quoted(kOffered) +
                     ",\"capabilities\":" + capabilities_ + ",\"clientInfo\":" + clientInfo_ + "}}";
  // The session gets its two opening lines before Adopt, which may start the set-up right away.
  session_.Seed(std::move(init), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  Adopt(first);
}

// An active session takes the call at once; in any other state the call is handed to the set-up.
void OlderEra::Adopt(Call& c) {
  if (session_.session().state() == Session::State::Active) core_.Send(c);
  else (void)session_.SetUpFor(c);
}

// The conditions hold together: a translated call, status 400, a whole error body, the first code
// of kNewerRefusals and the revision named in the text. The code is taken by position, so
// reordering that table changes the verdict.
bool OlderEra::Contradicts(Call& c, std::vector<json::Member>& scratch) {
  if (!c.has(Call::kTranslated) || c.answer.status != 400 || c.answer.errCut) return false;
  int64_t code = 0;
  return c.ErrEnvelope(scratch).IsErrorFor(c.hostID(), scratch, &code) && code == kNewerRefusals[0] &&
         c.answer.errBody.find(kVersion) != std::string::npos;
}

void OlderEra::Leave() {
  // Calls it translated still under way stay its own (kOlder), with their
  // requests for input and the level they wait for.
  listens_.clear();
  // Cleared so that a later session starts afresh: listen skips URIs found in subscribed_, and
  // levelFor skips a level equal to level_.
  subscribed_.clear();
  level_.clear();
}

// ---------------------------------------------------------------- the client's lines

bool OlderEra::Read(const Message& m) {
  // True means the cancel was used up here; false lets it go on to the host.
  if (!m.cancel) return false;
  for (size_t i = 0; i < listens_.size(); ++i)
    if (SameID(listens_[i].id, m.cancelTarget)) {
      // The loop has to stop here, because endListen erases from the vector it walks.
      endListen(i);
      return true;
    }
  // A call the client took up under its retry's id: the host knows it by the first.
  for (auto it = asked_.begin(); it != asked_.end(); ++it) {
    auto c = it->call.lock();
    if (!c || c->Ended() || !SameID(c->msg.id, m.cancelTarget)) continue;
    // Equal ids mean no retry has taken the call over, so the client's own line already names the
    // right request.
    if (c->hostID() == c->msg.id) {
      // The client's cancel goes as it came; its request for input goes
      // with the call (a later retry is refused).
      asked_.erase(it);
      return false;
    }
    // The host gets the id it knows. If the client called with 7 and retried as 9, its cancel of 9
    // goes out as a cancel of 7.
    std::string line = R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
                       std::string(c->hostID()) + "}}";
    core_.Abandon(*c);
    core_.Launch(Kind::Side, Classify(line, members_));
    return true;
  }
  return false;
}

bool OlderEra::MaySend(Call& c) {
  // Calls already translated, the bridge's own errands and messages that are not requests go
  // straight to the session's rules. A notification is stripped of the newer metadata on its first
  // pass.
  if (c.has(Call::kTranslated) || c.kind == Kind::Errand || c.msg.kind != Message::Kind::Request) {
    if (c.msg.kind == Message::Kind::Notification && !c.has(Call::kTranslated)) {
      c.Rewrite(forHost(c.msg));
      c.Set(Call::kTranslated);
      c.Set(Call::kOlder);
    }
    return session_.MaySend(c);
  }
  // Neither discovery nor a listen is marked translated, so a call that had to wait for the
  // session comes through here again and is answered then.
  if (c.msg.rule->discovers) {
    discover(c);
    return false;
  }
  if (c.msg.rule->listens) {
    listen(c);
    return false;
  }
  // A cheap search spares most requests the parse. The word may also stand inside an argument, so
  // the lookup in params decides.
  if (c.msg.line.find("requestState") != std::string::npos) {
    std::string_view state = MemberValue(c.msg.params(), "requestState", members_);
    if (!state.empty()) {
      retryCame(c, state);
      return false;
    }
  }
  c.Rewrite(forHost(c.msg));
  // The marks come before levelFor, which may park the call. When it is sent again, the first
  // branch above passes it to the session without a second translation.
  c.Set(Call::kTranslated);
  c.Set(Call::kOlder);
  if (!levelFor(c)) return false;
  return session_.MaySend(c);
}

void OlderEra::Address(Call& c, Attempt& a) {
  // The agreed version, whatever the client's line names.
  AddressWith(c, a, session_.session().version(), session_.session().id(), false);
  // A held stream taken up again waits as long for the client's retry.
  if (c.has(Call::kAsked)) a.silence = retryWithin();
}

void OlderEra::Answered(const Call& c) { session_.Answered(c); }

bool OlderEra::Refused(Call& c) {
  // Finds out whether the refused call is an answer the bridge posted for a held request; other
  // calls follow the session's own rule.
  auto it = std::find_if(answers_.begin(), answers_.end(), [&](const auto& a) { return a.first.lock().get() == &c; });
  if (it == answers_.end()) return session_.Refused(c);
  // Taken before the erase, which destroys the entry.
  auto held = it->second.lock();
  answers_.erase(it);
  // A lost session: set up again for what comes next, but the request the
  // answer was for is gone with it, and so is the answer's use.
  if (!session_.Refused(c)) return false;
  if (!c.Ended()) core_.Abandon(c);
  if (held && !held->Ended()) {
    core_.out().WriteError(held->msg.id, kInternalError,
                           "the host lost its session while the request waited for the client's input");
    // Its error has just been written, so it is marked as replied to before being given up.
    held->Set(Call::kReplyRelayed);
    core_.Abandon(*held);
  }
  return true;
}

std::string OlderEra::forHost(const Message& m) {
  // The request metadata is the client's word to a host of its revision;
  // a host of the older ones would hand it to the tool.
  std::string_view meta = m.meta();
  // Metadata without a prefixed key goes through untouched, so a plain progressToken costs no
  // rewrite.
  if (!m.metaPlain || meta.empty() || meta.find(kMetaPrefix) == std::string_view::npos) return m.line;
  // A client sends the same metadata with every request: filtered once.
  if (meta != metaSeen_) {
    metaSeen_ = std::string(meta);
    metaKept_ = filtered(meta, members_, [](std::string_view k) { return !k.starts_with(kMetaPrefix); });
  }
  // The kept object replaces the old one in place and the rest of the line stays byte for byte.
  // {"progressToken":5,"io.modelcontextprotocol/logLevel":"info"} becomes {"progressToken":5}.
  return Splice(m.line, m.metaAt, metaKept_);
}

// Writes the reply and also finishes the call, so callers return right after it. The result is
// pasted in as raw JSON.
void OlderEra::answer(Call& c, std::string_view result) {
  std::string line = R"({"jsonrpc":"2.0","id":)";
  line.append(c.msg.id).append(R"(,"result":)").append(result).push_back('}');
  core_.out().WriteMessage(line);
  c.Set(Call::kReplyRelayed);
  core_.Finish(c);
}

void OlderEra::error(Call& c, int64_t code, std::string_view message) {
  core_.log().Line("request " + truncate(c.msg.id) + " refused: " + std::string(message));
  core_.out().WriteError(c.msg.id, code, message);
  c.Set(Call::kReplyRelayed);
  core_.Finish(c);
}

// True when the host's initialize result is at hand. On the first miss the call is marked and
// given to the set-up, and false tells the caller to stop; the call returns through MaySend later.
// A second miss means the set-up brought no result, and the client gets an error instead of
// another wait.
bool OlderEra::sessionReady(Call& c) {
  if (!session_.session().result().empty()) return true;
  // It waited for a set-up once already: the set-up failed.
  if (c.has(Call::kSessionRetried)) {
    error(c, kInternalError, "the host's session could not be set up");
    return false;
  }
  c.Set(Call::kSessionRetried);
  if (!session_.SetUpFor(c)) error(c, kInternalError, "the host's session could not be set up");
  return false;
}

void OlderEra::discover(Call& c) {
  if (!sessionReady(c)) return;
  std::string_view init = session_.session().result();
  // The host's answer to initialize is turned into a discovery result: capabilities lose what the
  // newer revision dropped, and instructions pass as they are when they are a string.
  std::string_view caps = MemberValue(init, "capabilities", members_);
  std::string capabilities =
      json::KindOf(caps) == json::Kind::Object
          ? filtered(caps, members_,
                     [](std::string_view k) {
                       return std::find(std::begin(kGoneCapabilities), std::end(kGoneCapabilities), k) ==
                              std::end(kGoneCapabilities);
                     })
          : "{}";
  std::string result = R"({"supportedVersions":[)" + Quoted(kVersion) + "],\"capabilities\":" + capabilities;
  std::string_view instructions = MemberValue(init, "instructions", members_);
  if (json::KindOf(instructions) == json::Kind::String) result.append(",\"instructions\":").append(instructions);
  result += '}';
  // Discovery counts as a cacheable result, so it gains ttlMs and cacheScope besides resultType
  // and the server info.
  answer(c, stamped(result, true));
}

// ---------------------------------------------------------------- results

void OlderEra::stamp(std::string& out, std::string_view result, bool cached) {
  // A result that is no object cannot take members and goes out as it came.
  if (json::KindOf(result) != json::Kind::Object) {
    out.append(result);
    return;
  }
  // Has to be asked before tails_ is read: this call empties the stored tails when the session has
  // a new initialize result.
  std::string_view info = serverInfo();
  bool hasInfo = json::KindOf(info) == json::Kind::Object;
  // Most results name none of these anywhere: they are not read, and what
  // they gain is the same every time.
  auto names = [&](std::string_view key) { return result.find(key) != std::string_view::npos; };
  // The search covers the whole text, so a name inside the content merely leads to the slower
  // path, which looks at the top-level members.
  if (!names("resultType") && !names("_meta") && (!cached || (!names("ttlMs") && !names("cacheScope")))) {
    // One tail per kind: index 0 for plain results, 1 for cacheable ones. A plain {"content":[]}
    // gains "resultType":"complete" and, if known, the server info.
    std::string& tail = tails_[cached ? 1 : 0];
    if (tail.empty()) {
      tail = R"("resultType":"complete")";
      if (cached) tail += R"(,"ttlMs":0,"cacheScope":"private")";
      if (hasInfo) tail.append(R"(,"_meta":{"io.modelcontextprotocol/serverInfo":)").append(info).push_back('}');
    }
    AppendWithMembers(out, result, tail);
    return;
  }
  bool type = false, ttl = false, scope = false;
  std::string_view meta;
  // Members the host wrote itself win. A cacheable result that has "ttlMs":5000 keeps it and gains
  // the other members it lacks.
  json::ReadMembers(result, members_);
  for (const auto& m : members_) {
    if (m.key == "resultType") type = true;
    else if (m.key == "ttlMs") ttl = true;
    else if (m.key == "cacheScope") scope = true;
    else if (m.key == "_meta") meta = m.value;
  }
  // A _meta that is not an object, or that already names the server info, is left alone.
  bool stampInfo = hasInfo && (meta.empty() || (json::KindOf(meta) == json::Kind::Object &&
                                                MemberValue(meta, "io.modelcontextprotocol/serverInfo", members_).empty()));
  std::string add;
  auto more = [&](std::string_view member) { add.append(add.empty() ? "" : ",").append(member); };
  if (!type) more(R"("resultType":"complete")");
  if (cached && !ttl) more(R"("ttlMs":0)");
  if (cached && !scope) more(R"("cacheScope":"private")");
  std::string infoMember = stampInfo ? "\"io.modelcontextprotocol/serverInfo\":" + std::string(info) : std::string();
  if (stampInfo && meta.empty()) more("\"_meta\":{" + infoMember + "}");
  std::string body(result);
  if (stampInfo && !meta.empty()) {
    // Its own _meta gains the member, where it stands.
    std::string grown;
    AppendWithMembers(grown, meta, infoMember);
    // The position comes from pointer subtraction, which works because meta is a view into result.
    // It must be measured against result and not against the copy in body.
    body = Splice(result, Span{static_cast<uint32_t>(meta.data() - result.data()), static_cast<uint32_t>(meta.size())},
                  grown);
  }
  if (add.empty()) out += body;
  else AppendWithMembers(out, body, add);
}

std::string OlderEra::stamped(std::string_view result, bool cached) {
  std::string out;
  stamp(out, result, cached);
  return out;
}

std::string_view OlderEra::serverInfo() {
  const Session& s = session_.session();
  // The number changes when the session gets another initialize result. The copied info and both
  // tails derive from it, so they are renewed together; the returned view lasts until the next
  // renewal.
  if (s.results() != infoOf_) {
    infoOf_ = s.results();
    info_ = std::string(MemberValue(s.result(), "serverInfo", members_));
    tails_[0].clear();
    tails_[1].clear();
  }
  return info_;
}

// ---------------------------------------------------------------- the log level

bool OlderEra::levelFor(Call& c) {
  // True lets the request go on. False means it was either refused or parked until the host has
  // been told the new level.
  std::string_view meta = c.msg.meta();
  if (meta.empty() || meta.find("logLevel") == std::string_view::npos) return true;
  std::string_view raw = MemberValue(meta, "io.modelcontextprotocol/logLevel", members_);
  if (raw.empty()) return true;
  int level = json::KindOf(raw) == json::Kind::String ? levelOf(StringOf(raw)) : -1;
  if (level < 0) {
    error(c, kInvalidParams, "unknown log level " + truncate(std::string(raw)));
    return false;
  }
  // Ended calls go first, so that a finished debug request does not hold the session at debug.
  std::erase_if(levelled_, [](const auto& l) {
    auto call = l.first.lock();
    return !call || call->Ended();
  });
  levelled_.emplace_back(c.weak_from_this(), level);
  // The session's level is the lowest any request under way asked for: a
  // request's own level is kept by the bridge.
  int lowest = level;
  // With a request at warning (3) under way, a new one at info (1) makes the lowest 1, and the
  // host is set to info. A later one at error (4) leaves it at 1 and passes at once; Show still
  // holds each request to its own index.
  for (const auto& l : levelled_) lowest = std::min(lowest, l.second);
  std::string_view want = kLevels[lowest];
  std::string_view caps = MemberValue(session_.session().result(), "capabilities", members_);
  // A host that does not advertise logging is not asked, and the request goes out without waiting.
  if (want == level_ || MemberValue(caps, "logging", members_).empty()) return true;
  setLevel(want);
  // errandEnded sends parked calls just if they are still in this phase, so one abandoned
  // meanwhile stays out.
  c.MoveTo(Phase::AwaitSession);
  awaitLevel_.push_back(c.weak_from_this());
  return false;
}

void OlderEra::setLevel(std::string_view level) {
  // Noted before the host has answered, so a further request wanting the same level starts no
  // second errand.
  level_ = std::string(level);
  std::string params = "{\"level\":" + Quoted(level) + "}";
  levelErrand_ = errand("logging/setLevel", params);
}

std::shared_ptr<Call> OlderEra::errand(std::string_view method, std::string_view params) {
  // The minted id keeps the bridge's own requests apart from the client's. The kind matters too:
  // MaySend lets an errand through to the session untranslated.
  std::string line = R"({"jsonrpc":"2.0","id":)" + OwnID("errand", ++minted_) + R"(,"method":)" + Quoted(method) +
                     ",\"params\":" + std::string(params) + "}";
  return core_.Launch(Kind::Errand, Classify(line, members_));
}

void OlderEra::OwnReply(Call& c, const Envelope& reply) {
  c.Set(Call::kReplyRelayed);
  // A refusal is logged and otherwise ignored: the client did not send this request and gets no
  // error for it.
  if (reply.exactResult().empty())
    core_.log().Line("the host refused the bridge's " + c.msg.method + ": " + truncate(std::string(reply.text())));
}

void OlderEra::OwnReplied(Call& c) { errandEnded(c); }

void OlderEra::OwnAnswered(Call& c) {
  // Errors, streams and plain bodies are handled apart, but each way ends in errandEnded, on which
  // parked requests depend.
  int status = c.answer.status;
  if (status >= 400) {
    core_.log().Line("upstream " + std::to_string(status) + " to the bridge's " + c.msg.method + ": " +
                     truncate(c.answer.errBody));
  } else if (c.answer.stream) {
    (void)c.splitter.Finish(c);
  } else if (Envelope e = Envelope::Of(c.answer.body.view(), members_); e.IsReplyTo(c.msg.id)) {
    OwnReply(c, e);
  }
  errandEnded(c);
}

void OlderEra::OwnBroken(Call& c, const Error& err) {
  core_.log().Line("the bridge's " + c.msg.method + " failed: " + err.Message());
  errandEnded(c);
}

void OlderEra::errandEnded(Call& c) {
  if (!c.Ended()) c.MoveTo(Phase::Finished);
  // Just the latest level errand releases the queue. If a newer one replaced it, the requests wait
  // for that one.
  if (levelErrand_.lock().get() != &c) return;
  // The requests that waited for the level go, whatever became of it.
  auto waiting = std::move(awaitLevel_);
  awaitLevel_.clear();
  for (auto& weak : waiting)
    if (auto w = weak.lock(); w && w->phase() == Phase::AwaitSession) core_.Send(*w);
}

// ---------------------------------------------------------------- listens

void OlderEra::listen(Call& c) {
  if (!sessionReady(c)) return;
  // A listen under an id already open replaces the old one, so it is let in even at the limit.
  // With 64 open, a 65th id is refused.
  bool known = std::any_of(listens_.begin(), listens_.end(), [&](const Listening& o) { return SameID(o.id, c.msg.id); });
  if (!known && listens_.size() >= kMaxListens) {
    error(c, kErrorCodeListens, "too many open listen streams");
    return;
  }
  std::string_view caps = MemberValue(session_.session().result(), "capabilities", members_);
  std::string hostTools(MemberValue(caps, "tools", members_)), hostPrompts(MemberValue(caps, "prompts", members_)),
      hostResources(MemberValue(caps, "resources", members_));
  std::string asked(MemberValue(c.msg.params(), "notifications", members_));
  Listening l;
  l.id = c.msg.id;
  // A kind of change counts when the client asked for it and the host advertises it. The
  // acknowledgment is built from these flags, so it promises no more than that.
  l.tools = IsTrue(asked, "toolsListChanged", members_) && IsTrue(hostTools, "listChanged", members_);
  l.prompts = IsTrue(asked, "promptsListChanged", members_) && IsTrue(hostPrompts, "listChanged", members_);
  l.resources = IsTrue(asked, "resourcesListChanged", members_) && IsTrue(hostResources, "listChanged", members_);
  std::vector<std::string_view> uris;
  std::string_view wanted = MemberValue(asked, "resourceSubscriptions", members_);
  // Without the host's subscribe capability no URI is taken up, and the acknowledgment leaves out
  // the subscriptions.
  if (IsTrue(hostResources, "subscribe", members_) && json::KindOf(wanted) == json::Kind::Array)
    json::SplitElements(wanted, uris);
  for (auto raw : uris) {
    if (json::KindOf(raw) != json::Kind::String) continue;
    std::string uri = StringOf(raw);
    if (std::find(l.uris.begin(), l.uris.end(), uri) != l.uris.end()) continue;
    l.uris.push_back(uri);
    // The host is subscribed to a URI once, however many listens name it: a second listen for "a"
    // records the URI but sends nothing.
    if (std::find(subscribed_.begin(), subscribed_.end(), uri) != subscribed_.end()) continue;
    subscribed_.push_back(uri);
    errand("resources/subscribe", "{\"uri\":" + Quoted(uri) + "}");
  }
  std::string honoured;
  auto add = [&](std::string_view member) { honoured.append(honoured.empty() ? "" : ",").append(member); };
  if (l.tools) add(R"("toolsListChanged":true)");
  if (l.prompts) add(R"("promptsListChanged":true)");
  if (l.resources) add(R"("resourcesListChanged":true)");
  if (!l.uris.empty()) {
    std::string list = "\"resourceSubscriptions\":[";
    for (size_t i = 0; i < l.uris.size(); ++i) list.append(i ? "," : "").append(Quoted(l.uris[i]));
    add(list + "]");
  }
  // Written before the listen is stored, so the client reads the acknowledgment ahead of the first
  // notification for it. The listen's request id serves as subscription id, in raw form.
  core_.out().WriteMessage(
      R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"notifications":{)" +
      honoured + R"(},"_meta":{"io.modelcontextprotocol/subscriptionId":)" + l.id + "}}}");
  std::erase_if(listens_, [&](const Listening& o) { return SameID(o.id, l.id); });
  listens_.push_back(std::move(l));
  // The listen is the bridge's now: its call is done.
  c.Set(Call::kReplyRelayed);
  core_.Finish(c);
}

void OlderEra::endListen(size_t i) {
  // Taken out of the vector first, so the search below sees the remaining listens alone. A URI
  // another listen still names stays subscribed at the host.
  Listening l = std::move(listens_[i]);
  listens_.erase(listens_.begin() + static_cast<ptrdiff_t>(i));
  for (const auto& uri : l.uris) {
    bool wanted = std::any_of(listens_.begin(), listens_.end(), [&](const Listening& o) {
      return std::find(o.uris.begin(), o.uris.end(), uri) != o.uris.end();
    });
    if (wanted) continue;
    std::erase(subscribed_, uri);
    errand("resources/unsubscribe", "{\"uri\":" + Quoted(uri) + "}");
  }
}

bool OlderEra::toListens(const Envelope& e, std::string_view method) {
  // Points at the flag that governs this method, and stays null for a resource update, which is
  // matched by URI instead.
  bool Listening::* flag = nullptr;
  if (method == "notifications/tools/list_changed") flag = &Listening::tools;
  else if (method == "notifications/prompts/list_changed") flag = &Listening::prompts;
  else if (method == "notifications/resources/list_changed") flag = &Listening::resources;
  else if (method != "notifications/resources/updated") return false;
  std::string uri = flag ? std::string() : StringOf(MemberValue(e.params(), "uri", members_));
  for (const auto& l : listens_) {
    // The next character has to be a slash: a subscription to "a/b" matches "a/b" and "a/b/c", but
    // not "a/bc".
    bool match = flag ? l.*flag : std::any_of(l.uris.begin(), l.uris.end(), [&](const std::string& u) {
      // A sub-resource of one subscribed to counts.
      return uri == u || (uri.starts_with(u) && (u.ends_with('/') || uri[u.size()] == '/'));
    });
    if (match)
      core_.out().WriteMessage(e.WithMeta("\"io.modelcontextprotocol/subscriptionId\":" + l.id, members_));
  }
  // True for the four change methods even when no listen matched, and the caller then drops the
  // message.
  return true;
}

// ---------------------------------------------------------------- what the host sends

bool OlderEra::Watches(const Call&, std::string_view) const {
  // Every reply gains what the revision requires, and every message is the
  // era's to sort.
  return true;
}

Shown OlderEra::Show(Call& c, const Envelope& e, bool reply) {
  // The standing stream belongs to no client request, so a reply or a question on it has nobody to
  // go to.
  bool standing = c.kind == Kind::SessionStream;
  Asked* a = askedOf(c);
  if (reply && !standing) {
    std::string_view result = e.exactResult();
    std::string line;
    if (result.empty()) {
      // An error just gets the client's id back; the additions of the newer revision are made to
      // results.
      line = e.WithID(c.msg.id);
    } else {
      line.reserve(result.size() + c.msg.id.size() + 160);
      line.append(R"({"jsonrpc":"2.0","id":)").append(c.msg.id).append(R"(,"result":)");
      stamp(line, result, c.msg.rule->cached);
      line.push_back('}');
    }
    if (a && !a->state.empty()) {
      // The client holds a request for input: the answer waits for its retry.
      a->ending = std::move(line);
      a->call.reset();
      c.Set(Call::kReplyRelayed);
      return {Shown::Drop, {}};
    }
    // The request is over, so its record goes.
    if (a) std::erase_if(asked_, [&](const Asked& x) { return &x == a; });
    return {Shown::Instead, std::move(line)};
  }
  std::string method = StringOf(e.get(e.spans().method.exact));
  // A reply for an id not the call's answers nothing the client asked here:
  // relayed, it would answer another request twice, or one never sent.
  if (method.empty()) return {Shown::Drop, {}};
  // A method together with an id is a request from the host; passing null says that no client call
  // stands behind it.
  if (e.spans().id.exact) return hostAsks(standing ? nullptr : &c, e, method);
  if (toListens(e, method)) return {Shown::Drop, {}};
  // Nothing else of the standing stream is the client's: it asked for none.
  // A cancel names a request of the host's, which the client never saw.
  if (standing || method == "notifications/cancelled") return {Shown::Drop, {}};
  bool waiting = a && !a->state.empty();
  if (method == "notifications/message") {
    int level = levelOf(StringOf(MemberValue(e.params(), "level", members_)));
    auto l = std::find_if(levelled_.begin(), levelled_.end(),
                          [&](const auto& x) { return x.first.lock().get() == &c; });
    // A request that named no level gets no log messages. One that asked for warning (3) loses
    // info (1) and receives error (4).
    if (waiting || l == levelled_.end() || level < l->second) return {Shown::Drop, {}};
    return {};
  }
  if (method == "notifications/progress" && a) {
    if (waiting) return {Shown::Drop, {}};
    // The tokens differ after a retry that brought its own. The host still reports under the
    // first: with 5 at the host and 8 at the client, {"progressToken":5,"progress":1} is written
    // with token 8.
    if (a->clientToken == a->hostToken) return {};
    std::string line = R"({"jsonrpc":"2.0","method":"notifications/progress","params":)";
    AppendWithMembers(line, filtered(e.params(), members_, [](std::string_view k) { return k != "progressToken"; }),
                      "\"progressToken\":" + a->clientToken);
    return {Shown::Instead, line + "}"};
  }
  return {};
}

Shown OlderEra::hostAsks(Call* c, const Envelope& e, const std::string& method) {
  std::string id(e.get(e.spans().id.exact));
  // The host's request itself is dropped on each path. It is answered here, refused here, or
  // queued for the client.
  if (method == "ping") {
    postAnswer(id, "{}");
    return {Shown::Drop, {}};
  }
  bool askable = std::find(std::begin(kAskable), std::end(kAskable), method) != std::end(kAskable);
  if (!c || !askable) {
    std::string why = c ? "the client cannot be asked " + method
                        : "the client cannot be asked " + method + " outside a request: its revision has no session";
    // The log line is written once per bridge, though each such request is still refused at the
    // host.
    if (!c && !standingAskSaid_)
      core_.log().Line("the host asked " + truncate(method) + " outside any request: refused, as the client cannot be asked there");
    standingAskSaid_ = standingAskSaid_ || !c;
    postAnswer(id, {}, why);
    return {Shown::Drop, {}};
  }
  Asked* a = askedOf(*c);
  if (!a) {
    asked_.emplace_back();
    a = &asked_.back();
    a->call = c->weak_from_this();
    a->method = c->msg.method;
    // Read from the request as first sent, because the host keeps using that token. Both start
    // equal, and a retry may change the client's.
    a->hostToken = std::string(MemberValue(c->msg.meta(), "progressToken", members_));
    a->clientToken = a->hostToken;
  }
  std::string entry = "{\"method\":" + Quoted(method);
  if (std::string_view params = e.params(); json::KindOf(params) == json::Kind::Object)
    entry.append(",\"params\":").append(params);
  // Counts the questions not yet shown to the client. One too many is refused at the host, so it
  // does not wait for an answer that cannot come.
  if (a->pending.size() >= kMaxPending) {
    postAnswer(id, {}, "too many questions at once");
    return {Shown::Drop, {}};
  }
  a->pending.emplace_back(std::move(id), entry + "}");
  // The first question goes out at once. Those that arrive while the client holds a state wait in
  // pending, and retryCame asks them together.
  if (a->state.empty()) ask(*a, *c);
  return {Shown::Drop, {}};
}

void OlderEra::ask(Asked& a, Call& c) {
  // Expects an empty state and at least one pending entry. A state that is not empty marks the
  // client as holding the questions, which Show, hostAsks and Abandoning test.
  a.state = mint();
  a.since = core_.Now();
  std::string requests;
  for (auto& [hostID, entry] : a.pending) {
    std::string key = "input-" + std::to_string(++minted_);
    requests.append(requests.empty() ? "" : ",").append(Quoted(key)).append(":").append(entry);
    // Remembers which host request a key stands for, as the client answers by key and the host
    // expects its own id.
    a.out.emplace_back(std::move(key), std::move(hostID));
  }
  a.pending.clear();
  // Written under the client's current id, which ends that request for the client while the host's
  // stream stays open.
  core_.out().WriteMessage(R"({"jsonrpc":"2.0","id":)" + c.msg.id +
                           R"(,"result":{"resultType":"input_required","inputRequests":{)" + requests +
                           R"(},"requestState":)" + Quoted(a.state) + "}}");
  c.Set(Call::kAsked);
  c.Set(Call::kRelayed);
  // The host waits for the answer as long as the client may take.
  if (c.link) c.link->Bound(retryWithin());
}

void OlderEra::retryCame(Call& c, std::string_view raw) {
  std::string state = StringOf(raw);
  auto it = std::find_if(asked_.begin(), asked_.end(),
                         [&](const Asked& a) { return !a.state.empty() && a.state == state; });
  // A state sent with another method is refused before the record is touched, so the right retry
  // can still use it.
  if (it == asked_.end() || it->method != c.msg.method) {
    error(c, kInvalidParams, it == asked_.end() ? "unknown requestState: not one this bridge gave, or used already"
                                                 : "the requestState was given for another request");
    return;
  }
  // A state works once: a second retry with it no longer finds the record. Clearing it also lets
  // Show pass the host's messages again.
  it->state.clear();
  auto held = it->call.lock();
  if (!held || held->Ended()) {
    // The call ended while the client answered: its end is the retry's.
    std::string line = it->ending
                           ? Envelope::Of(*it->ending, members_).WithID(c.msg.id)
                           : std::string();
    asked_.erase(it);
    if (line.empty()) {
      error(c, kInternalError, "the host ended the request while it waited for the client's input");
      return;
    }
    core_.out().WriteMessage(line);
    c.Set(Call::kReplyRelayed);
    core_.Finish(c);
    return;
  }
  std::string_view responses = MemberValue(c.msg.params(), "inputResponses", members_);
  // Emptied before the answers are posted, so the next round starts with a fresh list of keys.
  auto out = std::move(it->out);
  it->out.clear();
  for (auto& [key, hostID] : out) {
    std::string_view value = MemberValue(responses, key, members_);
    // A key without an object as its answer still gets a reply, as an error, or the host would
    // wait on that question.
    if (json::KindOf(value) == json::Kind::Object) postAnswer(hostID, value, {}, held.get());
    else postAnswer(hostID, {}, "the client gave no answer", held.get());
  }
  // The rest of the held stream is the retry's.
  held->SendAs(std::string(held->hostID()));
  held->msg.id = c.msg.id;
  it->clientToken = std::string(MemberValue(c.msg.meta(), "progressToken", members_));
  // A retry without a token of its own keeps the first one.
  if (it->clientToken.empty()) it->clientToken = it->hostToken;
  held->Clear(Call::kAsked);
  // The long bound was for the client's thinking time; from here the call's usual silence applies
  // again.
  if (held->link && held->policy().silence)
    held->link->Bound(std::chrono::duration_cast<Clock::duration>(*held->policy().silence));
  // The retry's own call ends without a reply, because the held call now answers under its id.
  c.Set(Call::kReplyRelayed);
  core_.Finish(c);
  // Questions that came during the client's turn open a new round. This follows the change of id,
  // so they are asked under the retry's.
  if (!it->pending.empty()) ask(*it, *held);
}

void OlderEra::postAnswer(std::string_view hostID, std::string_view result, std::string_view errorMessage,
                          Call* forCall) {
  // An empty errorMessage selects the result form, so a refusal has to bring a text. The host's id
  // and the result are raw JSON.
  std::string line = R"({"jsonrpc":"2.0","id":)" + std::string(hostID);
  if (errorMessage.empty()) line.append(R"(,"result":)").append(result).push_back('}');
  else
    line.append(R"(,"error":{"code":)")
        .append(std::to_string(kInternalError))
        .append(",\"message\":")
        .append(Quoted(errorMessage))
        .append("}}");
  auto post = core_.Launch(Kind::Side, Classify(line, members_));
  if (!forCall) return;
  std::erase_if(answers_, [](const auto& a) { return a.first.expired(); });
  // Ties the post to the request it answers, so Refused can end that request if the session is
  // lost. Pings and refusals pass no call and leave no entry.
  answers_.emplace_back(post, forCall->weak_from_this());
}

void OlderEra::Abandoning(Call& c) {
  Asked* a = askedOf(c);
  if (!a) return;
  // The client holds no question, so there is no retry to expect and the record can go.
  if (a->state.empty()) {
    std::erase_if(asked_, [&](const Asked& x) { return &x == a; });
    return;
  }
  // From here the record outlives its call: it stays for a retry to find until askedOf drops it by
  // age.
  a->call.reset();
  // The host ended the call itself (its stream closed or broke off before
  // the bound): nothing to cancel, and a retry hears who ended it.
  if (core_.Now() - a->since < retryWithin()) return;
  // The client holds a request for input it never took up: the host is
  // told, and a late retry gets the end.
  core_.log().Line("request " + truncate(std::string(c.hostID())) + " cancelled at the host: the client's input did not come");
  std::string line = R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
                     std::string(c.hostID()) + R"(,"reason":"the client's input did not come"}})";
  // The null id is replaced by the retry's own when retryCame hands this line out.
  a->ending = R"({"jsonrpc":"2.0","id":null,"error":{"code":)" + std::to_string(kInternalError) +
              R"(,"message":"the request was cancelled at the host: the client's input did not come in time"}})";
  core_.Launch(Kind::Side, Classify(line, members_));
}

OlderEra::Asked* OlderEra::askedOf(const Call& c) {
  auto now = core_.Now();
  // Records of calls long gone whose retry never came.
  std::erase_if(asked_, [&](const Asked& a) {
    return a.call.expired() && now - a.since > retryWithin();
  });
  for (auto& a : asked_)
    if (a.call.lock().get() == &c) return &a;
  return nullptr;
}

std::string OlderEra::mint() {
  // Unguessable: a client can take up only a call it was asked about.
  if (!random_) random_.emplace();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  // Four draws of 32 bits give 32 hex digits. The lowest four bits come first, so 0x1234abcd is
  // written as dcba4321.
  for (int i = 0; i < 4; ++i) {
    uint32_t v = (*random_)();
    for (int j = 0; j < 8; ++j) s += kHex[(v >> (j * 4)) & 15];
  }
  return s;
}

}  // namespace kalvorn::mcpcmd
