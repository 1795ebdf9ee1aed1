// The bridge's core on a scripted exchanger: every phase of a call and every
// event that can reach it, without processes or sockets.
#include "mcpcmd/bridge.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <functional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/timings.h"
#include "mcpcmd/era/older.h"
#include "unit/bridge_rig.h"

using namespace kalvorn;
using namespace kalvorn::mcpcmd;
using namespace kalvorn::mcpcmd::rig;
using namespace std::chrono_literals;

namespace {

// One named path through the bridge, run on a fresh Rig. The name is both the trace shown on a
// failure and, through testName, the gtest name, so two names must still differ once all but their
// letters and digits are dropped. Many runs hang their host on the rig by reference to their own
// locals, so the rig must not be turned again after run returns; play only reads the log by then.
struct Scenario {
  const char* name;
  std::function<void(Rig&)> run;
};

using Json = nlohmann::json;

// Parses without exceptions: a malformed line gives a discarded value. Looking a member up in that
// value does throw, so a test that indexes the result still fails on a broken line, only at the
// lookup and not here.
Json parsed(const std::string& line) { return Json::parse(line, nullptr, false); }

// The client's retry of tools/call `name` that was answered with a request
// for input: a new id, an answer for each of its requests, its state.
std::string retryOf(const std::string& id, const std::string& name, const std::string& asked,
                    const Json& answer = {{"action", "accept"}}, const std::string& meta = "") {
  // Kept in a local because the loop below walks it through items(), which refers to the object
  // without keeping it alive. A reply without a result leaves it null: the loop then runs zero
  // times, and the retry carries empty inputResponses and a null requestState.
  Json ir = parsed(asked)["result"];
  Json responses = Json::object();
  // The keys come from the request for input, so each answer stands under the request it belongs
  // to. The same answer is used for every key: asked {"q": ...} with the default answer, the
  // responses are {"q":{"action":"accept"}}.
  for (const auto& [key, request] : ir["inputRequests"].items()) responses[key] = answer;
  // dump() writes values back as JSON text, so the state returns with its quotes, exactly as it
  // was given. The bridge finds the held call by it, and one it does not know is refused with
  // -32602.
  return req2026(id, "tools/call",
                 R"("name":")" + name + R"(","inputResponses":)" + responses.dump() + R"(,"requestState":)" +
                     ir["requestState"].dump(),
                 meta);
}

// The bodies the older host was posted on session `s`, from the `from`th on.
std::vector<std::string> postedOn(const OlderHost& host, const std::string& s, size_t from = 0) {
  // Callers take host.posts.size() before a step and pass it as `from`, so the result is what that
  // step alone caused. The host counts GETs in `gets` and leaves them out of posts, so a standing
  // stream being opened does not disturb the comparison.
  std::vector<std::string> out;
  for (size_t i = from; i < host.posts.size(); ++i)
    if (host.posts[i].session == s) out.push_back(host.posts[i].body);
  return out;
}

// Id 3 keeps clear of the id 1 that openOlder's own first request uses, so phases("ordinary 3")
// finds this call alone. req2026 reads kMeta2026, which the header defines earlier, so it is
// initialised before this constant is built.
const std::string kAsk2026 = req2026("3", "tools/call", R"("name":"ask")", R"("progressToken":"p")");

// Each scenario drives one path; together they must reach every change of
// phase the table allows.
const std::vector<Scenario>& scenarios() {
  // Built on the first call and then shared: the parameter range, the test names and both ways of
  // running index this one list. A scenario's place is its test parameter, so inserting one shifts
  // the numbers of those after it, while their names stay.
  static const std::vector<Scenario> all = {
      {"a plain reply",
       [](Rig& r) {
         // The host answers with the JSON body at once, so line() alone, with its turns, carries
         // the call from the queue to its end; the clock need not move.
         r.ex.host = [](const Attempt&) { return reply(kPong); };
         r.line(kPing);
         EXPECT_EQ(r.lines(), std::vector<std::string>{kPong});
         EXPECT_EQ(r.phases("ordinary"), (std::vector<std::string>{"queued -> exchanging", "exchanging -> finished"}));
       }},
      {"a reply under another id on a request's stream is dropped, and the request's own relayed",
       [](Rig& r) {
         // Both events come in one body, the stray first, so the bridge has to go on reading after
         // it drops a reply. Relaying by position and not by id would give the client an answer to
         // a request 2 it did not make.
         const std::string stray = R"({"jsonrpc":"2.0","id":2,"result":{}})";
         const std::string own = R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})";
         r.ex.host = [=](const Attempt&) { return events("data: " + stray + "\n\ndata: " + own + "\n\n"); };
         r.line(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo"}})");
         EXPECT_EQ(r.lines(), std::vector<std::string>{own});
         EXPECT_TRUE(has(r.logText(), "a reply under another id on a request's stream: dropped")) << r.logText();
       }},
      {"a line with an id but no method takes the host's reply to that id as its own: one line for it",
       [](Rig& r) {
         const std::string refused = R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"Invalid Request"}})";
         // The stream stays open: the line is still under way when input ends.
         auto feed = std::make_shared<Feed>();
         // Written before the link starts, so it goes out on the first Advance. The feed is not
         // closed, so the exchange has its reply but not its end.
         feed->event(refused);
         // The feed decides what the client's exchange sees: Scripted::Start makes a FeedLink
         // whenever one is set, and that link sends its own 200 and event-stream head and ignores
         // the Outcome's body.
         r.ex.host = [feed](const Attempt&) {
           Outcome o = events("");
           o.feed = feed;
           return o;
         };
         r.line(R"({"jsonrpc":"2.0","id":7})");
         // Giving up is where a second line for id 7 would appear if the host's error had not been
         // counted as this line's reply. Exactly one line after it shows that the reply was
         // matched by id, though the line names no method.
         r.b.GiveUp("the end");
         r.turns();
         EXPECT_EQ(r.lines(), std::vector<std::string>{refused});
       }},
      {"a 401, then fresh settings that get through",
       [](Rig& r) {
         // The first attempt is denied and the next gets through. With freshSettings on, Refresh
         // raises the generation and returns true, which is what makes a second attempt
         // worthwhile.
         int n = 0;
         r.ex.freshSettings = true;
         r.ex.host = [&n](const Attempt&) { return n++ == 0 ? reply("denied", 401) : reply(kPong); };
         r.line(kPing);
         EXPECT_EQ(r.lines(), std::vector<std::string>{kPong});
         EXPECT_EQ(r.ex.refreshes, 1);
         // The second attempt belongs to the same call, so it shows as a move from exchanging to
         // itself. It is index 1 because index 0 is leaving the queue.
         EXPECT_EQ(r.phases("ordinary")[1], "exchanging -> exchanging");
       }},
      {"a 401 with the same settings stands",
       [](Rig& r) {
         r.ex.host = [](const Attempt&) { return reply("denied", 401); };
         r.line(kPing);
         EXPECT_EQ(r.lines(), std::vector<std::string>{
                                  R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"Kalvorn /mcp returned 401"}})"});
         // Refresh returns false here, freshSettings being off by default, so the same credentials
         // would only be refused again. One attempt is the whole traffic, and the 401 becomes the
         // client's error.
         EXPECT_EQ(r.ex.seen.size(), 1u);
       }},
      {"a 401 stands when the fresh settings reach nobody",
       [](Rig& r) {
         int n = 0;
         // Fresh settings send the call out again, but from the second attempt on the connection
         // is refused. The 401 in the Outcome then plays no part, since a refused link fails
         // before it gives any status.
         r.ex.freshSettings = true;
         r.ex.host = [&n](const Attempt&) {
           Outcome o = reply("denied", 401);
           o.refuse = n++ > 0;
           return o;
         };
         r.line(kPing);
         // Twenty steps of 250 ms make 5 s, well past the 3 s for which refused connections are
         // tried again. What the client then gets is the 401 the host really gave, not the later
         // failure to connect.
         for (int i = 0; i < 20; ++i) r.later(250ms);
         EXPECT_EQ(r.lines(), std::vector<std::string>{
                                  R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"Kalvorn /mcp returned 401"}})"});
         EXPECT_EQ(r.ex.forgets, 1);
       }},
      {"refused connections are tried again within the window, then fail",
       [](Rig& r) {
         // The link fails with ECONNREFUSED before its request is written, so the host cannot have
         // acted on the call and sending it again cannot do the work twice.
         r.ex.host = [](const Attempt&) {
           Outcome o;
           o.refuse = true;
           return o;
         };
         r.line(kPing);
         EXPECT_EQ(r.phases("ordinary").back(), "exchanging -> waiting");
         r.later(100ms);
         EXPECT_EQ(r.ex.seen.size(), 1u);  // not before the pause
         r.later(100ms);
         EXPECT_EQ(r.ex.seen.size(), 2u);
         // Attempts fall at 0, 200, 400 ms and so on up to 3200 ms, which makes 17. The one at
         // 3000 ms is still followed by a pause and one more try; the steps after 3200 ms add
         // none, though the clock runs on to 4200 ms.
         for (int i = 0; i < 20; ++i) r.later(200ms);
         EXPECT_EQ(r.ex.seen.size(), 17u);  // every 200 ms until 3 s have passed
         auto out = r.lines();
         ASSERT_EQ(out.size(), 1u);
         EXPECT_TRUE(has(out[0], "Kalvorn app unreachable: POST x: connect: connection refused")) << out[0];
         // Forget is called once for the whole run of refusals, not once for each of the 17
         // attempts.
         EXPECT_EQ(r.ex.forgets, 1);
       }},
      {"a stream that ends early is taken up again from its last event",
       [](Rig& r) {
         const std::string progress = R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})";
         // The POST's stream gives one event with an id and ends without the reply. The GET branch
         // stands for taking that stream up again, and only there does the pong come, so a bridge
         // that posted the ping anew would not get it.
         r.ex.host = [&](const Attempt& a) {
           if (a.get) return events("data: " + kPong + "\n\n");
           return events("id: e1\ndata: " + progress + "\n\n");
         };
         r.line(kPing);
         EXPECT_EQ(r.phases("ordinary").back(), "exchanging -> waiting");
         // 999 ms and then 1 ms pin the pause at exactly one second: nothing may go out before it,
         // and the next attempt goes as soon as it is over.
         r.later(999ms);
         EXPECT_EQ(r.ex.seen.size(), 1u);
         r.later(1ms);
         // The entry reads method, last event id, session. The id is e1 and the session is empty,
         // as no initialize was answered here, hence the trailing space.
         EXPECT_EQ(r.ex.seen.back(), "GET e1 ");
         EXPECT_EQ(r.lines(), (std::vector<std::string>{progress, kPong}));
       }},
      {"a failed stream after its reply gets no second line",
       [](Rig& r) {
         // ScriptedLink hands over the body before it reports the error, so the reply has reached
         // the client when the exchange fails. An error line then would be a second answer to the
         // same id.
         r.ex.host = [](const Attempt&) {
           Outcome o = events("data: " + kPong + "\n\n");
           o.error = "connection reset";
           return o;
         };
         r.line(kPing);
         EXPECT_EQ(r.lines(), std::vector<std::string>{kPong});
       }},
      {"a lost session is set up again, unseen, and the call sent once more",
       [](Rig& r) {
         SessionHost host;
         open(r, host);
         // With live empty no session id matches, so the ping on s-1 gets a 404. The next
         // initialize makes s-2, as the host's counter goes on.
         host.live.clear();  // the host restarted
         r.line(kPing);
         EXPECT_EQ(r.lines().back(), kPong);
         EXPECT_EQ(r.lines().size(), 2u);  // initialize's reply and the pong
         // The whole order matters: the client's own initialize and initialized are replayed
         // before the ping goes again, and the replayed initialize carries no session. The GETs of
         // the standing stream are filtered out below, so that where they fall among the posts
         // does not matter.
         const std::vector<std::string> want = {
             "POST " + kInit + " ",         "POST " + kInitialized + " s-1", "POST " + kPing + " s-1",
             "POST " + kInit + " ",         "POST " + kInitialized + " s-2", "POST " + kPing + " s-2"};
         std::vector<std::string> posts;
         for (const auto& s : r.ex.seen)
           if (s.rfind("POST", 0) == 0) posts.push_back(s);
         EXPECT_EQ(posts, want);
         EXPECT_EQ(r.b.session().id(), "s-2");
         // The id in the filter keeps the initialize, which is ordinary 0, out of the list. The
         // call stays one call throughout: it waits for the session and returns to exchanging, and
         // is not queued afresh.
         auto p = r.phases("ordinary 1");
         EXPECT_EQ(p, (std::vector<std::string>{"queued -> exchanging", "exchanging -> awaiting the session",
                                                "awaiting the session -> exchanging", "exchanging -> finished"}));
       }},
      {"a set-up that fails gives the waiting call the loss it met",
       [](Rig& r) {
         SessionHost host;
         open(r, host);
         host.live.clear();
         // The replayed initialize now fails with 500. The client did not ask for that set-up, so
         // its error must be the 404 its own ping met, and no half-made session may remain.
         host.initStatus = 500;
         r.line(kPing);
         EXPECT_EQ(r.lines().back(),
                   R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"Kalvorn /mcp returned 404"}})");
         EXPECT_EQ(r.phases("ordinary 1").back(), "awaiting the session -> finished");
         EXPECT_EQ(r.b.session().state(), Session::State::None);
       }},
      {"cancels: while exchanging, while waiting to retry, while awaiting the session",
       [](Rig& r) {
         SessionHost host;
         open(r, host);
         auto gate = std::make_shared<bool>(false);
         int ping = 0;
         // Each of the three pings is caught in another phase by its number. All other traffic,
         // the cancels and the set-up among it, goes to the session host, which answers a cancel
         // with 202.
         r.ex.host = [&](const Attempt& a) {
           if (!has(std::string(a.body), "\"ping\"")) return host(a);
           Outcome o = reply(kPong);
           if (++ping == 1) o.gate = gate;     // held while exchanging
           if (ping == 2) o.refuse = true;     // waiting to retry
           if (ping == 3) o.status = 404;      // the session is lost
           return o;
         };
         for (int i = 0; i < 3; ++i) {
           // Only the third round needs a lost session. Its set-up is held by the same gate as the
           // first ping, so the cancel is sure to find the call awaiting the session and not
           // already past it.
           if (i == 2) {
             host.live.clear();
             host.initGate = gate;
           }
           r.line(kPing);
           r.line(kCancel);
         }
         *gate = true;
         // The gate opens after all three cancels. The first ping's answer and the held initialize
         // are let go together, and neither may bring a late pong to the client.
         r.turns();
         EXPECT_EQ(r.lines().size(), 1u);  // initialize's reply alone
         auto p = r.phases("ordinary 1");
         // Only the moves into abandoned are kept, one for each ping, so the retries and waits
         // between them need not be spelled out.
         std::vector<std::string> ends;
         for (const auto& s : p)
           if (has(s, "-> abandoned")) ends.push_back(s);
         EXPECT_EQ(ends, (std::vector<std::string>{"exchanging -> abandoned", "waiting -> abandoned",
                                                   "awaiting the session -> abandoned"}));
         // The set-up went on without the call that started it; the cancel
         // waited for it.
         std::vector<std::string> posts;
         for (const auto& x : r.ex.seen)
           if (x.rfind("POST", 0) == 0) posts.push_back(x);
         // The last three posts show the set-up running to its end and the cancel following on the
         // new session. Sent any earlier, it would have carried a session the host no longer
         // knows.
         const std::vector<std::string> tail(posts.end() - 3, posts.end());
         EXPECT_EQ(tail, (std::vector<std::string>{"POST " + kInit + " ", "POST " + kInitialized + " s-2",
                                                   "POST " + kCancel + " s-2"}));
         EXPECT_EQ(r.b.session().state(), Session::State::Active);
       }},
      {"calls that start or retry while the session is set up wait for it",
       [](Rig& r) {
         SessionHost host;
         open(r, host);
         host.live.clear();
         // The gate keeps the set-up open while the other calls arrive. host.live is cleared
         // first, so the set-up is started by the first message that actually reaches the host
         // with s-1.
         host.initGate = std::make_shared<bool>(false);
         int ping = 0;
         r.ex.host = [&](const Attempt& a) {
           // The first ping is refused at the connection, so it does not meet the lost session
           // itself. It is waiting on its timer when another message starts the set-up, and its
           // retry then has to notice that.
           if (has(std::string(a.body), "\"ping\"") && ++ping == 1) {
             Outcome o;
             o.refuse = true;
             return o;
           }
           return host(a);
         };
         r.line(kPing);                    // refused: waits to retry
         r.line(kAnswer);                  // meets the loss: the set-up starts
         r.line(R"({"jsonrpc":"2.0","id":"h2","result":{}})");  // starts meanwhile
         r.later(200ms);                   // the ping's retry, meanwhile
         EXPECT_EQ(r.phases("ordinary 1").back(), "waiting -> awaiting the session");
         EXPECT_EQ(r.phases("side \"h2\"").back(), "queued -> awaiting the session");
         *host.initGate = true;
         r.turns();
         EXPECT_EQ(r.lines().back(), kPong);
         // Two sessions in all: the client's own and one set-up shared by the three waiting calls.
         // A set-up for each of them would make more, and each would replace the one before.
         EXPECT_EQ(host.made, 2);
         size_t inits = 0;
         for (const auto& s : r.ex.seen) inits += has(s, "\"initialize\"");
         EXPECT_EQ(inits, 2u);
       }},
      {"side posts beyond their places wait, and the end closes them",
       [](Rig& r) {
         auto gate = std::make_shared<bool>(false);
         r.ex.host = [&](const Attempt&) {
           Outcome o = reply("", 202);
           o.gate = gate;
           return o;
         };
         // A result with an id and no method is a client's answer, which goes as a side post. The
         // ids 0 to 17 must straddle the bound: 18 posts are more than fit, with 15 still getting
         // a place and 17 left waiting.
         for (int i = 0; i < 18; ++i) r.line(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"result":{}})");
         EXPECT_EQ(r.ex.seen.size(), Bridge::kMaxSidePosts);
         *gate = true;
         // Once the gate opens, the first posts end and give their places to those waiting, so all
         // 18 reach the host and none is lost for having waited.
         r.turns();
         EXPECT_EQ(r.ex.seen.size(), 18u);
         *gate = false;
         // Side 17 went through in the first batch and has moves in the log already, so the count
         // taken here is what a second, never started side 17 is measured against.
         size_t madeBefore = r.phases("side 17").size();
         for (int i = 0; i < 18; ++i) r.line(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"result":{}})");
         EXPECT_TRUE(r.b.Busy());
         // Close has to treat two kinds of work differently: posts under way are abandoned as
         // calls, while lines still waiting for a place just go. Neither gives the client a line.
         r.b.Close();
         // Those waiting are dropped as lines: they never became calls.
         EXPECT_EQ(r.phases("side 17").size(), madeBefore);
         EXPECT_EQ(r.phases("side 15").back(), "exchanging -> abandoned");
         EXPECT_EQ(r.lines(), std::vector<std::string>{});
       }},
      {"the standing stream is opened again, later each time it brings nothing, then left closed",
       [](Rig& r) {
         SessionHost host;
         int gets = 0;
         r.ex.host = [&](const Attempt& a) {
           if (!a.get) return host(a);
           // GETs are counted here, and only the third brings an event. It is what sets the delay
           // back, so the growth can be seen from the start a second time.
           ++gets;
           if (gets == 3) return events("data: {\"jsonrpc\":\"2.0\",\"method\":\"n\"}\n\n");
           return events("");
         };
         r.line(kInit);
         r.line(kInitialized);
         EXPECT_EQ(gets, 1);
         // Nothing: 500 ms; nothing again: 1 s; then an event resets the delay.
         Clock::duration waits[] = {500ms, 1000ms, 500ms, 500ms, 1000ms, 2000ms, 4000ms, 8000ms, 16000ms};
         // The waits bring the GETs up to ten. The third brings an event, so the pause after it is
         // 500 ms again; the fourth to the tenth are empty, with 500 ms, 1, 2, 4, 8 and 16 s
         // between them. Each step stops 1 ms short first, to show that nothing opens early.
         for (auto w : waits) {
           int before = gets;
           r.later(w - 1ms);
           EXPECT_EQ(gets, before);
           r.later(1ms);
           EXPECT_EQ(gets, before + 1);
         }
         // The next doubling would be 32 s, so a minute is enough to show that the stream is left
         // closed and not merely waiting longer.
         r.later(60s);
         EXPECT_EQ(gets, 10);  // seven in a row brought nothing: left closed
         EXPECT_TRUE(has(r.logText(), "the standing stream ended 7 times in a row with nothing: left closed"));
         EXPECT_EQ(r.lines().back(), R"({"jsonrpc":"2.0","method":"n"})");
         r.b.Close();
         // Leaving the standing stream closed does not end the session. It is still there for
         // Close to end at the host, once and under its own id.
         EXPECT_EQ(r.ex.ended, std::vector<std::string>{"s-1"});
       }},
      {"a header mismatch for a tool not listed yet: the tools are listed, page by page, and the call goes again",
       [](Rig& r) {
         ToolsHost host;
         r.ex.host = std::ref(host);
         // The first call cannot carry the region header, as the bridge has yet to see the tool's
         // annotations. Its refusal must stay unseen by the client: only the answer to the second
         // attempt comes out, and nothing of the two list pages, not even the notification on the
         // second one's stream.
         r.line(kToolCall);
         EXPECT_EQ(r.lines(), std::vector<std::string>{kToolAnswer});
         ASSERT_EQ(host.seen.size(), 4u);
         EXPECT_EQ(host.seen[0], "call ");
         EXPECT_EQ(host.seen[1], "list ");
         EXPECT_EQ(host.seen[2], "list \"c2\"");
         EXPECT_EQ(host.seen[3], "call eu");
         // The bridge's own requests carry the call's _meta.
         EXPECT_TRUE(has(r.ex.seen[1], R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"})"));
         EXPECT_EQ(r.phases("ordinary 7"),
                   (std::vector<std::string>{"queued -> exchanging", "exchanging -> awaiting the tools",
                                             "awaiting the tools -> exchanging", "exchanging -> finished"}));
         // Known now: a second refusal of the same tool is relayed as it comes.
         host.strict = true;
         // The tool is known by now, so this call goes out with its header and the refusal cannot
         // be for want of it. It costs a single attempt, the fifth entry in host.seen, with no
         // listing.
         r.line(kToolCall);
         EXPECT_EQ(r.lines().back(), kMismatch);
         EXPECT_EQ(host.seen.size(), 5u);
       }},
      {"a second refusal after the listing is relayed, and so is the first when the listing fails",
       [](Rig& r) {
         ToolsHost host;
         // A strict host refuses even the call that has its header, so the listing runs and
         // changes nothing. The call goes again only once, and the second refusal goes to the
         // client.
         host.strict = true;
         r.ex.host = std::ref(host);
         r.line(kToolCall);
         EXPECT_EQ(r.lines(), std::vector<std::string>{kMismatch});
         EXPECT_EQ(host.seen, (std::vector<std::string>{"call ", "list ", "list \"c2\"", "call eu"}));
         // The host says its list changed (here on a ping's stream): what
         // the bridge knows is stale, so it lists again, and that fails.
         r.ex.host = [&](const Attempt& a) {
           std::string body(a.body);
           if (has(body, "tools/list")) return reply("down", 500);
           if (has(body, "\"ping\""))
             return events("data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}\n\ndata: " + kPong + "\n\n");
           return host(a);
         };
         // The ping's stream carries the change notice ahead of the pong, so what was learned of
         // the tools is already stale when the call after it is made.
         r.line(kPing);
         r.line(kToolCall);
         EXPECT_EQ(r.lines().back(), kMismatch);
         // The call goes from waiting for the tools straight to its end. A listing that failed has
         // taught nothing, so there is no second attempt, and the client gets the refusal met at
         // first.
         EXPECT_EQ(r.phases("ordinary 7").back(), "awaiting the tools -> finished");
       }},
      {"a call cancelled while the tools are listed is not sent again",
       [](Rig& r) {
         ToolsHost host;
         // Holds the list's answers, so the cancel arrives while the call waits on a listing that
         // is already under way.
         host.gate = std::make_shared<bool>(false);
         r.ex.host = std::ref(host);
         r.line(kToolCall);
         r.line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})");
         *host.gate = true;
         r.turns();
         EXPECT_EQ(r.lines(), std::vector<std::string>{});
         EXPECT_EQ(r.phases("ordinary 7").back(), "awaiting the tools -> abandoned");
         // The host notes each attempt as it starts, so a call sent again after the listing would
         // show as "call eu" even if its answer were dropped.
         EXPECT_EQ(std::count(host.seen.begin(), host.seen.end(), "call eu"), 0);
       }},
      {"a listing that ends while the session is set up again: the call waits for the session",
       [](Rig& r) {
         SessionHost sessions;
         ToolsHost tools;
         tools.gate = std::make_shared<bool>(false);
         // With one page, opening the tools gate once ends the listing. With two it would still
         // need a further request while the session is being set up.
         tools.paged = false;
         sessions.initGate = std::make_shared<bool>(true);
         int pings = 0;
         // Two hosts behind one function: whatever names tools/ goes to the tools host, which does
         // not look at the session, so the call and its listing are not troubled by the loss that
         // the first ping meets.
         r.ex.host = [&](const Attempt& a) {
           std::string body(a.body);
           if (has(body, "tools/")) return tools(a);
           if (has(body, "\"ping\"") && ++pings == 1) return reply("no such session", 404);
           return sessions(a);
         };
         r.line(kInit);
         r.line(kInitialized);
         r.line(kToolCall);                // refused: the listing waits at the gate
         *sessions.initGate = false;
         r.line(kPing);                    // loses the session: the set-up waits at its gate
         *tools.gate = true;
         r.turns();                        // the listing ends during the set-up
         // The call is free of one wait only to meet another. Going out at once would put it on a
         // session that is still being made.
         EXPECT_EQ(r.phases("ordinary 7").back(), "awaiting the tools -> awaiting the session");
         *sessions.initGate = true;
         r.turns();
         EXPECT_EQ(r.phases("ordinary 7").back(), "exchanging -> finished");
         auto lines = r.lines();
         // Counted, not compared in order: the ping and the call are both let go when the session
         // stands, and the test does not fix which answers first.
         EXPECT_EQ(std::count(lines.begin(), lines.end(), kToolAnswer), 1);
         EXPECT_EQ(std::count(lines.begin(), lines.end(), kPong), 1);
       }},
      // A 2025 client in front of a host of 2026-07-28 alone.
      {"a 2025 client is served by the bridge in front of a modern host",
       [](Rig& r) {
         ModernHost host;
         // This alone does most of the work: the probe, the listen and the answer to the client's
         // initialize. What follows checks which of the client's requests the bridge answers
         // itself and which it sends on.
         openModern(r, host);
         r.line(kPing);
         r.line(R"({"jsonrpc":"2.0","id":2,"method":"logging/setLevel","params":{"level":"info"}})");
         r.line(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","_meta":{"progressToken":9}}})");
         EXPECT_EQ(r.lines(),
                   (std::vector<std::string>{
                       R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{"listChanged":true},"resources":{"subscribe":true}},"serverInfo":{"name":"modern","version":"9"},"instructions":"be kind"}})",
                       R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})", kPong,
                       R"({"jsonrpc":"2.0","id":2,"result":{}})", R"({"jsonrpc":"2.0","id":3,"result":{"content":[]}})"}));
         // The probe, the listen, the call: nothing of the handshake, no ping.
         ASSERT_EQ(host.posts.size(), 3u);
         // What the client said once in its initialize, its name and capabilities, goes with each
         // request here, under the newer revision. The same text is looked for in the probe and in
         // the translated call, where it stands between the call's own progressToken and the log
         // level set earlier.
         const std::string meta =
             R"("io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientInfo":{"name":"c","version":"1"},"io.modelcontextprotocol/clientCapabilities":{"elicitation":{}})";
         EXPECT_EQ(host.posts[0], R"({"jsonrpc":"2.0","id":"kalvorn-discover-1","method":"server/discover","params":{"_meta":{)" + meta + "}}}");
         EXPECT_TRUE(has(host.posts[1], R"("notifications":{"toolsListChanged":true})")) << host.posts[1];
         EXPECT_EQ(host.posts[2], R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","_meta":{"progressToken":9,)" +
                                      meta + R"(,"io.modelcontextprotocol/logLevel":"info"}}})");
         // The ping goes from the queue straight to finished: it is answered without an exchange,
         // which is why host.posts holds three bodies and no ping.
         EXPECT_EQ(r.phases("ordinary 1"), (std::vector<std::string>{"queued -> finished"}));
       }},
      {"a round of questions: each goes to the client, the answers go back in a retry",
       [](Rig& r) {
         ModernHost host;
         openModern(r, host);
         r.line(kAsk);
         const std::string question =
             R"({"jsonrpc":"2.0","id":"kalvorn-input-2","method":"elicitation/create","params":{"message":"colour?"}})";
         // The host's request for input is not shown to the client as a result. The client gets an
         // ordinary elicitation/create under an id of the bridge's own, and that id is how its
         // answer finds the way back to call 5.
         EXPECT_EQ(r.lines().back(), question);
         EXPECT_EQ(r.phases("ordinary 5").back(), "exchanging -> awaiting input");
         r.line(R"({"jsonrpc":"2.0","id":"kalvorn-input-2","result":{"action":"accept","content":{"c":"blue"}}})");
         // The retry is a new request to the host, so it has an id of its own, with the call's
         // params repeated and the answers and state added. The bridge's ids share one running
         // number: the probe had 1, the question 2, this retry 3.
         EXPECT_TRUE(has(host.posts.back(),
                         R"("id":"kalvorn-retry-3","method":"tools/call","params":{"name":"ask","_meta":{"progressToken":"p",)"))
             << host.posts.back();
         EXPECT_TRUE(has(host.posts.back(),
                         R"("inputResponses":{"q":{"action":"accept","content":{"c":"blue"}}},"requestState":"r1"})"))
             << host.posts.back();
         // The result came under the retry's id and must go out under 5, the only id the client
         // knows for this call.
         EXPECT_EQ(r.lines().back(), R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"answered"}]}})");
         EXPECT_EQ(r.phases("ordinary 5"), (std::vector<std::string>{"queued -> exchanging", "exchanging -> awaiting input",
                                                                    "awaiting input -> exchanging", "exchanging -> finished"}));
       }},
      {"two rounds of questions, each with the state the host gave",
       [](Rig& r) {
         ModernHost host;
         openModern(r, host);
         r.line(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"ask2"}})");
         r.line(R"({"jsonrpc":"2.0","id":"kalvorn-input-2","result":{"n":1}})");
         // Round one returns r1, the state the host gave with it. The host then asks again with
         // r2, and the retry after that must carry r2 and only the new answer; one that kept r1
         // would be asked the second question for ever.
         EXPECT_TRUE(has(host.posts.back(), R"("requestState":"r1")"));
         EXPECT_EQ(r.lines().back(), R"({"jsonrpc":"2.0","id":"kalvorn-input-4","method":"elicitation/create","params":{"message":"colour?"}})");
         r.line(R"({"jsonrpc":"2.0","id":"kalvorn-input-4","result":{"n":2}})");
         EXPECT_TRUE(has(host.posts.back(), R"("id":"kalvorn-retry-5")"));
         EXPECT_TRUE(has(host.posts.back(), R"("inputResponses":{"q":{"n":2}},"requestState":"r2")")) << host.posts.back();
         EXPECT_EQ(r.lines().back(), R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"answered"}]}})");
       }},
      {"a client that answers a question with an error ends the call with it",
       [](Rig& r) {
         ModernHost host;
         openModern(r, host);
         r.line(kAsk);
         size_t posts = host.posts.size();
         // An error from the client leaves nothing to send on for this question. The call ends
         // with an error that names the method and keeps the client's own message, and the number
         // of posts shows that no retry goes to the host.
         r.line(R"({"jsonrpc":"2.0","id":"kalvorn-input-2","error":{"code":-32601,"message":"no elicitation here"}})");
         EXPECT_EQ(r.lines().back(),
                   R"({"jsonrpc":"2.0","id":5,"error":{"code":-32603,"message":"the client did not answer the host's elicitation/create: no elicitation here"}})");
         EXPECT_EQ(host.posts.size(), posts);
         EXPECT_EQ(r.phases("ordinary 5").back(), "awaiting input -> finished");
       }},
      {"a cancel between rounds withdraws the questions and posts nothing",
       [](Rig& r) {
         ModernHost host;
         openModern(r, host);
         r.line(kAsk);
         size_t posts = host.posts.size();
         // The host's request for input was a complete reply, so nothing of call 5 is under way
         // there and no cancel is posted. What is still open is the question in the client's
         // hands, so the cancel goes that way.
         r.line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5}})");
         EXPECT_EQ(r.lines().back(),
                   R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"kalvorn-input-2","reason":"the request was cancelled"}})");
         // A late answer to the withdrawn question goes nowhere.
         r.line(R"({"jsonrpc":"2.0","id":"kalvorn-input-2","result":{}})");
         EXPECT_EQ(host.posts.size(), posts);
         EXPECT_EQ(r.phases("ordinary 5").back(), "awaiting input -> abandoned");
       }},
      {"the bridge's listen that ends is opened again",
       [](Rig& r) {
         ModernHost host;
         openModern(r, host);
         auto lines = r.lines();
         EXPECT_EQ(std::count(lines.begin(), lines.end(), R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})"), 1);
         // The scripted listen ends as soon as its events are out. Opened again a second later, it
         // brings the same change notice, so a second copy of the line is the sign that it came
         // back.
         r.later(1s);
         lines = r.lines();
         EXPECT_EQ(std::count(lines.begin(), lines.end(), R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})"), 2);
         EXPECT_EQ(r.phases("subscription").at(1), "exchanging -> waiting");
       }},
      {"a host that turns the probe down gets the initialize as it came",
       [](Rig& r) {
         SessionHost host;
         r.b.Translate(true);
         std::vector<std::string> bodies;
         r.ex.host = [&](const Attempt& a) {
           // GETs are left out, so the list holds the four posts that matter: the probe, then the
           // client's three lines unchanged.
           if (!a.get) bodies.emplace_back(a.body);
           if (has(std::string(a.body), "server/discover")) return reply("Bad Request: No valid session ID provided", 400);
           return host(a);
         };
         r.line(kInit);
         r.line(kInitialized);
         r.line(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
         EXPECT_EQ(r.lines().back(), kPong);
         // Asked once, then everything as it came.
         ASSERT_EQ(bodies.size(), 4u);
         EXPECT_TRUE(has(bodies[0], "server/discover"));
         EXPECT_EQ(bodies[1], kInit);
         EXPECT_EQ(bodies[2], kInitialized);
         EXPECT_EQ(r.b.session().id(), "s-1");
         // The refused probe is an expected answer to a question of the bridge's own, so it must
         // not show in the log as a failed request. The initialize waits for that verdict, which
         // is why it leaves the queue to await the session.
         EXPECT_FALSE(has(r.logText(), "upstream 400"));
         EXPECT_EQ(r.phases("ordinary 0"), (std::vector<std::string>{"queued -> awaiting the session",
                                                                    "awaiting the session -> exchanging", "exchanging -> finished"}));
       }},
      {"a verdict that changes when the host is replaced, each way",
       [](Rig& r) {
         ModernHost modern;
         SessionHost legacy;
         openModern(r, modern);
         // Id 1 is needed because the session host answers any request on a live session with
         // kPong, whose id is 1.
         const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo"}})";
         // A host of the older revisions now: the translated call meets a
         // session it does not have, the host is asked again, and the call
         // goes as the client wrote it on a session set up for it.
         r.ex.host = std::ref(legacy);
         r.line(call);
         EXPECT_EQ(r.lines().back(), kPong);
         EXPECT_EQ(r.b.session().id(), "s-1");
         EXPECT_EQ(r.phases("ordinary 1"), (std::vector<std::string>{"queued -> exchanging", "exchanging -> awaiting the session",
                                                                    "awaiting the session -> exchanging", "exchanging -> finished"}));
         // And back: the newer revision alone refuses the session's request.
         size_t posts = modern.posts.size();
         r.ex.host = std::ref(modern);
         r.line(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo"}})");
         auto lines = r.lines();
         // Counted rather than taken from the end, as the reopened listen also gives the client a
         // change notice, and which of the two lines comes last is not the point here.
         EXPECT_EQ(std::count(lines.begin(), lines.end(), R"({"jsonrpc":"2.0","id":2,"result":{"content":[]}})"), 1);
         // Refused, the probe, the bridge's listen again, the call translated.
         ASSERT_EQ(modern.posts.size(), posts + 4);
         EXPECT_TRUE(has(modern.posts[posts + 1], "kalvorn-discover-3"));
         EXPECT_TRUE(has(modern.posts[posts + 2], "subscriptions/listen"));
         EXPECT_TRUE(has(modern.posts[posts + 3], R"("id":2,"method":"tools/call","params":{"name":"echo","_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28")"))
             << modern.posts[posts + 3];
         EXPECT_TRUE(has(r.logText(), "upstream 404: the host is not of the era it was; asking it again"));
         EXPECT_TRUE(has(r.logText(), "upstream 400: the host is not of the era it was; asking it again"));
       }},
      // A client of 2026-07-28 alone in front of a host of the 2025 revisions.
      {"a 2026-07-28 request turned down as a 2025 host does: the bridge opens the session and sends it again",
       [](Rig& r) {
         OlderHost host;
         openOlder(r, host);
         // The first post is the client's request as it wrote it. Only its refusal tells the
         // bridge what the host is; the initialize, the initialized and the translated request
         // follow from that.
         ASSERT_EQ(host.posts.size(), 4u);
         EXPECT_EQ(host.posts[0].body, req2026("1", "tools/list"));
         // The client's identity and what a 2025 host knows of its
         // capabilities; the newest 2025 revision.
         EXPECT_EQ(host.posts[1].body,
                   R"({"jsonrpc":"2.0","id":"kalvorn-initialize-1","method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{"elicitation":{},"roots":{}},"clientInfo":{"name":"new","version":"2"}}})");
         EXPECT_EQ(host.posts[2].body, kInitialized);
         EXPECT_EQ(host.posts[2].session, "s-1");
         EXPECT_EQ(host.posts[3].body, R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{}}})");
         EXPECT_EQ(host.posts[3].session, "s-1");
         EXPECT_EQ(host.posts[3].version, "2025-11-25");
         EXPECT_EQ(host.gets, 1);  // the standing stream
         // The host sent only the tools. The resultType, the two cache members and the server's
         // identity are added on the way out, the identity from the host's answer to initialize.
         EXPECT_EQ(r.lines(), std::vector<std::string>{
                                  R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"ask"}],"resultType":"complete","ttlMs":0,"cacheScope":"private","_meta":{"io.modelcontextprotocol/serverInfo":{"name":"older","version":"1"}}}})"});
         EXPECT_EQ(r.phases("ordinary 1"), (std::vector<std::string>{"queued -> exchanging", "exchanging -> awaiting the session",
                                                                    "awaiting the session -> exchanging", "exchanging -> finished"}));
         // A request's own metadata goes on; the revision's does not.
         r.line(req2026("2", "tools/call", R"("name":"echo")", R"("progressToken":"t","x.example/trace":"a")"));
         EXPECT_EQ(host.posts.back().body,
                   R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","_meta":{"progressToken":"t","x.example/trace":"a"}}})");
         // The verdict lasts: the second request goes straight out on s-1, translated, with
         // neither another refusal nor another set-up.
         EXPECT_EQ(host.made, 1);
         EXPECT_FALSE(has(r.logText(), "upstream 400"));
         r.b.Close();
         EXPECT_EQ(r.ex.ended, std::vector<std::string>{"s-1"});
       }},
      {"server/discover first is answered by the bridge from the host's InitializeResult",
       [](Rig& r) {
         OlderHost host;
         // The host's tasks capability must be missing from the bridge's answer, while tools and
         // logging stay. The id passed below is a JSON string with its quotes, since req2026 puts
         // the id in as raw text.
         host.capabilities = R"({"tools":{"listChanged":true},"tasks":{"list":{}},"logging":{}})";
         openOlder(r, host, req2026(R"("server-discover-probe-1")", "server/discover"));
         EXPECT_EQ(r.lines(), std::vector<std::string>{
                                  R"({"jsonrpc":"2.0","id":"server-discover-probe-1","result":{"supportedVersions":["2026-07-28"],"capabilities":{"tools":{"listChanged":true},"logging":{}},"instructions":"be brief","resultType":"complete","ttlMs":0,"cacheScope":"private","_meta":{"io.modelcontextprotocol/serverInfo":{"name":"older","version":"1"}}}})"});
         // Refused once as it came, then never posted: the session answers it.
         EXPECT_EQ(host.bodies("server/discover").size(), 1u);
         // The host's answer to initialize is kept, so this one is made from it. The count of
         // server/discover bodies staying at 1 is the proof, as the host notes every post.
         r.line(req2026("2", "server/discover"));
         EXPECT_EQ(parsed(r.lines().back())["id"], 2);
         EXPECT_EQ(host.bodies("server/discover").size(), 1u);
         EXPECT_EQ(host.made, 1);
       }},
      {"results gain what the revision requires, and keep what the host sent",
       [](Rig& r) {
         OlderHost host;
         openOlder(r, host);
         const Json info = {{"name", "older"}, {"version", "1"}};
         // One row for each method: its params, and the ttlMs, cacheScope and _meta expected in
         // the result. The rows differ where the host sends a member itself: prompts/list keeps
         // its 60000, resources/read its "public", and prompts/get its own _meta entry next to the
         // added one.
         struct Case {
           std::string method, params;
           Json ttl, scope;  // null: absent
           Json meta;
         };
         const std::vector<Case> cases = {
             {"tools/list", "", 0, "private", {{"io.modelcontextprotocol/serverInfo", info}}},
             {"prompts/list", "", 60000, "private", {{"io.modelcontextprotocol/serverInfo", info}}},
             {"resources/list", "", 0, "private", {{"io.modelcontextprotocol/serverInfo", info}}},
             {"resources/templates/list", "", 0, "private", {{"io.modelcontextprotocol/serverInfo", info}}},
             {"resources/read", R"("uri":"file:///a")", 0, "public", {{"io.modelcontextprotocol/serverInfo", info}}},
             {"tools/call", R"("name":"echo")", nullptr, nullptr, {{"io.modelcontextprotocol/serverInfo", info}}},
             {"prompts/get", R"("name":"p")", nullptr, nullptr, {{"x", 1}, {"io.modelcontextprotocol/serverInfo", info}}},
             {"completion/complete", "", nullptr, nullptr, {{"io.modelcontextprotocol/serverInfo", info}}},
         };
         int id = 10;
         for (const auto& k : cases) {
           SCOPED_TRACE(k.method);
           // Ids run from 11, clear of the id 1 spent on opening, and each is checked in the reply
           // before its result is looked at.
           r.line(req2026(std::to_string(++id), k.method, k.params));
           Json got = parsed(r.lines().back());
           ASSERT_EQ(got["id"], id) << got;
           const Json& res = got["result"];
           EXPECT_EQ(res["resultType"], "complete") << got;
           // contains comes first because res is const, and operator[] on a const object may not
           // be given an absent key. An absent member is compared as a null Json, which is also
           // what nullptr in the table makes.
           EXPECT_EQ(res.contains("ttlMs") ? res["ttlMs"] : Json(), k.ttl) << got;
           EXPECT_EQ(res.contains("cacheScope") ? res["cacheScope"] : Json(), k.scope) << got;
           EXPECT_EQ(res["_meta"], k.meta) << got;
         }
       }},
      {"a question on a call's stream: the call is answered with a request for input, and its retry takes the call up",
       [](Rig& r) {
         OlderHost host;
         openOlder(r, host);
         // The host's stream stays open behind the answer the client gets here. The bridge holds
         // it, so that the retry can go on with the same call.
         r.line(kAsk2026);
         const std::string asked = r.lines().back();
         Json ir = parsed(asked);
         ASSERT_EQ(ir["id"], 3) << asked;
         EXPECT_EQ(ir["result"]["resultType"], "input_required") << asked;
         ASSERT_EQ(ir["result"]["inputRequests"].size(), 1u) << asked;
         // The first entry, copied: its view lives no longer than the statement.
         const auto first = ir["result"]["inputRequests"].begin();
         const std::string key = first.key();
         const Json request = first.value();
         EXPECT_EQ(request, Json({{"method", "elicitation/create"}, {"params", {{"message", "colour?"}}}})) << asked;
         // The state is opaque to the client: 32 hex digits made by the bridge, not something the
         // host sent, as a 2025 host gives none.
         const std::string state = ir["result"]["requestState"];
         EXPECT_EQ(state.size(), 32u);
         EXPECT_EQ(state.find_first_not_of("0123456789abcdef"), std::string::npos) << state;
         size_t posts = host.posts.size();
         // The retry has the client's new id 4. The bridge turns it into an answer to the host's
         // question q1, which lets the held stream go on, and the host's result for request 3
         // comes out under 4.
         r.line(retryOf("4", "ask", asked, {{"action", "accept"}, {"content", {{"colour", "teal"}}}}));
         // Not posted again: the answer goes under the host's own id.
         EXPECT_EQ(postedOn(host, "s-1", posts),
                   std::vector<std::string>{R"({"jsonrpc":"2.0","id":"q1","result":{"action":"accept","content":{"colour":"teal"}}})"});
         EXPECT_EQ(r.lines().back(), R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"done"}],"resultType":"complete","_meta":{"io.modelcontextprotocol/serverInfo":{"name":"older","version":"1"}}}})");
         // Three lines in all: the reply to the opening tools/list, the request for input under 3
         // and the result under 4. Id 3 gets no second line.
         EXPECT_EQ(r.lines().size(), 3u);
         // The retry is answered at once; the held call goes on under its id.
         EXPECT_EQ(r.phases("ordinary 3"), (std::vector<std::string>{"queued -> exchanging"}));
         EXPECT_EQ(r.phases("ordinary 4"), (std::vector<std::string>{"queued -> finished", "exchanging -> finished"}));
       }},
      {"two questions: one round each when they come apart, one request for both when they come together",
       [](Rig& r) {
         OlderHost host;
         openOlder(r, host);
         r.line(req2026("3", "tools/call", R"("name":"ask2")"));
         const std::string first = r.lines().back();
         r.line(retryOf("4", "ask2", first));
         const std::string second = r.lines().back();
         Json ir = parsed(second);
         EXPECT_EQ(ir["id"], 4) << second;
         EXPECT_EQ(ir["result"]["inputRequests"].begin().value()["method"], "roots/list") << second;
         // Each round has a state of its own, so the first one cannot be used again to answer the
         // second question.
         EXPECT_NE(ir["result"]["requestState"], parsed(first)["result"]["requestState"]);
         r.line(retryOf("5", "ask2", second, {{"roots", Json::array()}}));
         EXPECT_EQ(parsed(r.lines().back())["id"], 5);
         EXPECT_EQ(parsed(r.lines().back())["result"]["content"][0]["text"], "done");
         EXPECT_EQ(host.bodies(R"("id":"q1","result")").size(), 1u);
         EXPECT_EQ(host.bodies(R"("id":"q2","result":{"roots":[]})").size(), 1u);

         // Two at once: asked in one request or in two rounds, both answered.
         r.line(req2026("6", "tools/call", R"("name":"both")"));
         // A multiset, so a question asked twice would show, while the order in which the two come
         // does not matter.
         std::multiset<std::string> methods;
         int id = 6;
         // Three passes cover both ways of asking. In one request: the retry under 7, then a pass
         // that finds the result. In two rounds: retries under 7 and 8, then that pass. Either way
         // id ends as that of the last retry, which the final reply must carry.
         for (int round = 0; round < 3; ++round) {
           const std::string last = r.lines().back();
           Json res = parsed(last)["result"];
           if (res["resultType"] != "input_required") break;
           for (const auto& [k, v] : res["inputRequests"].items()) methods.insert(v["method"]);
           r.line(retryOf(std::to_string(++id), "both", last));
         }
         EXPECT_EQ(methods, (std::multiset<std::string>{"elicitation/create", "roots/list"}));
         // The host numbers its questions across calls. The call before used q1 and q2, so these
         // two are q3 and q4, and each must be answered once.
         EXPECT_EQ(host.bodies(R"("id":"q3","result")").size(), 1u);
         EXPECT_EQ(host.bodies(R"("id":"q4","result")").size(), 1u);
         EXPECT_EQ(parsed(r.lines().back())["id"], id);
         EXPECT_EQ(parsed(r.lines().back())["result"]["content"][0]["text"], "done");
       }},
      {"a question on the standing stream is refused at the host and logged once",
       [](Rig& r) {
         OlderHost host;
         openOlder(r, host);
         size_t lines = r.lines().size(), posts = host.posts.size();
         // The three arrive on no call's stream, so there is no request whose reply could carry a
         // question to the client. The ping differs from the other two: the bridge can answer it
         // alone, and does.
         host.standing->event(R"({"jsonrpc":"2.0","id":"s1","method":"elicitation/create","params":{"message":"?"}})");
         host.standing->event(R"({"jsonrpc":"2.0","id":"s2","method":"roots/list"})");
         host.standing->event(R"({"jsonrpc":"2.0","id":"s3","method":"ping"})");
         r.turns();
         EXPECT_EQ(r.lines().size(), lines);  // the client hears nothing of it
         EXPECT_EQ(postedOn(host, "s-1", posts),
                   (std::vector<std::string>{
                       R"({"jsonrpc":"2.0","id":"s1","error":{"code":-32603,"message":"the client cannot be asked elicitation/create outside a request: its revision has no session"}})",
                       R"({"jsonrpc":"2.0","id":"s2","error":{"code":-32603,"message":"the client cannot be asked roots/list outside a request: its revision has no session"}})",
                       R"({"jsonrpc":"2.0","id":"s3","result":{}})"}));
         std::string log = r.logText();
         size_t said = 0;
         // Counts the places where the log says it. Two questions were refused and the notice must
         // stand there once, so a host that keeps asking does not fill the log.
         for (size_t at = 0; (at = log.find("outside any request", at)) != std::string::npos; ++at) ++said;
         EXPECT_EQ(said, 1u) << log;
       }},
      {"a requestState the bridge did not give, one used already, one for another request: -32602",
       [](Rig& r) {
         OlderHost host;
         openOlder(r, host);
         r.line(kAsk2026);
         const std::string asked = r.lines().back();
         const std::string state = parsed(asked)["result"]["requestState"];
         size_t posts = host.posts.size();
         // Well formed but unknown, to show that the state is looked up and not just checked for
         // its shape.
         r.line(req2026("4", "tools/call", R"("name":"ask","inputResponses":{},"requestState":"0123456789abcdef0123456789abcdef")"));
         EXPECT_EQ(r.lines().back(), R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"unknown requestState: not one this bridge gave, or used already"}})");
         // The state is genuine, but the request differs in its method. It is refused without
         // being used up, or a stray request could take the held call away from its owner.
         r.line(req2026("5", "prompts/get", R"("name":"ask","inputResponses":{},"requestState":")" + state + "\""));
         EXPECT_EQ(r.lines().back(), R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"the requestState was given for another request"}})");
         EXPECT_EQ(host.posts.size(), posts);  // nothing of them reaches the host
         // Still the call's: its own retry takes it up, once.
         r.line(retryOf("6", "ask", asked));
         EXPECT_EQ(parsed(r.lines().back())["result"]["content"][0]["text"], "done");
         // The same retry once more: the state was spent on the first, so this one is treated as
         // unknown, and the host does not get a second answer to q1.
         r.line(retryOf("7", "ask", asked));
         EXPECT_EQ(r.lines().back(), R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"unknown requestState: not one this bridge gave, or used already"}})");
         EXPECT_EQ(host.bodies(R"("id":"q1")").size(), 1u);
       }},
      {"a call whose request for input is never taken up is cancelled at the host after the bound",
       [](Rig& r) {
         OlderHost host;
         openOlder(r, host);
         r.line(kAsk2026);
         const std::string asked = r.lines().back();
         // Read from the era's own constant, so the test follows when the bound changes; the cast
         // gives it the type that Rig::later takes. The step below goes to one second before it,
         // so the bound must be longer than that.
         const auto bound = std::chrono::duration_cast<Clock::duration>(Shortened(OlderEra::kRetryWithin));
         size_t posts = host.posts.size();
         r.later(bound - 1s);  // far past the stream's usual bound on silence
         EXPECT_EQ(host.posts.size(), posts);
         // The last second completes the bound. The cancel names 3, the id under which the host
         // knows the call, and the call ends as finished, not abandoned, since the client did not
         // cancel it.
         r.later(1s);
         EXPECT_EQ(postedOn(host, "s-1", posts),
                   std::vector<std::string>{R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3,"reason":"the client's input did not come"}})"});
         EXPECT_TRUE(has(r.logText(), "request 3 cancelled at the host: the client's input did not come")) << r.logText();
         EXPECT_EQ(r.phases("ordinary 3").back(), "exchanging -> finished");
         // A retry too late gets the end, under its own id.
         r.line(retryOf("4", "ask", asked));
         Json late = parsed(r.lines().back());
         EXPECT_EQ(late["id"], 4) << late;
         // -32603, not the -32602 of an unknown state: the bridge still knows what this state
         // stood for and can tell the client how the call ended. No answer to q1 is posted any
         // more.
         EXPECT_EQ(late["error"]["code"], -32603) << late;
         EXPECT_EQ(host.bodies(R"("id":"q1")").size(), 0u);
       }},
      {"a lost session while a call is held: the retry gets the call's end, the next request a new session",
       [](Rig& r) {
         OlderHost host;
         openOlder(r, host);
         r.line(kAsk2026);
         const std::string asked = r.lines().back();
         // The host restarted: its streams end, its session is gone.
         host.live.clear();
         // Closing the feeds makes their links end normally and without a result, as streams do
         // when the host goes away. live is cleared too, so that s-1 would be refused if it were
         // used again.
         host.running.back().feed->open = false;
         host.standing->open = false;
         r.turns();
         r.line(retryOf("4", "ask", asked));
         Json got = parsed(r.lines().back());
         EXPECT_EQ(got["id"], 4) << got;
         // The host ended the call itself, long before the bound: nothing
         // is cancelled, and the client is told who ended it.
         EXPECT_EQ(got["error"], Json({{"code", -32603},
                                       {"message", "the host ended the request while it waited for the client's input"}}))
             << got;
         // The message after << is only evaluated when the expectation fails, and then the list is
         // not empty, so taking its first element here is in order.
         EXPECT_TRUE(host.bodies("notifications/cancelled").empty()) << host.bodies("notifications/cancelled")[0];
         EXPECT_FALSE(has(r.logText(), "cancelled at the host")) << r.logText();
         EXPECT_EQ(host.bodies(R"("id":"q1","result")").size(), 0u);
         r.line(req2026("5", "tools/list"));
         EXPECT_EQ(parsed(r.lines().back())["id"], 5);
         EXPECT_EQ(parsed(r.lines().back())["result"]["resultType"], "complete");
         // The loss of the old session costs the next request nothing: a second session is made
         // and its reply is complete.
         EXPECT_EQ(host.made, 2);
       }},
      {"a lost session met by a retry's answer: the retry gets the loss, the answer is not posted again",
       [](Rig& r) {
         OlderHost host;
         openOlder(r, host);
         r.line(kAsk2026);
         const std::string asked = r.lines().back();
         host.live.clear();  // forgotten; the held stream stays open
         // The held stream gives no sign of the loss here. It is the answer to q1, posted on s-1,
         // that meets the 404. Posting it again on a new session would be pointless, as q1 belongs
         // to a call the host has forgotten.
         r.line(retryOf("4", "ask", asked));
         EXPECT_EQ(r.lines().back(), R"({"jsonrpc":"2.0","id":4,"error":{"code":-32603,"message":"the host lost its session while the request waited for the client's input"}})");
         EXPECT_EQ(host.bodies(R"("id":"q1","result")").size(), 1u);  // on the lost session only
         EXPECT_EQ(r.phases("ordinary 4").back(), "exchanging -> abandoned");
         r.line(req2026("5", "tools/list"));
         EXPECT_EQ(parsed(r.lines().back())["id"], 5);
         EXPECT_EQ(host.made, 2);
         EXPECT_EQ(host.posts.back().session, "s-2");
       }},
      {"progress after a retry goes under the retry's token, and a cancel of the retry names the host's id",
       [](Rig& r) {
         OlderHost host;
         openOlder(r, host);
         r.line(req2026("3", "tools/call", R"("name":"progress")", R"("progressToken":"p")"));
         auto out = r.lines();
         // The opening reply, the progress under the call's token p, and the request for input.
         // The size is asserted first, as the lines are then taken by index.
         ASSERT_EQ(out.size(), 3u);
         EXPECT_EQ(out[1], R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"p","progress":1}})");
         r.line(retryOf("4", "progress", out[2], {{"action", "decline"}}, R"("progressToken":"p2")"));
         out = r.lines();
         ASSERT_EQ(out.size(), 5u);
         // The host goes on naming p, the token it was first given; the client hears of it under
         // p2, the token of its retry. Both sides are parsed before comparing, so the order of the
         // members does not matter.
         EXPECT_EQ(parsed(out[3]), parsed(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":2,"progressToken":"p2"}})"));
         EXPECT_EQ(parsed(out[4])["id"], 4);

         r.line(req2026("5", "tools/call", R"("name":"askhold")"));
         // After this answer the script holds the call open, so request 6 is under way for the
         // client while the host still knows it as 5.
         r.line(retryOf("6", "askhold", r.lines().back()));
         size_t posts = host.posts.size();
         r.line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":6,"reason":"gave up","_meta":{)" + kMeta2026 + "}}}");
         EXPECT_EQ(postedOn(host, "s-1", posts),
                   std::vector<std::string>{R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5}})"});
         EXPECT_EQ(r.phases("ordinary 6").back(), "exchanging -> abandoned");
         EXPECT_EQ(r.lines().size(), 6u);  // nothing for the cancelled call
       }},
      {"a cancel of a call whose request for input is out: the host is told once, and a late retry is refused",
       [](Rig& r) {
         OlderHost host;
         openOlder(r, host);
         r.line(kAsk2026);
         const std::string asked = r.lines().back();
         size_t posts = host.posts.size();
         // Call 3 has already had an answer, the request for input, yet the host still holds it,
         // so the cancel has to go to the host. The id needs no change, as no retry has taken the
         // call up.
         r.line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3,"reason":"gave up"}})");
         EXPECT_EQ(postedOn(host, "s-1", posts),
                   std::vector<std::string>{R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3,"reason":"gave up"}})"});
         EXPECT_EQ(r.phases("ordinary 3").back(), "exchanging -> abandoned");
         r.line(retryOf("4", "ask", asked));
         // The cancel spends the state as well: the late retry finds it unknown, and no answer to
         // q1 goes out.
         EXPECT_EQ(parsed(r.lines().back())["error"]["code"], -32602) << r.lines().back();
         EXPECT_EQ(host.bodies(R"("id":"q1")").size(), 0u);
       }},
      {"a cancel of a call under way posts the cancel and closes its stream",
       [](Rig& r) {
         OlderHost host;
         // A script of a bare hold gives a call that sends nothing and does not end, so the cancel
         // finds it exchanging with no question out.
         host.scripts["wait"] = {{"hold"}};
         openOlder(r, host);
         r.line(req2026("3", "tools/call", R"("name":"wait")"));
         size_t posts = host.posts.size();
         r.line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3,"_meta":{)" + kMeta2026 + "}}}");
         EXPECT_EQ(postedOn(host, "s-1", posts),
                   std::vector<std::string>{R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3,"_meta":{}}})"});
         EXPECT_EQ(r.phases("ordinary 3").back(), "exchanging -> abandoned");
       }},
      {"a listen is the bridge's: acknowledged with what it can honour, fed stamped, unsubscribed at its end",
       [](Rig& r) {
         OlderHost host;
         // Tools announce changes and resources take subscriptions, but there are no prompts and
         // no resource list changes. The acknowledgement must therefore drop two of the wishes
         // below, and name the URI given twice only once.
         host.capabilities = R"({"tools":{"listChanged":true},"resources":{"subscribe":true}})";
         openOlder(r, host);
         size_t posts = host.posts.size();
         r.line(req2026(R"("listen:0")", "subscriptions/listen",
                        R"("notifications":{"toolsListChanged":true,"promptsListChanged":true,"resourcesListChanged":true,"resourceSubscriptions":["file:///a","file:///a"]})"));
         EXPECT_EQ(r.lines().back(),
                   R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"notifications":{"toolsListChanged":true,"resourceSubscriptions":["file:///a"]},"_meta":{"io.modelcontextprotocol/subscriptionId":"listen:0"}}})");
         // The listen becomes a resources/subscribe for the one URI. It goes out under an id of
         // the bridge's own, so its reply is not passed to the client.
         EXPECT_EQ(postedOn(host, "s-1", posts),
                   std::vector<std::string>{R"({"jsonrpc":"2.0","id":"kalvorn-errand-2","method":"resources/subscribe","params":{"uri":"file:///a"}})"});
         EXPECT_EQ(host.bodies("subscriptions/listen").size(), 0u);
         size_t lines = r.lines().size();
         for (const char* n : {R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})",
                               R"({"jsonrpc":"2.0","method":"notifications/prompts/list_changed"})",
                               R"({"jsonrpc":"2.0","method":"notifications/resources/list_changed"})",
                               R"({"jsonrpc":"2.0","method":"notifications/resources/updated","params":{"uri":"file:///b"}})",
                               R"({"jsonrpc":"2.0","method":"notifications/resources/updated","params":{"uri":"file:///a/x"}})",
                               R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"error","data":"x"}})"})
           host.standing->event(n);
         r.turns();
         auto out = r.lines();
         ASSERT_EQ(out.size(), lines + 2) << out.back();
         EXPECT_EQ(parsed(out[lines]), parsed(R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed","params":{"_meta":{"io.modelcontextprotocol/subscriptionId":"listen:0"}}})"));
         EXPECT_EQ(parsed(out[lines + 1]), parsed(R"({"jsonrpc":"2.0","method":"notifications/resources/updated","params":{"uri":"file:///a/x","_meta":{"io.modelcontextprotocol/subscriptionId":"listen:0"}}})"));
         // Its end: the URI no other listen wants is unsubscribed.
         posts = host.posts.size();
         r.line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"listen:0","_meta":{)" + kMeta2026 + "}}}");
         EXPECT_EQ(postedOn(host, "s-1", posts),
                   std::vector<std::string>{R"({"jsonrpc":"2.0","id":"kalvorn-errand-3","method":"resources/unsubscribe","params":{"uri":"file:///a"}})"});
         // The standing stream goes on after the listen has ended, so a change may still come. It
         // must go nowhere, now that no listen is open to be stamped with.
         host.standing->event(R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
         r.turns();
         EXPECT_EQ(r.lines().size(), lines + 2);
       }},
      {"a listen as the first request is turned down, then served on the session set up for it",
       [](Rig& r) {
         OlderHost host;
         openOlder(r, host, req2026(R"("listen:0")", "subscriptions/listen", R"("notifications":{"toolsListChanged":true})"));
         EXPECT_EQ(r.lines(), std::vector<std::string>{
                                  R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"notifications":{"toolsListChanged":true},"_meta":{"io.modelcontextprotocol/subscriptionId":"listen:0"}}})"});
         // The one body is the refused first attempt. Once the session stands, the listen is
         // served by the bridge and not sent again, and the acknowledgement is the only line.
         EXPECT_EQ(host.bodies("subscriptions/listen").size(), 1u);
         EXPECT_EQ(host.made, 1);
         host.standing->event(R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
         r.turns();
         EXPECT_EQ(r.lines().size(), 2u);
         EXPECT_TRUE(has(r.lines().back(), R"("io.modelcontextprotocol/subscriptionId":"listen:0")")) << r.lines().back();
       }},
      {"a host without resource subscriptions: a listen's URIs are not honoured, nothing is subscribed",
       [](Rig& r) {
         OlderHost host;
         host.capabilities = R"({"resources":{"listChanged":true}})";
         openOlder(r, host);
         size_t posts = host.posts.size();
         r.line(req2026("9", "subscriptions/listen",
                        R"("notifications":{"toolsListChanged":true,"resourcesListChanged":true,"resourceSubscriptions":["file:///a"]})"));
         // Of three wishes one is left: the host has no tools capability and its resources lack
         // subscribe. The subscriptionId is the number 9, not a string, as the client's id was a
         // number.
         EXPECT_EQ(r.lines().back(),
                   R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"notifications":{"resourcesListChanged":true},"_meta":{"io.modelcontextprotocol/subscriptionId":9}}})");
         EXPECT_EQ(host.posts.size(), posts);
       }},
      {"a request's log level: the session's set only when it must change, messages only for a request that asked",
       [](Rig& r) {
         OlderHost host;
         openOlder(r, host);
         auto setLevels = [&] { return host.bodies("logging/setLevel"); };
         r.line(req2026("3", "tools/call", R"("name":"log")"));
         // The script's three messages go out all the same. This request named no level, so the
         // session's is not touched and, as checked further down, none of the messages reaches the
         // client.
         EXPECT_TRUE(setLevels().empty());
         r.line(req2026("4", "tools/call", R"("name":"log")", R"("io.modelcontextprotocol/logLevel":"info")"));
         EXPECT_EQ(setLevels(), std::vector<std::string>{R"({"jsonrpc":"2.0","id":"kalvorn-errand-2","method":"logging/setLevel","params":{"level":"info"}})"});
         // The level was set before the request went.
         size_t at = 0;
         // Finds the place of the last logging/setLevel among the posts; the request that asked
         // for the level must be the very next one, or its first messages could come at the old
         // level.
         for (size_t i = 0; i < host.posts.size(); ++i) if (has(host.posts[i].body, "logging/setLevel")) at = i;
         EXPECT_TRUE(has(host.posts[at + 1].body, R"("id":4)")) << host.posts[at + 1].body;
         r.line(req2026("5", "tools/call", R"("name":"log")", R"("io.modelcontextprotocol/logLevel":"info")"));
         EXPECT_EQ(setLevels().size(), 1u);  // the same: not set again
         r.line(req2026("6", "tools/call", R"("name":"log")", R"("io.modelcontextprotocol/logLevel":"error")"));
         EXPECT_EQ(setLevels().size(), 2u);
         EXPECT_TRUE(has(setLevels().back(), R"("level":"error")"));
         auto lines = r.lines();
         // Each request's messages come before its reply, at its level or above.
         std::map<int, std::vector<std::string>> by;
         std::vector<std::string> pending;
         for (const auto& l : lines) {
           Json j = parsed(l);
           if (j.value("method", "") == "notifications/message") pending.push_back(j["params"]["level"]);
           else if (j.contains("id")) by[j["id"].get<int>()] = std::exchange(pending, {});
         }
         EXPECT_EQ(by[3], std::vector<std::string>{});
         EXPECT_EQ(by[4], (std::vector<std::string>{"info", "error"}));
         EXPECT_EQ(by[5], (std::vector<std::string>{"info", "error"}));
         EXPECT_EQ(by[6], std::vector<std::string>{"error"});
         r.line(req2026("7", "tools/call", R"("name":"log")", R"("io.modelcontextprotocol/logLevel":"loud")"));
         EXPECT_EQ(r.lines().back(), R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"unknown log level \"loud\""}})");
         // The bridge turns an unknown level down by itself, so neither the request nor a setLevel
         // for it reaches the host.
         EXPECT_EQ(host.bodies(R"("id":7)").size(), 0u);
         // Two under way: the session's level is the lower, each request
         // still gets only its own.
         host.scripts["logs"] = {{"hold"}};
         r.line(req2026("8", "tools/call", R"("name":"logs")", R"("io.modelcontextprotocol/logLevel":"warning")"));
         EXPECT_EQ(setLevels().size(), 3u);
         // Request 8 is still held at warning when 9 asks for debug. The session has one level for
         // both, so it must go down to debug, and the bridge has to filter what 8 then gets.
         r.line(req2026("9", "tools/call", R"("name":"log")", R"("io.modelcontextprotocol/logLevel":"debug")"));
         EXPECT_EQ(setLevels().size(), 4u);
         EXPECT_TRUE(has(setLevels().back(), R"("level":"debug")"));
         // The host keeps finished calls in the list too, so the held one is looked up by its id,
         // which is kept as JSON text. The reference stays valid because no further call is added
         // while it is in use.
         auto& held = *std::find_if(host.running.begin(), host.running.end(), [](const auto& x) { return x.id == "8"; });
         held.feed->event(R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":"i"}})");
         held.feed->event(R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"error","data":"e"}})");
         held.feed->event(OlderHost::reply("8", "{}"));
         held.feed->open = false;
         r.turns();
         by.clear();
         pending.clear();
         for (const auto& l : r.lines()) {
           Json j = parsed(l);
           if (j.value("method", "") == "notifications/message") pending.push_back(j["params"]["level"]);
           else if (j.contains("id")) by[j["id"].get<int>()] = std::exchange(pending, {});
         }
         EXPECT_EQ(by[9], (std::vector<std::string>{"debug", "info", "error"}));
         EXPECT_EQ(by[8], std::vector<std::string>{"error"});
         // None under way: the next request's own level is the session's.
         r.line(req2026("10", "tools/call", R"("name":"log")", R"("io.modelcontextprotocol/logLevel":"warning")"));
         // With 8 and 9 finished, their levels no longer count: the session goes from debug back
         // up to warning, which is one more setLevel.
         EXPECT_EQ(setLevels().size(), 5u);
         EXPECT_TRUE(has(setLevels().back(), R"("level":"warning")"));
       }},
      {"a translated request refused for want of 2026-07-28: the host was replaced, the request goes as the client wrote it",
       [](Rig& r) {
         OlderHost host;
         openOlder(r, host);
         ModernHost modern;
         r.ex.host = std::ref(modern);
         const std::string call = req2026("5", "tools/call", R"("name":"echo")");
         r.line(call);
         // Two posts and no probe between them: the refusal of the translated request already says
         // what the host speaks. The first body lost its revision in translation, which is just
         // what this host refuses.
         ASSERT_EQ(modern.posts.size(), 2u);
         EXPECT_EQ(modern.posts[0], R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo","_meta":{}}})");
         EXPECT_EQ(modern.posts[1], call);
         EXPECT_EQ(r.lines().back(), R"({"jsonrpc":"2.0","id":5,"result":{"content":[]}})");
         EXPECT_TRUE(has(r.logText(), "upstream 400: the host is not of the era it was; sending as the client wrote"));
       }},
      {"a host that refuses the session the bridge opens is no 2025 host: the client has the first refusal, and "
       "its next request goes as it wrote it",
       [](Rig& r) {
         r.b.Translate(true);
         auto bodies = std::make_shared<std::vector<std::string>>();
         r.ex.host = [bodies](const Attempt& a) {
           bodies->emplace_back(a.body);
           // The first refusal is a plain 400 that could come from a 2025 host, so the bridge
           // tries an initialize, and that is refused with an error that names the newer revision.
           // Later requests are answered.
           if (bodies->size() == 1) return reply("not here", 400);
           if (has(bodies->back(), R"("method":"initialize")"))
             return reply(R"({"jsonrpc":"2.0","id":"kalvorn-initialize-1","error":{"code":-32022,)"
                          R"("message":"Unsupported protocol version","data":{"supported":["2026-07-28"]}}})",
                          400);
           return reply(R"({"jsonrpc":"2.0","id":6,"result":{"content":[]}})");
         };
         r.line(req2026("5", "tools/call", R"("name":"echo")"));
         ASSERT_EQ(bodies->size(), 2u);
         EXPECT_TRUE(has((*bodies)[1], R"("method":"initialize")")) << (*bodies)[1];
         // The client did not ask for an initialize and so does not hear of its refusal. It gets
         // the 400 that its own request met.
         EXPECT_EQ(r.lines().back(), R"({"jsonrpc":"2.0","id":5,"error":{"code":-32000,"message":"Kalvorn /mcp returned 400"}})");
         const std::string next = req2026("6", "tools/call", R"("name":"echo")");
         r.line(next);
         // One post for the next request, exactly as written: the attempt to open a session is not
         // repeated and nothing is translated.
         ASSERT_EQ(bodies->size(), 3u);
         EXPECT_EQ(bodies->back(), next);
         EXPECT_EQ(r.lines().back(), R"({"jsonrpc":"2.0","id":6,"result":{"content":[]}})");
       }},
  };
  return all;
}

