#include "mcpcmd/exchanger.h"

#include <utility>

#include "base/timings.h"

namespace kalvorn::mcpcmd {

using namespace std::chrono_literals;

namespace {

inline constexpr std::string_view kAccept = "application/json, text/event-stream";
// Bounds connect, write and a plain answer; for an event stream, the wait
// for its head and each silence the attempt asks to bound.
const auto kAttemptLimit = Shortened(30s);

class HttpLink final : public Link {
 public:
  explicit HttpLink(std::unique_ptr<transport::Exchange> ex) : ex_(std::move(ex)) {}
  Want want() const override { return ex_->want(); }
  transport::net::Socket socket() const override { return ex_->socket(); }
  Clock::time_point deadline() const override { return ex_->deadline(); }
  void Postpone(Clock::duration d) override { ex_->Postpone(d); }
  void Bound(std::optional<Clock::duration> silence) override { ex_->Bound(silence); }
  Result<Want> Advance() override { return ex_->Advance(); }

 private:
  std::unique_ptr<transport::Exchange> ex_;
};

}  // namespace

transport::Headers requestHeaders(const routing::Routing& r) {
  transport::Headers h = r.Headers();
  h["Accept"] = std::string(kAccept);
  return h;
}

HttpExchanger::HttpExchanger(ClientFactory newClient, transport::Headers headers)
    : newClient_(std::move(newClient)), headers_(std::move(headers)) {}

Result<const transport::Client*> HttpExchanger::client() {
  if (client_) return &*client_;
  auto c = newClient_();
  if (!c) return Fail(Error::Wrap("runtime file unavailable: ", std::move(c.error())));
  if (c->Token != lastToken_ || c->BaseURL != lastURL_) {
    ++generation_;
    lastToken_ = c->Token;
    lastURL_ = c->BaseURL;
  }
  client_ = std::move(*c);
  return &*client_;
}

bool HttpExchanger::Refresh() {
  unsigned before = generation_;
  client_.reset();
  return client() && generation_ != before;
}

Result<std::unique_ptr<Link>> HttpExchanger::Start(const Attempt& a, transport::Sink& sink) {
  auto c = client();
  if (!c) return Fail(std::move(c.error()));
  transport::ExchangeOptions opt;
  opt.limit = kAttemptLimit;
  opt.liveEventStreams = a.live;
  opt.silence = a.silence;
  opt.capture = "Mcp-Session-Id";
  const transport::Headers* shared = &headers_;
  if (!a.get) {
    // The shared headers are formatted once, not for every message.
    if (!sharedLinesMade_) {
      sharedLinesMade_ = true;
      if (auto l = transport::FormatHeaders(headers_)) sharedLines_ = std::move(*l);
    }
    if (sharedLines_) {
      opt.headLines.reserve(sharedLines_->size() + a.headLines.size());
      opt.headLines = *sharedLines_;
      shared = nullptr;
    }
    opt.headLines += a.headLines;
  } else {
    opt.method = "GET";
    opt.headLines = a.headLines;
    opt.extraHeaders.emplace_back("Accept", "text/event-stream");
    if (!a.lastEventID.empty()) opt.extraHeaders.emplace_back("Last-Event-ID", HeaderValue(a.lastEventID));
  }
  auto ex = (*c)->Start("/mcp", a.get ? std::string_view() : a.body, shared, opt, &sink);
  if (!ex) return Fail(std::move(ex.error()));
  return std::unique_ptr<Link>(std::make_unique<HttpLink>(std::move(*ex)));
}

void HttpExchanger::End(const HeaderLines& headLines, Clock::duration limit) {
  if (!client_) return;
  transport::ExchangeOptions opt;
  opt.method = "DELETE";
  opt.limit = limit;
  opt.headLines = headLines;
  (void)client_->Send("/mcp", "", &headers_, opt);
}

}  // namespace kalvorn::mcpcmd