// Runs one scenario and adds the changes of phase it logged to `reached`.
void play(const Scenario& s, std::set<std::string>& reached) {
  SCOPED_TRACE(s.name);
  // A rig of its own for each scenario, so the log read below holds only its moves, and settings
  // such as translation do not carry over.
  Rig r;
  s.run(r);
  for (const auto& l : linesOf(r.logText())) {
    // sizeof counts the closing zero, so the search starts at 19, just past "[kalvorn mcp] call "
    // with its last space. What follows ": " is the move, such as "queued -> exchanging"; a colon
    // in an id without a space after it does not end the search. On a shorter line find gives
    // npos, and the line is passed over.
    size_t colon = l.find(": ", sizeof "[kalvorn mcp] call");
    if (l.rfind("[kalvorn mcp] call ", 0) == 0 && colon != std::string::npos) reached.insert(l.substr(colon + 2));
  }
}

// A scenario's test name: its words run together, each capitalised.
std::string testName(std::string_view name) {
  // gtest wants names of letters, digits and underscores. "a 401 with the same settings stands"
  // becomes "A401WithTheSameSettingsStands": each run of other characters is dropped and raises
  // the next letter, and a digit is left as it is.
  std::string out;
  bool up = true;
  for (char c : name) {
    // The cast is needed because isalnum and toupper are undefined for a negative char other than
    // EOF.
    if (!std::isalnum(static_cast<unsigned char>(c))) {
      up = true;
      continue;
    }
    out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    up = false;
  }
  return out;
}

// The parameter is an index into scenarios(), not the scenario itself, so a failure report prints
// a small number next to the name.
class BridgeScenario : public ::testing::TestWithParam<size_t> {};

}  // namespace

// Each scenario alone, by name.
TEST_P(BridgeScenario, Alone) {
  // The moves are collected and then left unused: one scenario alone cannot be asked to reach them
  // all. The expectations inside its run are what this test checks.
  std::set<std::string> reached;
  play(scenarios()[GetParam()], reached);
}

// The range leaves out its end, so the last index is size() - 1. A scenario added to the list gets
// its own test without a change here.
INSTANTIATE_TEST_SUITE_P(Bridge, BridgeScenario, ::testing::Range<size_t>(0, scenarios().size()),
                         [](const auto& info) { return testName(scenarios()[info.param].name); });

// All of them, and the changes of phase they reach together.
TEST(Bridge, EveryPhaseAndEveryEventThatReachesIt) {
  std::set<std::string> reached;
  for (const auto& s : scenarios()) play(s, reached);
  // Holds only while Abandoned is the last enumerator and the values run from 0 without gaps. A
  // phase added after it would be left out of the check without any failure.
  constexpr int kPhaseCount = static_cast<int>(Phase::Abandoned) + 1;
  for (int from = 0; from < kPhaseCount; ++from)
    for (int to = 0; to < kPhaseCount; ++to) {
      // Moves the table forbids are skipped. One that is newly allowed fails here until a scenario
      // reaches it, and a phase may be its own successor, as exchanging is after a 401. The text
      // is built just as the log writes it, since the two are compared as strings.
      if (!CanMove(Phase(from), Phase(to))) continue;
      std::string move = std::string(PhaseName(Phase(from))) + " -> " + std::string(PhaseName(Phase(to)));
      EXPECT_TRUE(reached.count(move)) << "no scenario reaches " << move;
    }
}

TEST(Bridge, AHostThatLosesEverySessionSetsEachMessageUpAgainOnce) {
  Rig r;
  SessionHost host;
  // Every attempt that carries a session gets 404, even one just made, so a set-up can never help.
  // Without a bound for each message the bridge would set up and resend without end.
  host.refuseSessions = true;
  r.ex.host = std::ref(host);
  r.line(kInit);
  r.line(kInitialized);
  r.line(kPing);
  EXPECT_EQ(r.lines().back(),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"Kalvorn /mcp returned 404"}})");
  // Having used up its one set-up, each message ends, and nothing is left waiting for a session
  // that will not come.
  EXPECT_FALSE(r.b.Busy());
  EXPECT_EQ(host.made, 3);  // the client's, one set-up for initialized, one for the ping
}

TEST(Bridge, A400IsALostSessionUnlessItIsTheRequestsOwnError) {
  const std::string own = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"bad"}})";
  // Judged on all of it, however long: a cut could pass for a lost session.
  const std::string large = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"bad","data":")" +
                            std::string(70000, 'd') + "\"}}";
  // Each pair is the 400's body and the last line the client should see. The first two name no
  // request, so they count as a lost session and the ping gets through on a new one; the last two
  // carry id 1 and are the answer.
  const std::pair<std::string, std::string> cases[] = {
      {"Bad Request: No valid session ID provided", kPong},
      {R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Bad Request: No valid session ID provided"}})", kPong},
      {own, own},
      {large, large},
  };
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body);
    Rig r;
    SessionHost host;
    open(r, host);
    r.ex.host = [&](const Attempt& a) {
      std::string session = header(a.headLines, "Mcp-Session-Id");
      // Only s-1 is refused. If the bridge takes the 400 for a loss, its set-up makes s-2 and the
      // ping is answered there, so host.made is 2; if it relays the error, it stays at 1.
      if (has(std::string(a.body), "\"ping\"") && session == "s-1") return reply(body, 400);
      return host(a);
    };
    r.line(kPing);
    EXPECT_EQ(r.lines().back(), want);
    EXPECT_EQ(host.made, want == kPong ? 2 : 1);
  }
}

// Without a session there is none to lose: a 404 is the host's answer to
// the request, and nothing is set up again.
TEST(Bridge, A404ToARequestWithoutASessionIsRelayed) {
  const std::string own = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"no such method"}})";
  const std::string large = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"no such method","data":")" +
                            std::string(70000, 'd') + "\"}}";
  // The same two outcomes at 404: plain text is turned into an error of the bridge's own under id
  // 1, and a JSON-RPC error that carries the request's id goes through unchanged, also when it is
  // 70000 characters long.
  const std::pair<std::string, std::string> cases[] = {
      {"Not Found", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"Kalvorn /mcp returned 404"}})"},
      {own, own},
      {large, large},
  };
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body);
    Rig r;
    r.ex.host = [&](const Attempt& a) {
      if (has(std::string(a.body), "\"initialize\"")) return reply(R"({"jsonrpc":"2.0","id":0,"result":{}})");
      return reply(body, 404);
    };
    r.line(kInit);  // answered without a session id
    r.line(kPing);
    EXPECT_EQ(r.lines().back(), want);
    EXPECT_EQ(r.lines().size(), 2u);
    // The whole traffic: one initialize and one ping, neither with a session. A set-up would show
    // as a second initialize here.
    EXPECT_EQ(r.ex.seen, (std::vector<std::string>{"POST " + kInit + " ", "POST " + kPing + " "}));
  }
}

TEST(Bridge, OnlyTheAnswerToAnInitializeNamesTheSession) {
  Rig r;
  r.ex.host = [](const Attempt& a) {
    Outcome o = reply(has(std::string(a.body), "initialize") ? R"({"jsonrpc":"2.0","id":0,"result":{}})" : kPong);
    // The host sends a session id with every answer, so the bridge has to choose by the request it
    // answers and not by the header being there.
    o.session = has(std::string(a.body), "initialize") ? "s-1" : "forged";
    return o;
  };
  // Before any initialize: the ping's answer names a session, and it must not be taken. The ping
  // after the initialize then shows that an established one is not replaced either.
  r.line(kPing);
  EXPECT_EQ(r.b.session().id(), "");
  r.line(kInit);
  EXPECT_EQ(r.b.session().id(), "s-1");
  r.line(kPing);
  EXPECT_EQ(r.b.session().id(), "s-1");
  EXPECT_EQ(r.ex.seen.back(), "POST " + kPing + " s-1");
}

// Order only where the protocol needs it: requests go side by side up to the
// bound; a notification waits until the host has had every earlier request
// whole, and nothing passes it (or an initialize) before its answer.
TEST(Bridge, RequestsGoSideBySideAndNotificationsKeepTheirPlace) {
  Rig r;
  r.b.inFlight = 3;
  auto written = std::make_shared<bool>(false);
  auto answer = std::make_shared<bool>(false);
  r.ex.host = [&](const Attempt& a) {
    std::string body(a.body);
    // "\"id\":" is five characters long, so +5 reaches the id, and a length of 1 is enough as the
    // ids here have one digit. What has no id is the notification and gets an empty 202.
    Outcome o = reply(has(body, "\"id\"") ? R"({"jsonrpc":"2.0","id":)" + body.substr(body.find("\"id\":") + 5, 1) + R"(,"result":{}})" : "", has(body, "\"id\"") ? 200 : 202);
    // Only request 1 is slow to be written; request 2 is written at once. The notification must
    // wait for 1 all the same, as it has to come after every earlier request.
    if (has(body, "\"id\":1")) o.written = written;
    o.gate = answer;
    return o;
  };
  auto req = [](int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"m"})"; };
  auto posted = [&] {
    std::vector<std::string> ids;
    for (const auto& s : r.ex.seen) ids.push_back(has(s, "notifications/") ? "n" : s.substr(s.find("\"id\":") + 5, 1));
    return ids;
  };
  r.line(req(1));
  r.line(req(2));
  r.line(kInitialized);
  r.line(req(3));
  r.line(req(4));
  r.line(req(5));
  // Two of three places are taken, so it is not the bound that holds the rest back: the
  // notification waits for request 1 to be written, and 3, 4 and 5 wait behind the notification.
  EXPECT_EQ(posted(), (std::vector<std::string>{"1", "2"}));  // 1 is still being written
  *written = true;
  r.turns();
  // All answers are still held. The notification needed only the earlier requests written, not
  // answered, while what comes after it needs its answer.
  EXPECT_EQ(posted(), (std::vector<std::string>{"1", "2", "n"}));  // 3 waits for the host's answer to it
  *answer = true;
  r.turns();
  // The notification's answer let 3 go, and the rest as places came free.
  EXPECT_EQ(posted(), (std::vector<std::string>{"1", "2", "n", "3", "4", "5"}));
  EXPECT_EQ(r.lines().size(), 5u);
}

TEST(Bridge, ListenStreamsUpToTheBoundAndTheNextIsRefused) {
  Rig r;
  auto never = std::make_shared<bool>(false);
  r.ex.host = [&](const Attempt&) {
    Outcome o = events("");
    o.gate = never;  // every stream stays open
    return o;
  };
  auto listen = [](int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"subscriptions/listen","params":{}})";
  };
  // The 64 here and kMaxListens are checked against each other: a higher bound fails the count of
  // attempts, a lower one the empty output, since the listens past it would be refused.
  for (int id = 1; id <= 64; ++id) r.line(listen(id));
  EXPECT_EQ(r.ex.seen.size(), Bridge::kMaxListens);
  EXPECT_EQ(r.lines(), std::vector<std::string>{});
  r.line(listen(65));
  EXPECT_EQ(r.ex.seen.size(), Bridge::kMaxListens);
  EXPECT_EQ(r.lines(), std::vector<std::string>{
                           R"({"jsonrpc":"2.0","id":65,"error":{"code":-32000,"message":"too many open listen streams"}})"});
  // A cancelled stream gives its place back.
  r.line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
  r.line(listen(66));
  // Two more attempts than the bound: the cancel, which is posted too, and listen 66 in the place
  // it freed. The refused 65 did not reach the host.
  ASSERT_EQ(r.ex.seen.size(), Bridge::kMaxListens + 2);
  EXPECT_EQ(r.ex.seen.back(), "POST " + listen(66) + " ");
  EXPECT_EQ(r.lines().size(), 1u);
}

// A host whose list never ends cannot keep the bridge listing: a hundred
// pages, then the call goes again and its refusal is relayed.
TEST(Bridge, TheBridgesOwnListingFollowsAtMostAHundredPages) {
  Rig r;
  int lists = 0, calls = 0;
  r.ex.host = [&](const Attempt& a) {
    std::string body(a.body);
    if (has(body, "tools/list")) {
      ++lists;
      // Each page is valid, empty, and names a next one, so only the bridge's own count can end
      // the listing.
      return reply(R"({"jsonrpc":"2.0","id":)" + extractRequestID(body).value_or("null") +
                   R"(,"result":{"tools":[],"nextCursor":"more"}})");
    }
    ++calls;
    return reply(kMismatch, 400);
  };
  r.line(kToolCall);
  // line() makes 20 rounds of the loop, too few for a hundred pages that are asked for one after
  // another. These add 400 more, enough to show that the listing stops by itself at 100.
  for (int i = 0; i < 20; ++i) r.turns();
  EXPECT_EQ(lists, 100);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(r.lines(), std::vector<std::string>{kMismatch});
}

// A refusal is judged on what its attempt carried: the call went out before
// the client's own tools/list taught the annotations, so it lacked the
// header they give, and goes again with it, without a listing.
TEST(Bridge, ARefusalIsJudgedOnWhatItsAttemptCarried) {
  Rig r;
  ToolsHost host;
  auto gate = std::make_shared<bool>(false);
  int calls = 0;
  r.ex.host = [&](const Attempt& a) {
    std::string body(a.body);
    // The client's own list, id 2, is answered here and does not reach the tools host, so an entry
    // "list " in host.seen could only come from the bridge.
    if (has(body, R"("id":2)"))
      return reply(R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"lookup","inputSchema":{"type":"object","properties":{"region":{"type":"string","x-mcp-header":"Region"}}}}]}})");
    Outcome o = host(a);
    // The call is on its way without the header when the client's list comes back. Its refusal is
    // released only afterwards, when the bridge knows the annotation, so judging by what is known
    // now would take the refusal for final.
    if (++calls == 1) o.gate = gate;  // the refusal comes after the list
    return o;
  };
  r.line(kToolCall);
  r.line(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  *gate = true;
  r.turns();
  EXPECT_EQ(r.lines().back(), kToolAnswer);
  EXPECT_EQ(host.seen, (std::vector<std::string>{"call ", "call eu"}));
  // The same refusal to a call that carried the header is the host's answer.
  host.strict = true;
  r.line(kToolCall);
  EXPECT_EQ(r.lines().back(), kMismatch);
  // One attempt more than before: the call carried its header this time, so there is nothing left
  // to add and the refusal goes to the client.
  EXPECT_EQ(host.seen.size(), 3u);
}

// A lost session's set-up is whole before anything goes on it: the replayed
// initialized is answered first.
TEST(Bridge, NothingGoesOnASessionSetUpAgainBeforeItsInitializedIsThrough) {
  Rig r;
  SessionHost host;
  open(r, host);
  host.live.clear();
  auto gate = std::make_shared<bool>(false);
  r.ex.host = [&](const Attempt& a) {
    Outcome o = host(a);
    // The gate is set on every initialized from here on, which is only the replayed one: open()
    // ran on the plain host, so the client's own has been answered already.
    if (has(std::string(a.body), "notifications/initialized")) o.gate = gate;
    return o;
  };
  r.line(kPing);
  auto posts = [&] {
    std::vector<std::string> p;
    for (const auto& s : r.ex.seen)
      if (s.rfind("POST", 0) == 0) p.push_back(s);
    // Leaves out the two posts that open() made. Those are sure to be there by now, so begin() + 2
    // stays within the list.
    return std::vector<std::string>(p.begin() + 2, p.end());
  };
  EXPECT_EQ(posts(), (std::vector<std::string>{"POST " + kPing + " s-1", "POST " + kInit + " ",
                                               "POST " + kInitialized + " s-2"}));
  // The host has already named s-2, and the initialized went out on it, yet the set-up does not
  // count as done until that is answered. The ping is held back until then.
  EXPECT_TRUE(r.b.session().settingUp());
  *gate = true;
  r.turns();
  EXPECT_EQ(posts().back(), "POST " + kPing + " s-2");
  EXPECT_EQ(r.lines().back(), kPong);
}

// Reading goes on while requests wait, so a cancel or an answer the host
// waits for is read; only a request that finds the queue full is held, and
// reading pauses until it fits.
TEST(Bridge, RequestsWaitingDoNotHoldUpAnswersOrCancels) {
  Rig r;
  // One place, taken by the ping that the host holds, so each request after it has to queue.
  r.b.inFlight = 1;
  auto gate = std::make_shared<bool>(false);
  r.ex.host = [&](const Attempt& a) {
    std::string body(a.body);
    Outcome o = has(body, "\"method\"") ? reply(R"({"jsonrpc":"2.0","id":)" + extractRequestID(body).value_or("null") +
                                                R"(,"result":{}})")
                                        : reply("", 202);
    o.gate = gate;
    return o;
  };
  // 3 MiB each, so a few requests fill the queue by size. The ids are strings, q1 and so on, which
  // keeps them apart from the ping's 1.
  const std::string pad(3u << 20, 'x');
  auto big = [&](int n) {
    return R"({"jsonrpc":"2.0","id":"q)" + std::to_string(n) + R"(","method":"m","params":{"pad":")" + pad + "\"}}";
  };
  r.line(kPing);  // under way, held by the host
  for (int n = 1; n <= 3; ++n) r.line(big(n));
  EXPECT_TRUE(r.b.Hungry());  // 9 MiB of requests wait, and reading goes on
  r.line(kAnswer);
  // The answer went out although the only place for requests was taken and three were queued
  // before it. If it had to wait its turn, a host that needs it before it can go on would be
  // stuck.
  EXPECT_TRUE(has(r.ex.seen.back(), R"("id":"h1")"));
  r.line(kCancel);
  EXPECT_EQ(r.phases("ordinary 1").back(), "exchanging -> abandoned");
  // The cancelled ping gave its place to q1, so with q2 to q4 queued the load is about 9 MiB as
  // before, and this one still fits. The next 3 MiB do not.
  r.line(big(4));
  EXPECT_TRUE(r.b.Hungry());
  r.line(big(5));  // finds the queue full: held
  // Held is not refused: q5 gets no error, but no further line is read until it has its place in
  // the queue.
  EXPECT_FALSE(r.b.Hungry());
  EXPECT_TRUE(r.b.Busy());
  *gate = true;
  r.turns();
  EXPECT_TRUE(r.b.Hungry());
  std::vector<std::string> answered;
  for (const auto& l : r.lines()) answered.push_back(extractRequestID(l).value_or(""));
  // With one place the requests go one at a time, in the order they came, q5 included. The ping
  // has no line, as it was cancelled, and extractRequestID keeps the quotes of a string id.
  EXPECT_EQ(answered, (std::vector<std::string>{R"("q1")", R"("q2")", R"("q3")", R"("q4")", R"("q5")"}));
}

// Other calls wait on the bridge's own requests, so a stream that goes on
// without their reply (comments, other messages) is given up at 30 s.
TEST(Bridge, TheBridgesOwnRequestsHaveThirtySecondsForTheirReply) {
  auto never = std::make_shared<bool>(false);
  // ScriptedLink has no deadline of its own and ignores Bound, so what ends these exchanges can
  // only be the bridge's limit, on the clock that later() moves.
  auto endless = [&] {
    Outcome o = events(": busy\n\n");
    o.gate = never;
    return o;
  };
  {
    SCOPED_TRACE("a set-up's initialize");
    Rig r;
    SessionHost host;
    open(r, host);
    host.live.clear();
    r.ex.host = [&](const Attempt& a) { return has(std::string(a.body), "\"initialize\"") ? endless() : host(a); };
    r.line(kPing);
    // 29 s and then 1 s pin the limit at 30 s. The ping waits that long for the set-up, and when
    // it is given up gets the 404 it had met at first.
    r.later(29s);
    EXPECT_TRUE(r.b.session().settingUp());
    r.later(1s);
    EXPECT_FALSE(r.b.session().settingUp());
    EXPECT_EQ(r.lines().back(),
              R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"Kalvorn /mcp returned 404"}})");
    EXPECT_TRUE(has(r.logText(), "deadline exceeded: no reply within 30 s")) << r.logText();
  }
  {
    SCOPED_TRACE("a tools/list page");
    Rig r;
    ToolsHost host;
    // Only the listing hangs; the tool call itself is refused at once. At 30 s the listing counts
    // as failed, so the call is not sent again and the client gets the mismatch.
    r.ex.host = [&](const Attempt& a) { return has(std::string(a.body), "tools/list") ? endless() : host(a); };
    r.line(kToolCall);
    r.later(29s);
    EXPECT_EQ(r.lines(), std::vector<std::string>{});
    r.later(1s);
    EXPECT_EQ(r.lines(), std::vector<std::string>{kMismatch});
  }
}

// A listing page whose stream breaks right after its reply taught what it
// had to: the call goes again, not the refusal.
TEST(Bridge, AListingPageBrokenAfterItsReplyStillCounts) {
  Rig r;
  ToolsHost host;
  host.paged = false;
  r.ex.host = [&](const Attempt& a) {
    Outcome o = host(a);
    // The link hands over the page's whole body before it fails, so the bridge has the tool's
    // annotations when the error comes. Treating the listing as failed would give the client a
    // refusal that could have been cured.
    if (has(std::string(a.body), "tools/list")) o.error = "connection reset by peer";
    return o;
  };
  r.line(kToolCall);
  EXPECT_EQ(r.lines(), std::vector<std::string>{kToolAnswer});
  // A host with one page notes its listing as "list \"c2\"" even though no cursor was sent, so
  // this is a single request, and it is not repeated after the break.
  EXPECT_EQ(host.seen, (std::vector<std::string>{"call ", "list \"c2\"", "call eu"}));
}

// What a refusal of a 2026-07-28 client's first request says of the host:
// a 2025 host turns it down for want of a session; a 2026-07-28 host's own
// error for the request, a credential or the host's fault settle nothing,
// and are relayed as they came.
TEST(Bridge, OnlyA2025HostsRefusalOfTheFirstRequestMakesTheBridgeOpenASession) {
  const std::string first = req2026("1", "tools/list");
  const std::string own32022 =
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"supported":["2026-08-01"]}}})";
  const std::string own32602 = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"bad cursor"}})";
  const std::string own32601 = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"no such method: tools/list"}})";
  // One refusal of the first request, and whether it should make the bridge open a session. When
  // it should not, relayed is the one line the client must get: the host's own error unchanged, or
  // one the bridge makes from the status.
  struct Case {
    int status;
    std::string body;
    bool older;
    std::string relayed;  // the client's line when not
  };
  // The body alone does not decide. Error -32601 under the request's own id counts as a 2025
  // host's at 400 with "Method not found", but as the host's own answer at 404 with a message that
  // names the method. An error with a null id, or without JSON-RPC at all, belongs to no request
  // and points to the session.
  const std::vector<Case> cases = {
      {400, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Bad Request: No valid session ID provided"}})", true, ""},
      {400, "Bad Request: Server not initialized", true, ""},
      {404, R"({"error":"no such session"})", true, ""},
      {400, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})", true, ""},
      {400, own32022, false, own32022},
      {400, own32602, false, own32602},
      {404, own32601, false, own32601},
      {401, "denied", false, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"Kalvorn /mcp returned 401"}})"},
      {500, "down", false, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"Kalvorn /mcp returned 500"}})"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.status) + " " + k.body);
    Rig r;
    OlderHost host;
    host.first = [&](const std::string& body) -> std::optional<Outcome> {
      // Only the exact first body is refused. Sent again on the session it has been translated,
      // its _meta emptied, so it no longer matches and the host answers it in the usual way.
      if (body == first) return reply(k.body, k.status);
      return std::nullopt;
    };
    openOlder(r, host, first);
    // The host counts a session for each initialize it answers, so this shows directly whether the
    // bridge tried to open one.
    EXPECT_EQ(host.made, k.older ? 1 : 0);
    auto out = r.lines();
    ASSERT_EQ(out.size(), 1u);
    if (k.older) {
      EXPECT_EQ(parsed(out[0])["result"]["resultType"], "complete") << out[0];
      EXPECT_EQ(host.posts.back().body, R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{}}})");
    } else {
      EXPECT_EQ(out[0], k.relayed);
      // A relayed refusal ends the matter: no probe, no initialize and no second attempt. The
      // single post is the client's own request.
      EXPECT_EQ(host.posts.size(), 1u);
    }
  }
}
