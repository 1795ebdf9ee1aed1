#include "fuzz/properties.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "base/quote.h"
#include "hookcmd/args.h"
#include "hookcmd/hook.h"
#include "json/json.h"
#include "mcpcmd/bridge.h"
#include "mcpcmd/message.h"
#include "mcpcmd/streams.h"
#include "mcpcmd/headers.h"
#include "tests/unit/bridge_rig.h"
#include "mcpcmd/sse.h"
#include "routing/routing.h"
#include "runtime/runtime.h"
#include "transport/transport.h"

namespace kalvorn::fuzz {
namespace {

using njson = nlohmann::json;

// ---------------------------------------------------------------- helpers

std::string hexOf(std::string_view s, size_t max = 160) {
  // Shows bytes as hex, so "A" and a line feed become 410a. The cast to unsigned matters: a byte
  // of 0x80 or more can be a negative char, and shifting it would index before the table.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < s.size() && i < max; ++i) {
    out += kHex[static_cast<unsigned char>(s[i]) >> 4];
    out += kHex[static_cast<unsigned char>(s[i]) & 0xF];
  }
  if (s.size() > max) out += "...(" + std::to_string(s.size()) + " bytes)";
  return out;
}

Violation fail(std::string what) { return what; }

// Both sides are printed in hex so that control bytes and broken UTF-8 stay readable in a log.
Violation differs(std::string_view what, std::string_view got, std::string_view want) {
  return std::string(what) + ": got " + hexOf(got) + " want " + hexOf(want);
}

bool isAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A "\u" escape of a UTF-16 surrogate anywhere; string context is ignored, so
// this errs on the side of skipping the oracle.
bool hasSurrogateEscape(std::string_view s) {
  for (size_t i = 0; i + 3 < s.size(); ++i)
    if (s[i] == '\\' && s[i + 1] == 'u' && (s[i + 2] | 0x20) == 'd' && isHexDigit(s[i + 3]) &&
        !(s[i + 3] >= '0' && s[i + 3] <= '7'))
      return true;
  return false;
}

// The text with every white-space byte outside strings removed; `maxDepth`
// gets the deepest bracket nesting seen outside strings.
std::string stripSpace(std::string_view s, int* maxDepth = nullptr) {
  std::string out;
  bool inString = false, escaped = false;
  int depth = 0, deepest = 0;
  for (char c : s) {
    if (inString) {
      out += c;
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    out += c;
    if (c == '"')
      inString = true;
    else if (c == '[' || c == '{')
      deepest = std::max(deepest, ++depth);
    else if (c == ']' || c == '}')
      --depth;
  }
  if (maxDepth) *maxDepth = deepest;
  return out;
}

// The HTML escapes of the writer applied to every byte of `s`; in compact
// JSON these bytes only occur inside strings.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '<' || c == '>' || c == '&') {
      out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
    } else if (s.substr(i, 3) == "\xE2\x80\xA8" || s.substr(i, 3) == "\xE2\x80\xA9") {
      // U+2028 and U+2029 are three bytes each and differ only in the last. One escape replaces
      // all three, so two more bytes are skipped here and the third by the loop.
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Bytes the writer must always escape: <, >, & and U+2028/U+2029.
bool hasRawHtml(std::string_view s) {
  return s.find_first_of("<>&") != std::string_view::npos || s.find("\xE2\x80\xA8") != std::string_view::npos ||
         s.find("\xE2\x80\xA9") != std::string_view::npos;
}

// Length of the well-formed UTF-8 sequence at s[i] (the table of
// well-formed byte sequences), 0 when there is none.
size_t wellFormedLen(std::string_view s, size_t i) {
  // Past the end this yields 0x100, which lies in none of the ranges below, so a sequence cut
  // short fails without bounds checks of its own.
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0x100u; };
  auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  unsigned b0 = at(0);
  if (b0 < 0x80) return 1;
  // C0 and C1 are left out because they could only begin an overlong form of an ASCII character.
  if (in(b0, 0xC2, 0xDF)) return in(at(1), 0x80, 0xBF) ? 2 : 0;
  // Four lead bytes narrow the range of the second byte: E0 and F0 to exclude overlong forms, ED
  // to exclude surrogates, F4 to stop at U+10FFFF. ED A0 80, which would be U+D800, therefore
  // gives 0.
  unsigned lo = 0x80, hi = 0xBF;
  if (b0 == 0xE0) lo = 0xA0;
  if (b0 == 0xED) hi = 0x9F;
  if (in(b0, 0xE0, 0xEF)) return in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) ? 3 : 0;
  if (b0 == 0xF0) lo = 0x90;
  if (b0 == 0xF4) hi = 0x8F;
  if (in(b0, 0xF0, 0xF4)) return in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
  return 0;
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = wellFormedLen(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Every byte that does not start a well-formed sequence becomes U+FFFD.
std::string sanitizeUTF8(std::string_view s) {
  // After a bad byte the scan moves on by one byte only, so ED A0 80 becomes three replacement
  // characters, not one.
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = wellFormedLen(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Expects a code point up to 0x10FFFF that is no surrogate; unquote checks both before calling.
// U+00E9 takes the second branch and becomes C3 A9.
void appendUTF8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Key match ignoring letter case under simple case folding: besides ASCII,
// only the Kelvin sign folds to 'k' and the long s to 's'. `key` is valid
// UTF-8 (it comes from nlohmann), `field` lower-case ASCII.
bool foldsTo(std::string_view key, std::string_view field) {
  // Two indexes are needed because one letter of `field` may match several bytes of `key`: the
  // Kelvin sign is three bytes long and stands for one k.
  size_t i = 0, j = 0;
  while (i < key.size()) {
    if (j == field.size()) return false;
    size_t n = wellFormedLen(key, i);
    if (n == 0) return false;
    std::string_view unit = key.substr(i, n);
    char c;
    if (unit == "\xE2\x84\xAA")
      c = 'k';
    else if (unit == "\xC5\xBF")
      c = 's';
    else if (n == 1)
      c = static_cast<char>(unit[0] >= 'A' && unit[0] <= 'Z' ? unit[0] + 32 : unit[0]);
    else
      return false;
    if (c != field[j]) return false;
    i += n;
    ++j;
  }
  // The key is used up here; a field with letters left over means the key was only a prefix, such
  // as "tok" for "token".
  return j == field.size();
}

// ---------------------------------------------------------------- nlohmann

// nlohmann's parse of a text: the value, the top-level object's members in
// document order with duplicates kept, and the id of the error, if any. A SAX
// parser, so neither depth nor duplicates get in the way.
struct Parsed {
  bool ok = false;
  int errorId = 0;  // 406: a number that does not fit a double, which we accept
  // Holds the last value of a repeated key, as a JSON tree can keep only one; `members` is there
  // for code that has to see them all.
  njson root;
  std::vector<std::pair<std::string, njson>> members;
};

// Builds the value from parser events with a stack of its own, so nesting costs heap and not call
// depth. open_ holds the containers not yet closed and keys_ the latest key of each, so the two
// always have the same length. A finished container is handed to value() like any scalar.
class Collector final : public nlohmann::json_sax<njson> {
 public:
  explicit Collector(Parsed& p) : p_(p) {}
  bool null() override { return value(nullptr); }
  bool boolean(bool v) override { return value(v); }
  bool number_integer(number_integer_t v) override { return value(v); }
  bool number_unsigned(number_unsigned_t v) override { return value(v); }
  bool number_float(number_float_t v, const string_t&) override { return value(v); }
  bool string(string_t& v) override { return value(v); }
  bool binary(binary_t& v) override { return value(njson::binary(v)); }
  bool start_object(std::size_t) override { return open(njson::object()); }
  bool key(string_t& k) override {
    // The key belongs to the innermost open container; its value arrives in a later event and is
    // stored under it.
    keys_.back() = k;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(njson::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // Returning false stops the parse, so the id kept is that of the first error.
    p_.errorId = e.id;
    return false;
  }

 private:
  bool value(njson v) {
    // With no container open, the value is the whole document.
    if (open_.empty()) {
      p_.root = std::move(v);
      return true;
    }
    njson& top = open_.back();
    if (top.is_object()) {
      // One open container means the object is the root. The copy must be made before the move on
      // the next line. For {"a":1,"a":2} members receives both pairs, while the tree ends with a =
      // 2.
      if (open_.size() == 1) p_.members.emplace_back(keys_.back(), v);
      top[keys_.back()] = std::move(v);
    } else {
      top.push_back(std::move(v));
    }
    return true;
  }
  bool open(njson v) {
    open_.push_back(std::move(v));
    // Arrays get an unused key slot too, which keeps the two stacks in step.
    keys_.emplace_back();
    return true;
  }
  bool close() {
    // The container is taken off both stacks before value() runs, so that the top is the parent
    // and keys_.back() is the parent's key for it.
    njson v = std::move(open_.back());
    open_.pop_back();
    keys_.pop_back();
    return value(std::move(v));
  }
  Parsed& p_;
  std::vector<njson> open_;
  std::vector<std::string> keys_;
};

Parsed nparse(std::string_view s) {
  Parsed p;
  Collector c(p);
  p.ok = njson::sax_parse(s.begin(), s.end(), &c);
  // A failed parse may already have collected some members; they are dropped so that nobody
  // compares a partial list, while errorId stays for the caller.
  if (!p.ok) p.members.clear();
  return p;
}

// Inputs on which nlohmann and our scanner must agree: ASCII (nlohmann checks
// UTF-8), no surrogate escapes (nlohmann checks pairing), no NUL (nlohmann's
// lexer takes it for the end of input) and nesting within our limit (nlohmann
// has none).
bool oracleApplies(std::string_view s) {
  if (!isAscii(s) || hasSurrogateEscape(s) || s.find('\0') != std::string_view::npos) return false;
  int depth = 0;
  // Only the depth is wanted; the stripped text is thrown away.
  stripSpace(s, &depth);
  return depth <= json::kMaxDepth;
}

// ---------------------------------------------------------------- json

Violation checkJson(std::string_view in) {
  // Valid, both forms of Compact and ReadTop must give the same verdict on any bytes. The
  // properties that need no second parser come first and cover each input; the comparison with
  // nlohmann follows for those it can judge.
  const bool valid = json::Valid(in);
  // Text put in the output beforehand shows that Compact appends, and that a failure leaves the
  // output as it was.
  const std::string prefix = "#kept#";
  std::string none = prefix, html = prefix;
  const bool okNone = json::Compact(none, in, json::Escape::None);
  const bool okHtml = json::Compact(html, in, json::Escape::HTML);
  if (okNone != valid || okHtml != valid)
    return fail("Valid=" + std::to_string(valid) + " but Compact(None)=" + std::to_string(okNone) +
                " Compact(HTML)=" + std::to_string(okHtml));
  std::vector<json::Member> members;
  if (json::ReadTop(in, members).has_value() != valid) return fail("ReadTop disagrees with Valid");

  int depth = 0;
  const std::string stripped = stripSpace(in, &depth);
  // Checked for accepted input only: rejected text may contain any number of brackets.
  if (valid && depth > json::kMaxDepth) return fail("accepted nesting of " + std::to_string(depth));

  if (!valid) {
    if (none != prefix || html != prefix) return fail("failed Compact changed its output");
  } else {
    if (!none.starts_with(prefix) || !html.starts_with(prefix)) return fail("Compact dropped earlier output");
    const std::string cNone = none.substr(prefix.size()), cHtml = html.substr(prefix.size());
    if (cNone != stripped) return differs("Compact(None)", cNone, stripped);
    if (const std::string want = htmlEscape(stripped); cHtml != want) return differs("Compact(HTML)", cHtml, want);
    if (!json::Valid(cNone) || !json::Valid(cHtml)) return fail("compact output is not valid");
    // Compacting a compact text again must change nothing, and escaping for HTML in a second pass
    // must give the same bytes as doing it in the first.
    std::string again;
    if (!json::Compact(again, cNone, json::Escape::None) || again != cNone)
      return differs("Compact(None) twice", again, cNone);
    again.clear();
    if (!json::Compact(again, cHtml, json::Escape::HTML) || again != cHtml)
      return differs("Compact(HTML) twice", again, cHtml);
    again.clear();
    if (!json::Compact(again, cNone, json::Escape::HTML) || again != cHtml)
      return differs("Compact(HTML) of Compact(None)", again, cHtml);
    for (const auto& m : members)
      if (!json::Valid(m.value)) return differs("ReadTop member value not valid", m.value, "");
  }

  if (!oracleApplies(in)) return {};
  // From here nlohmann is the judge. Number overflow is its own limit and not an error in the
  // text, so that case is left undecided.
  const Parsed want = nparse(in);
  if (want.errorId == 406) return {};
  if (want.ok != valid)
    return fail("Valid=" + std::to_string(valid) + ", nlohmann error " + std::to_string(want.errorId));
  if (!valid) return {};
  // The HTML escapes spell the same characters in another way, so the parsed value must be equal
  // even though the bytes differ.
  const Parsed back = nparse(html.substr(prefix.size()));
  if (!back.ok || back.root != want.root) return fail("Compact(HTML) changed the value");
  // For a top-level array or scalar nlohmann's list is empty, and ReadTop must then report no
  // members either.
  if (members.size() != want.members.size()) return fail("ReadTop member count differs from nlohmann");
  for (size_t i = 0; i < members.size(); ++i)
    if (members[i].key != want.members[i].first) return differs("ReadTop key", members[i].key, want.members[i].first);
  return {};
}

// ---------------------------------------------------------------- runtime file

Violation checkRuntimeFile(std::string_view in) {
  const auto got = runtime::decodeFile(in);
  // This half of the property needs no oracle, so it is tested for all inputs, those skipped below
  // included.
  if (got && !json::Valid(in)) return fail("decoded a text that is not valid JSON");
  if (!oracleApplies(in)) return {};
  const Parsed p = nparse(in);
  if (p.errorId == 406) return {};
  if (!p.ok) {
    if (got) return fail("decoded a text that nlohmann rejects");
    return {};
  }
  // The rules of the format, applied to nlohmann's reading.
  std::optional<runtime::File> want;
  // A document that is just null counts as an empty object and gives the defaults. An array, a
  // string, a number or a boolean leaves `want` unset, so decoding must fail.
  if (p.root.is_null()) {
    want = runtime::File{};
  } else if (p.root.is_object()) {
    want = runtime::File{};
    // Members are taken in document order and names match without regard to case, so the last one
    // wins: {"port":1,"PORT":2} gives 2. A null leaves the earlier value alone, and one value of
    // the wrong type rejects the whole file.
    for (const auto& [key, v] : p.members) {
      if (v.is_null()) continue;
      if (foldsTo(key, "port")) {
        // nlohmann stores non-negative integers as unsigned, so values above INT64_MAX have to be
        // refused here: 9223372036854775807 passes and the next number does not. 1.0 and 1e3 are
        // floating point to it and are refused too.
        if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX))) {
          want.reset();
          break;
        }
        want->Port = v.get<int64_t>();
      } else if (foldsTo(key, "token")) {
        if (!v.is_string()) {
          want.reset();
          break;
        }
        want->Token = v.get<std::string>();
      }
    }
  }
  if (got.has_value() != want.has_value())
    return fail(std::string("decodeFile ") + (got ? "succeeded" : "failed: " + got.error().Message()) +
                ", the format says " + (want ? "success" : "failure"));
  if (got && (got->Port != want->Port || got->Token != want->Token))
    return fail("decoded port " + std::to_string(got->Port) + " token " + hexOf(got->Token) + ", want port " +
                std::to_string(want->Port) + " token " + hexOf(want->Token));
  return {};
}

// ---------------------------------------------------------------- sse

constexpr std::array<std::string_view, 10> kContentTypes = {"text/event-stream",
                                                            "Text/Event-Stream; charset=utf-8",
                                                            "TEXT/EVENT-STREAMjunk",
                                                            "text/event-strea",
                                                            " text/event-stream",
                                                            "application/json",
                                                            "",
                                                            "text/event-stream\n",
                                                            "text/eventstream",
                                                            "text/event_stream"};

// A deliberately simple model: it copies the body into lines first and then walks over them, with
// none of the shortcuts a fast extractor would take.
std::vector<std::string> referenceSSE(std::string_view body, std::string_view contentType) {
  std::vector<std::string> out;
  // 17 is the length of "text/event-stream". Only that prefix is compared, ignoring ASCII case, so
  // trailing junk is accepted and a leading blank is not.
  if (contentType.size() < 17) return out;
  for (size_t i = 0; i < 17; ++i) {
    char c = contentType[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != "text/event-stream"[i]) return out;
  }
  std::vector<std::string> pending;
  // Joins the collected data lines with line feeds into one message. With nothing collected no
  // message results, so blank lines in a row add none; an empty "data:" line was collected as an
  // empty string and does produce an empty message.
  auto dispatch = [&] {
    if (pending.empty()) return;
    std::string joined;
    for (size_t i = 0; i < pending.size(); ++i) {
      if (i) joined += '\n';
      joined += pending[i];
    }
    out.push_back(joined);
    pending.clear();
  };
  std::vector<std::string> lines;
  std::string cur;
  // Only a line feed ends a line. Carriage returns are removed from the end of a line further
  // down, however many there are, and stay in place elsewhere.
  for (char c : body) {
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // Text after the last line feed is a line as well, so a body cut off without one is not lost.
  if (!cur.empty()) lines.push_back(cur);
  for (std::string line : lines) {
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      dispatch();
    } else if (line.compare(0, 5, "data:") == 0) {
      std::string rest = line.substr(5);
      // At most one blank is removed: "data:  x" keeps its second blank.
      if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
      pending.push_back(rest);
    }
  }
  // An event that the body ends without closing by a blank line is still delivered.
  dispatch();
  return out;
}

Violation checkSSE(std::string_view in) {
  if (in.empty()) return {};
  // The first byte chooses the content type and the rest is the body: 'a' is 97, so 97 % 10 = 7
  // takes the entry at index 7. This lets a single input vary both.
  const std::string_view contentType = kContentTypes[static_cast<unsigned char>(in[0]) % kContentTypes.size()];
  const std::string_view body = in.substr(1);
  const auto got = mcpcmd::extractSSEData(body, contentType);
  const auto want = referenceSSE(body, contentType);
  if (got.size() != want.size())
    return fail("content type " + hexOf(contentType) + ": " + std::to_string(got.size()) + " messages, want " +
                std::to_string(want.size()));
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != want[i]) return differs("message " + std::to_string(i), got[i], want[i]);
  if (!transport::IsEventStream(contentType)) return {};

  // The live splitter must agree whatever pieces the bytes arrive in; the
  // input's own bytes pick the piece sizes.
  struct Collect final : mcpcmd::EventSplitter::Handler {
    std::vector<std::string> got;
    Result<void> OnEvent(std::string_view data) override {
      got.emplace_back(data);
      return {};
    }
  } live;
  // The limit is one more than the whole body, so a refusal by the splitter is always a violation
  // below.
  mcpcmd::EventSplitter splitter(body.size() + 1);
  size_t at = 0;
  for (size_t k = 0; at < body.size(); ++k) {
    // Pieces are 1 to 9 bytes long: a line feed, value 10, gives 1 + 10 % 9 = 2. The sizes depend
    // on the input alone, so a failing case repeats exactly. The next line cuts the last piece to
    // what is left.
    size_t piece = 1 + static_cast<unsigned char>(body[k % body.size()]) % 9;
    piece = std::min(piece, body.size() - at);
    if (!splitter.Feed(body.substr(at, piece), live)) return fail("splitter refused a body within its limit");
    at += piece;
  }
  // Finish must deliver an event left open at the end of the body, as the reference does.
  if (!splitter.Finish(live)) return fail("splitter refused the end of a body within its limit");
  if (live.got.size() != want.size())
    return fail("split feed: " + std::to_string(live.got.size()) + " messages, want " + std::to_string(want.size()));
  for (size_t i = 0; i < want.size(); ++i)
    if (live.got[i] != want[i]) return differs("split feed message " + std::to_string(i), live.got[i], want[i]);
  // The id a stream is taken up from: the last one an ended event set, data
  // or not, skipping values that could not go back as they came.
  std::string wantId, pendingId;
  bool idSet = false;
  size_t from = 0;
  // The comparison includes equality so that the remainder after a final line feed is visited too,
  // as an empty last line.
  while (from <= body.size()) {
    size_t nl = body.find('\n', from);
    bool last = nl == std::string_view::npos;
    std::string_view line = body.substr(from, last ? std::string_view::npos : nl - from);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A blank line makes the pending id the current one. The empty rest after the final line feed
    // is no blank line, which is why `last` is excluded; the end of the body is handled after the
    // loop.
    if (line.empty() && !last) {
      if (idSet) wantId = pendingId;
      idSet = false;
    } else if (line.starts_with("id:")) {
      std::string_view v = line.substr(3);
      if (!v.empty() && v[0] == ' ') v.remove_prefix(1);
      // A value that is refused changes nothing, so an earlier id of the same event stays pending.
      if (v.size() <= 1024 && mcpcmd::IsPlainValue(v)) {
        pendingId = std::string(v);
        idSet = true;
      }
    }
    if (last) break;
    from = nl + 1;
  }
  // The end of the body also completes an open event, so "id:7" followed by a single line feed
  // still leaves 7.
  if (idSet) wantId = pendingId;
  if (splitter.LastEventID() != wantId) return differs("last event id", splitter.LastEventID(), wantId);
  return {};
}

// ---------------------------------------------------------------- frame

Violation checkFrame(std::string_view in) {
  // The one byte already in the buffer shows that frameLine appends and does not overwrite.
  std::string out = "#";
  mcpcmd::frameLine(out, in);
  if (!out.starts_with("#")) return fail("frameLine dropped earlier output");
  const std::string_view got = std::string_view(out).substr(1);
  // One message is one line, so a line feed inside it would split it in two for the reader.
  if (got.find('\n') != std::string_view::npos) return differs("line feed in framed line", got, "");
  std::string want;
  // Valid JSON loses its white space outside strings. Any other text keeps its length, with each
  // CR and LF turned into a blank, so "a\r\nb" becomes "a  b" with two blanks.
  if (json::Valid(in)) {
    want = stripSpace(in);
    if (!json::Valid(got)) return differs("framed JSON not valid", got, want);
  } else {
    want = in;
    std::replace(want.begin(), want.end(), '\r', ' ');
    std::replace(want.begin(), want.end(), '\n', ' ');
  }
  if (got != want) return differs("frameLine", got, want);
  return {};
}

// ---------------------------------------------------------------- envelope

Violation checkEnvelope(std::string_view in) {
  // Agent, event name and version are constants, so the checks below can compare them exactly
  // while only the payload varies.
  const hookcmd::envelope e = hookcmd::buildEnvelope("fuzz-agent", "Notify", in, "0.2.0");
  std::string body;
  if (!hookcmd::writeEnvelope(e, body)) return fail("writeEnvelope failed");
  if (!json::Valid(body)) return differs("envelope not valid JSON", body, "");
  if (stripSpace(body) != body) return differs("envelope not compact", body, stripSpace(body));
  if (hasRawHtml(body)) return differs("unescaped <, >, & or line separator in envelope", body, "");

  std::string_view payload = in;
  // One leading byte order mark is not part of the payload. Input that is nothing but the mark
  // therefore counts as empty.
  if (payload.starts_with("\xEF\xBB\xBF")) payload.remove_prefix(3);
  const bool payloadValid = json::Valid(payload);
  // Only a payload nlohmann must read is embedded as is; a wrapped one is
  // always valid UTF-8.
  if (payloadValid && !oracleApplies(payload)) return {};
  Parsed payloadParsed;
  if (payloadValid) {
    payloadParsed = nparse(payload);
    if (payloadParsed.errorId == 406) return {};
    if (!payloadParsed.ok) return fail("payload valid here, nlohmann error " + std::to_string(payloadParsed.errorId));
  }
  const Parsed env = nparse(body);
  if (!env.ok) return fail("nlohmann rejects the envelope, error " + std::to_string(env.errorId));
  std::vector<std::string> keys;
  for (const auto& m : env.members) keys.push_back(m.first);
  std::vector<std::string> wantKeys = {"agent", "receivedAt", "cliVersion", "routing"};
  // The member order is part of the property, with "event" just before "eventName" and left out
  // altogether for an empty payload.
  if (!payload.empty()) wantKeys.push_back("event");
  wantKeys.push_back("eventName");
  if (keys != wantKeys) return differs("envelope members", body, "");
  const njson& root = env.root;
  // receivedAt comes from the clock, so only its type can be tested.
  if (root["agent"] != "fuzz-agent" || root["cliVersion"] != "0.2.0" || root["eventName"] != "Notify" ||
      !root["receivedAt"].is_number_integer())
    return differs("envelope fields", body, "");
  // The three routing ids must be present whatever their values are, and nothing else may stand
  // beside them.
  const njson& r = root["routing"];
  if (!r.is_object() || r.size() != 3 || !r.contains("terminalId") || !r.contains("worktreeId") ||
      !r.contains("projectId"))
    return differs("envelope routing", body, "");
  if (payload.empty()) return {};
  // A payload that is not valid JSON must come back wrapped as {"raw": text}, with each byte that
  // is not well-formed UTF-8 replaced by U+FFFD.
  const njson want = payloadValid ? payloadParsed.root : njson{{"raw", sanitizeUTF8(payload)}};
  if (root["event"] != want) return differs("envelope event", root["event"].dump(), want.dump());
  return {};
}

// ---------------------------------------------------------------- error reply

class MemFile {
 public:
  // A file that lives in memory, so the reply passes through a real descriptor without touching a
  // disk.
  MemFile() : fd_(memfd_create("fuzz-reply", MFD_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("memfd_create failed");
  }
  ~MemFile() { ::close(fd_); }
  int fd() const { return fd_; }
  // Both steps are needed: truncating does not move the file position, and a write at the old
  // position would leave a run of zero bytes in front of the next reply.
  void reset() {
    (void)!ftruncate(fd_, 0);
    lseek(fd_, 0, SEEK_SET);
  }
  std::string contents() const {
    std::string s;
    char buf[65536];
    off_t off = 0;
    // pread takes its own offset and leaves the position used by writes alone.
    for (ssize_t n; (n = pread(fd_, buf, sizeof buf, off)) > 0; off += n) s.append(buf, static_cast<size_t>(n));
    return s;
  }

 private:
  int fd_;
};

Violation checkErrorReply(std::string_view in) {
  static MemFile file;
  file.reset();
  const auto id = mcpcmd::extractRequestID(in);
  if (id && !json::Valid(*id)) return differs("request id is not valid JSON", *id, "");
  // The raw input also becomes part of the message, so the reply's escaping is tried on arbitrary
  // bytes as well as on the id.
  const std::string message = "Kalvorn app unreachable: " + std::string(in);
  mcpcmd::Output out(file.fd());
  out.WriteError(id ? std::string_view(*id) : std::string_view(), mcpcmd::kErrorCode, message);
  if (out.Failed()) return fail("write to the reply file failed");
  const std::string reply = file.contents();
  // The first line feed found must be the last byte, which rules out both a missing and a second
  // one.
  if (reply.empty() || reply.back() != '\n' || reply.find('\n') != reply.size() - 1)
    return differs("reply is not exactly one line", reply, "");
  const std::string_view line = std::string_view(reply).substr(0, reply.size() - 1);
  if (!json::Valid(line)) return differs("reply not valid JSON", line, "");
  if (hasRawHtml(line)) return differs("unescaped <, >, & or line separator in reply", line, "");
  // The fixed text is no acceptable reply here, whether or not an id was found; it would mean the
  // writer gave up on this message.
  if (line == mcpcmd::kFixedReply) return differs("fixed reply for a valid id", id.value_or(""), "");
  if (!id && !line.starts_with(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":")"))
    return differs("reply without id", line, "");

  if (!oracleApplies(in)) return {};
  const Parsed req = nparse(in);
  if (req.errorId == 406) return {};
  std::optional<njson> wantId;
  // As with the runtime file, the last member whose name folds to "id" wins. Here a null is not
  // skipped: an id of null counts as found.
  if (req.ok && req.root.is_object())
    for (const auto& [key, v] : req.members)
      if (foldsTo(key, "id")) wantId = v;
  if (wantId.has_value() != id.has_value())
    return fail(std::string("extractRequestID ") + (id ? "found " + hexOf(*id) : "found none") + ", nlohmann " +
                (wantId ? "finds " + wantId->dump() : "finds none"));
  const Parsed rep = nparse(line);
  if (!rep.ok) return differs("nlohmann rejects the reply", line, "");
  const njson want = {{"jsonrpc", "2.0"},
                      {"id", wantId.value_or(nullptr)},
                      {"error", {{"code", mcpcmd::kErrorCode}, {"message", message}}}};
  if (rep.root != want) return differs("reply", line, want.dump());
  // The tree comparison above does not see the order of members or repeated names, so the list in
  // document order is checked as well.
  if (rep.members.size() != 3 || rep.members[0].first != "jsonrpc" || rep.members[1].first != "id" ||
      rep.members[2].first != "error")
    return differs("reply member order", line, "");
  return {};
}

// ---------------------------------------------------------------- args and matchers

struct Pattern {
  // A pattern's text paired with the hand-written function that has to accept the same strings.
  std::string_view text;
  bool (*matcher)(std::string_view);
};

constexpr std::array<Pattern, 5> kPatterns = {{
    {hookcmd::kAgentPattern, hookcmd::MatchAgent},
    {hookcmd::kEventPattern, hookcmd::MatchEvent},
    {routing::kTerminalPattern, routing::MatchTerminal},
    {routing::kWorktreePattern, routing::MatchWorktree},
    {routing::kProjectPattern, routing::MatchProject},
}};

// The expressions are compiled once, on the first call, since building a std::regex is far too
// slow to repeat for each input. The index is the one used in kPatterns.
const std::regex& regexFor(size_t i) {
  static const std::array<std::regex, 5> res = [] {
    std::array<std::regex, 5> r;
    for (size_t k = 0; k < kPatterns.size(); ++k)
      r[k] = std::regex(std::string(kPatterns[k].text), std::regex::ECMAScript);
    return r;
  }();
  return res[i];
}

// A search and not a full match, so any anchoring has to come from the pattern's own text.
bool regexMatches(size_t i, std::string_view v) { return std::regex_search(v.begin(), v.end(), regexFor(i)); }

// The option lookup as the rules state it: the first argument that is the
// option followed by another argument, or that starts with "option=".
std::optional<std::string> referenceFlag(const std::vector<std::string>& args, std::string_view name) {
  const std::string prefix = std::string(name) + "=";
  for (size_t i = 0; i < args.size(); ++i) {
    // The option as the very last argument has no value and is passed over. The next argument is
    // taken whatever it looks like: for {"--agent", "--event", "x"} the agent is "--event", and
    // "--event" itself still finds "x".
    if (args[i] == name && i + 1 < args.size()) return args[i + 1];
    if (args[i].starts_with(prefix)) return args[i].substr(prefix.size());
  }
  return std::nullopt;
}

Violation checkArgsMatchers(std::string_view in) {
  for (size_t i = 0; i < kPatterns.size(); ++i) {
    const bool want = regexMatches(i, in);
    // The violation prints !want, which is what the matcher answered.
    if (kPatterns[i].matcher(in) != want)
      return fail("matcher for " + std::string(kPatterns[i].text) + " says " + std::to_string(!want) + " on " +
                  hexOf(in));
  }

  std::vector<std::string> args;
  if (!in.empty()) {
    size_t start = 0;
    // The input is split at NUL bytes, since a command line argument cannot contain one. "a"
    // followed by a NUL gives "a" and an empty argument; empty input gives no arguments at all.
    for (size_t nul; (nul = in.find('\0', start)) != std::string_view::npos; start = nul + 1)
      args.emplace_back(in.substr(start, nul - start));
    args.emplace_back(in.substr(start));
  }
  const hookcmd::Args got = hookcmd::parseArgs(args);
  hookcmd::Args want;
  // Indexes 0 and 1 are the agent and event rows of kPatterns, so their order matters. A missing
  // or malformed agent leaves the result not ok and the event unset; a malformed event is only
  // dropped, and the result stays ok.
  if (auto agent = referenceFlag(args, "--agent"); agent && regexMatches(0, *agent)) {
    want.agent = *agent;
    want.ok = true;
    if (auto event = referenceFlag(args, "--event"); event && regexMatches(1, *event)) want.event = *event;
  }
  if (got.ok && !hookcmd::MatchAgent(got.agent)) return differs("parseArgs agent fails MatchAgent", got.agent, "");
  if (got.ok != want.ok || got.agent != want.agent || got.event != want.event)
    return fail("parseArgs gives ok=" + std::to_string(got.ok) + " agent " + hexOf(got.agent) + " event " +
                hexOf(got.event) + "; want ok=" + std::to_string(want.ok) + " agent " + hexOf(want.agent) + " event " +
                hexOf(want.event));
  return {};
}

// ---------------------------------------------------------------- quote

// Reads back the escapes Quote writes; none when the text holds anything
// else (a bare quote or backslash, an unknown escape, a bad code point).
std::optional<std::string> unquote(std::string_view s) {
  std::string out;
  // Reads exactly n hex digits at `at`, or gives none if the text ends first or another character
  // is met.
  auto hexValue = [&](size_t at, size_t n) -> std::optional<uint32_t> {
    if (at + n > s.size()) return std::nullopt;
    uint32_t v = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = s[at + k];
      if (!isHexDigit(c)) return std::nullopt;
      // The digit test has passed, so anything up to '9' is a decimal digit. Letters are folded to
      // lower case first: 'B' gives 'b' - 'a' + 10 = 11.
      v = v * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
  };
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 == s.size()) return std::nullopt;
    char e = s[i + 1];
    i += 2;
    // Each `continue` goes on with the enclosing loop, so only the default case reaches the
    // numeric escapes below the switch.
    switch (e) {
      case 'a':
        out += '\a';
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'v':
        out += '\v';
        continue;
      case '\\':
        out += '\\';
        continue;
      case '"':
        out += '"';
        continue;
      default:
        break;
    }
    size_t n = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (n == 0) return std::nullopt;
    auto v = hexValue(i, n);
    if (!v) return std::nullopt;
    i += n;
    if (e == 'x') {
      out += static_cast<char>(*v);
    } else {
      if (*v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
      appendUTF8(out, *v);
    }
  }
  return out;
}

// The quoted text must be printable and valid UTF-8 for any input, and must still hold each
// original byte, which reading it back proves.
Violation checkQuote(std::string_view in) {
  const std::string q = Quote(in);
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return differs("not in double quotes", q, "");
  for (char c : q)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return differs("raw control byte in quoted text", q, "");
  if (!validUTF8(q)) return differs("quoted text is not valid UTF-8", q, "");
  const auto back = unquote(std::string_view(q).substr(1, q.size() - 2));
  if (!back) return differs("quoted text does not read back", q, "");
  if (*back != in) return differs("quoted text reads back differently", *back, in);
  return {};
}

// ---------------------------------------------------------------- http

// A loopback server that answers every request with the bytes of the current
// input and closes, so the client sees the end of the stream at once. One
// thread serving connections in turn: the test host keeps a thread per
// connection until it stops, which millions of runs cannot afford.
class ReplyServer {
 public:
  // The bound port is 0, so the kernel chooses one and getsockname reads it back. The thread
  // starts last because its loop uses the socket and the pipe at once.
  ReplyServer() {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listenFd_, 16) != 0 || pipe2(wake_, O_CLOEXEC) != 0)
      throw std::runtime_error("reply server: setup failed");
    socklen_t len = sizeof a;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  // A byte in the pipe ends the poll and with it the loop. The descriptors are closed only after
  // the join, since the thread waits on them until then.
  ~ReplyServer() {
    (void)!write(wake_[1], "x", 1);
    thread_.join();
    ::close(listenFd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  uint16_t port() const { return port_; }
  // Copies the bytes, because the caller's view need not outlive the call, and takes the lock that
  // serve holds while it reads them.
  void setReply(std::string_view r) {
    std::lock_guard lk(mu_);
    reply_.assign(r);
  }

 private:
  void loop() {
    for (;;) {
      pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      // The pipe is looked at before the listener, so stopping does not wait for one more
      // connection to be served.
      if (fds[1].revents) return;
      int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      serve(fd);
      ::close(fd);
    }
  }
  // Reads the whole request first, so closing sends a FIN and not a reset.
  void serve(int fd) {
    // A client that connects and then sends nothing is dropped after two seconds; with a single
    // thread it would otherwise hold up all later connections.
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req;
    char buf[4096];
    // The full request length is unknown until the head has arrived; npos marks that state. With a
    // head of 100 bytes and a content length of 2 it becomes 100 + 4 + 2 = 106.
    size_t want = std::string::npos;
    while (want == std::string::npos || req.size() < want) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
      if (want != std::string::npos) continue;
      size_t head = req.find("\r\n\r\n");
      if (head == std::string::npos) continue;
      size_t body = 0;
      // Header names ignore case, so the search runs on a lower-case copy. 17 is the length of the
      // searched text with its leading line end, which puts strtoul right behind the colon.
      std::string lower = req.substr(0, head);
      std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return char(std::tolower(c)); });
      if (size_t cl = lower.find("\r\ncontent-length:"); cl != std::string::npos)
        body = std::strtoul(lower.c_str() + cl + 17, nullptr, 10);
      want = head + 4 + body;
    }
    std::string reply;
    {
      // The reply is copied under the lock and sent without it, so a slow client does not block
      // setReply.
      std::lock_guard lk(mu_);
      reply = reply_;
    }
    // send may take only part of the bytes, so it is repeated from where it stopped; a client that
    // has gone away ends it early.
    for (size_t off = 0; off < reply.size();) {
      ssize_t n = send(fd, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
    // Ends the sending direction once all bytes are handed over, so the client reads them and then
    // the end of the stream.
    shutdown(fd, SHUT_WR);
  }

  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::mutex mu_;
  std::string reply_;
  std::thread thread_;
};

constexpr int64_t kBodyLimit = 4096;

Violation checkHttpResponse(std::string_view in) {
  // One server and one port for the life of the process. The reply must be set before the request
  // goes out, since the server answers with whatever is stored at that moment.
  static ReplyServer server;
  server.setReply(in);
  transport::Client c;
  c.BaseURL = "http://127.0.0.1:" + std::to_string(server.port());
  c.Token = "fuzz";
  c.HTTP = std::make_shared<transport::HttpClient>();  // no connection carried over from the last input
  c.MaxResponseBody = kBodyLimit;
  const auto r = c.Post("/mcp", "{}", nullptr, std::chrono::milliseconds(200));
  // An error is a fine outcome, unless the server was never reached: then
  // nothing was tested. Matched at the start only: later parts of a message
  // may quote the answer's own bytes.
  if (!r) {
    if (r.error().Message().starts_with("POST " + c.BaseURL + "/mcp: connect: "))
      return fail("reply server unreachable: " + r.error().Message());
    return {};
  }
  if (r->Body.size() > static_cast<size_t>(kBodyLimit))
    return fail("body of " + std::to_string(r->Body.size()) + " bytes over the limit");
  // Three digits, and never an interim answer or a switch of protocols,
  // which leave nothing to relay; "024" reads as 24.
  if (r->StatusCode < 0 || r->StatusCode > 999 || (r->StatusCode >= 100 && r->StatusCode < 200))
    return fail("status " + std::to_string(r->StatusCode));
  return {};
}

// The hook's reader, which follows an answer only to its end, agrees with
// the one that holds it whole: the same outcome and the same status.
Violation checkDroppedResponse(std::string_view in) {
  static ReplyServer server;
  server.setReply(in);
  auto post = [&](bool drop) {
    transport::Client c;
    c.BaseURL = "http://127.0.0.1:" + std::to_string(server.port());
    c.Token = "fuzz";
    c.HTTP = std::make_shared<transport::HttpClient>();
    c.MaxResponseBody = kBodyLimit;
    transport::ExchangeOptions opt;
    opt.limit = std::chrono::milliseconds(200);
    opt.dropBody = drop;
    return c.Send("/mcp", "{}", nullptr, opt);
  };
  const auto held = post(false);
  const auto dropped = post(true);
  auto said = [](const auto& r) { return r ? "status " + std::to_string(r->StatusCode) : r.error().Message(); };
  // Only a deadline may differ: the two runs meet the server's timing apart.
  auto late = [](const auto& r) { return !r && r.error().Message().find("deadline exceeded") != std::string::npos; };
  if (late(held) || late(dropped)) return {};
  if (held.has_value() != dropped.has_value() || (held && held->StatusCode != dropped->StatusCode))
    return fail("held: " + said(held) + "; dropped: " + said(dropped));
  return {};
}

// ---------------------------------------------------------------- tool list

// Learn leaves the reply untouched when it rejects nothing; else it gives the
// same document with exactly the rejected tools taken out of result.tools,
// the rest in their order.
Violation checkToolList(std::string_view in) {
  mcpcmd::ToolHeaders t;
  std::vector<mcpcmd::ToolHeaders::Rejection> rejected;
  // A marker that a rewritten reply cannot equal, since "untouched" without quotes is no JSON; it
  // shows whether Learn wrote to the string.
  std::string kept = "untouched";
  t.Learn(in, &rejected, &kept);
  if (rejected.empty()) return kept == "untouched" ? Violation() : differs("kept changed with nothing rejected", kept, "");
  for (const auto& r : rejected)
    if (r.reason.empty()) return differs("rejection without a reason", r.tool, "");
  if (!json::Valid(kept)) return differs("kept reply not valid JSON", kept, "");
  // Parsing without exceptions marks a failed text as discarded. That is no violation, because
  // nlohmann is stricter than our scanner in some points, such as UTF-8 inside strings.
  auto before = nlohmann::json::parse(in, nullptr, false);
  auto after = nlohmann::json::parse(kept, nullptr, false);
  if (before.is_discarded() || after.is_discarded()) return {};
  if (!before.contains("result") || !before["result"].contains("tools") || !after["result"]["tools"].is_array())
    return differs("kept reply lost its tools", kept, std::string(in));
  auto was = before["result"]["tools"], now = after["result"]["tools"];
  if (now.size() + rejected.size() != was.size()) return differs("not exactly the rejected tools left out", kept, std::string(in));
  // Walks both lists in step: each kept tool must be found at or after the place behind the
  // previous match. For [a, b, c] the list [a, c] passes, while [c, a] fails, because after c
  // nothing is left to search.
  size_t at = 0;
  for (const auto& tool : now) {
    while (at < was.size() && was[at] != tool) ++at;
    if (at++ == was.size()) return differs("kept tools not in their order", kept, std::string(in));
  }
  // With the tools taken out of both documents, what remains must be equal, so Learn cannot have
  // altered anything else.
  before["result"].erase("tools");
  after["result"].erase("tools");
  if (before != after) return differs("more than the tools changed", kept, std::string(in));
  return {};
}

// A 2025 client in front of a host of 2026-07-28 whose answers come from the
// input: a line "H<form><body>" is the host's next answer (form 1 an event
// stream, 2 a 400, else JSON; "{{id}}" in it reads the request's id; what
// is no JSON object is sent as {}), any
// other line is the client's. Whatever comes, every line written is one JSON
// object, and once the bridge gives up no request is still owed a reply.
Violation checkTranslation(std::string_view in) {
  using namespace mcpcmd::rig;
  Rig r;
  r.b.Translate(true);
  std::deque<std::pair<char, std::string>> answers;
  r.ex.host = [&](const mcpcmd::Attempt& a) -> Outcome {
    std::string body(a.body);
    std::string id = mcpcmd::extractRequestID(body).value_or("null");
    if (body.find("server/discover") != std::string::npos)
      return reply(R"({"jsonrpc":"2.0","id":)" + id +
                   R"(,"result":{"supportedVersions":["2026-07-28"],"capabilities":{"tools":{"listChanged":true},"resources":{}}}})");
    if (answers.empty()) return reply(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})");
    auto [form, text] = std::move(answers.front());
    answers.pop_front();
    for (size_t at; (at = text.find("{{id}}")) != std::string::npos;) text.replace(at, 6, id);
    // What is no JSON object is relayed as it came, in either era: not what
    // is explored here.
    std::vector<json::Member> members;
    if (auto k = json::ReadTop(text, members); !k || *k != json::Kind::Object) text = "{}";
    if (form == '1') return events("data: " + text + "\n\n");
    return reply(text, form == '2' ? 400 : 200);
  };
  std::vector<json::Member> scratch;
  r.line(kInit2025);
  r.line(kInitialized);
  for (size_t at = 0; at <= in.size();) {
    size_t nl = in.find('\n', at);
    std::string_view line = in.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? in.size() + 1 : nl + 1;
    if (line.size() >= 2 && line[0] == 'H') {
      answers.emplace_back(line[1], std::string(line.substr(2)));
      continue;
    }
    r.line(std::string(line));
  }
  r.later(std::chrono::seconds(3));
  r.b.GiveUp("the end");
  r.turns();
  r.b.Close();
  // Every request was answered or given up, and nothing half-written.
  if (r.b.Owing()) return "a request is still owed a reply after giving up";
  for (const auto& l : r.lines()) {
    auto kind = json::ReadTop(l, scratch);
    if (!kind || *kind != json::Kind::Object) return "a line written is no JSON object: " + l;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- older era

// The scripted 2025 host's answer to one attempt: whole at once, or an event
// stream that the input feeds and ends.
struct HostStream {
  int status = 200;
  std::string type = "application/json";
  std::string session;  // Mcp-Session-Id of the answer
  std::string id;       // the request's id as posted
  std::string pending;  // bytes not yet handed on
  bool open = false;    // more may come
  bool broken = false;  // the connection breaks once pending is out
};

class HostLink final : public mcpcmd::Link {
 public:
  HostLink(std::shared_ptr<HostStream> s, transport::Sink& sink, const mcpcmd::Clock::time_point& now,
           std::optional<mcpcmd::Clock::duration> silence)
      : s_(std::move(s)), sink_(sink), now_(now), bound_(silence), quiet_(now) {}
  Want want() const override { return done_ ? Want::Done : Want::Read; }
  transport::net::Socket socket() const override { return transport::net::kNoSocket; }
  mcpcmd::Clock::time_point deadline() const override {
    return bound_ ? quiet_ + *bound_ : mcpcmd::Clock::time_point::max();
  }
  void Postpone(mcpcmd::Clock::duration d) override { quiet_ += d; }
  void Bound(std::optional<mcpcmd::Clock::duration> silence) override { bound_ = silence; }
  Result<Want> Advance() override {
    if (!headed_) {
      headed_ = true;
      if (auto r = sink_.OnHead(s_->status, s_->type, s_->session); !r) return Fail(r.error());
    }
    if (!s_->pending.empty()) {
      quiet_ = now_;
      std::string bytes = std::move(s_->pending);
      s_->pending.clear();
      if (auto r = sink_.OnBody(bytes); !r) return Fail(r.error());
    }
    if (s_->broken) return Fail(Error("the host broke off"));
    if (!s_->open) {
      done_ = true;
      return Want::Done;
    }
    if (bound_ && now_ >= quiet_ + *bound_) return Fail(Error("no event within the bound"));
    return Want::Read;
  }

 private:
  std::shared_ptr<HostStream> s_;
  transport::Sink& sink_;
  const mcpcmd::Clock::time_point& now_;
  std::optional<mcpcmd::Clock::duration> bound_;
  mcpcmd::Clock::time_point quiet_;
  bool headed_ = false, done_ = false;
};

// Only an object is explored: what is none is relayed as it came.
std::string objectOr(std::string text) {
  std::vector<json::Member> members;
  auto k = json::ReadTop(text, members);
  return k && *k == json::Kind::Object ? text : "{}";
}

void substitute(std::string& text, std::string_view key, std::string_view value) {
  for (size_t at = 0; (at = text.find(key, at)) != std::string::npos; at += value.size()) text.replace(at, key.size(), value);
}

// A host of the 2025 revisions: initialize opens a session, a request
// without one is turned down with 400, one with a session it does not know
// gets 404. The input's answers take the place of the next requests'.
class OlderHost final : public mcpcmd::Exchanger {
 public:
  const mcpcmd::Clock::time_point* now = nullptr;
  std::deque<std::pair<char, std::string>> answers;
  std::vector<std::weak_ptr<HostStream>> streams;  // the open ones, as the input numbers them
  size_t attempts = 0;
  std::set<std::string> sentIDs;  // the raw ids of every request posted
  // The whole 2xx bodies it answered with: relaying one as it came (before
  // any era applies, or for a line of no era) is the relay's, not a reply
  // the bridge made.
  std::set<std::string> bodies;

  Result<std::unique_ptr<mcpcmd::Link>> Start(const mcpcmd::Attempt& a, transport::Sink& sink) override {
    ++attempts;
    if (!a.get) {
      std::vector<json::Member> scratch;
      if (auto m = mcpcmd::Classify(a.body, scratch); m.kind == mcpcmd::Message::Kind::Request) sentIDs.insert(m.id);
    }
    auto s = answer(a);
    if (s->open) streams.push_back(s);
    return std::unique_ptr<mcpcmd::Link>(std::make_unique<HostLink>(s, sink, *now, a.silence));
  }
  unsigned Generation() const override { return 1; }
  bool Refresh() override { return false; }
  void Forget() override {}
  void End(const mcpcmd::HeaderLines&, mcpcmd::Clock::duration) override { live_.clear(); }

  // The open stream the input's digit names, if any.
  std::shared_ptr<HostStream> stream(char digit) {
    std::erase_if(streams, [](const auto& w) {
      auto s = w.lock();
      return !s || !s->open;
    });
    if (streams.empty()) return nullptr;
    size_t n = digit >= '0' && digit <= '9' ? static_cast<size_t>(digit - '0') : static_cast<unsigned char>(digit);
    return streams[n % streams.size()].lock();
  }

 private:
  std::shared_ptr<HostStream> answer(const mcpcmd::Attempt& a) {
    auto s = std::make_shared<HostStream>();
    std::string session = mcpcmd::rig::header(a.headLines, "Mcp-Session-Id");
    auto whole = [&](std::string body, int status = 200) {
      if (status < 300) bodies.insert(body);
      s->status = status;
      s->pending = std::move(body);
      return s;
    };
    auto refusal = [&]() {
      return session.empty()
                 ? whole(R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Bad Request: No valid session ID provided"},"id":null})", 400)
                 : whole(R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"Session not found"},"id":null})", 404);
    };
    if (a.get) {
      if (session.empty() || session != live_) return refusal();
      s->type = "text/event-stream";
      s->open = true;
      return s;
    }
    std::string body(a.body);
    s->id = mcpcmd::extractRequestID(body).value_or("null");
    bool request = body.find("\"method\"") != std::string::npos && s->id != "null";
    bool init = request && body.find("\"initialize\"") != std::string::npos;
    if (!request) return !session.empty() && session == live_ ? whole("", 202) : refusal();
    if (!answers.empty()) {
      auto [form, text] = std::move(answers.front());
      answers.pop_front();
      substitute(text, "{{id}}", s->id);
      text = objectOr(std::move(text));
      switch (form) {
        case '1':  // an event stream, whole
        case '4':  // an event stream that stays open
          s->type = "text/event-stream";
          s->pending = "data: " + text + "\n\n";
          s->open = form == '4';
          return s;
        case '2': return whole(text, 400);
        case '3':  // the session is lost
          live_.clear();
          return whole(text, 404);
        case '5':  // an answer that opens a session
          s->session = live_ = "s-" + std::to_string(++made_);
          return whole(text);
        default: return whole(text);
      }
    }
    if (init) {
      s->session = live_ = "s-" + std::to_string(++made_);
      return whole(R"({"jsonrpc":"2.0","id":)" + s->id +
                   R"(,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{"listChanged":true},)"
                   R"("prompts":{"listChanged":true},"resources":{"subscribe":true,"listChanged":true},"logging":{}},)"
                   R"("serverInfo":{"name":"older","version":"1"},"instructions":"be brief"}})");
    }
    if (session.empty() || session != live_) return refusal();
    return whole(R"({"jsonrpc":"2.0","id":)" + s->id + R"(,"result":{}})");
  }

  std::string live_;
  int made_ = 0;
};

std::string readAll(int fd) {
  std::string s;
  char buf[4096];
  for (off_t at = 0;;) {
    ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n <= 0) return s;
    s.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

// The last value the bridge wrote after `key` (a JSON string's text).
std::string lastString(const std::string& out, std::string_view key) {
  size_t at = out.rfind(key);
  if (at == std::string::npos) return "";
  at += key.size();
  size_t end = out.find('"', at);
  return end == std::string::npos ? "" : out.substr(at, end - at);
}

// An id as nlohmann::json writes it, so two spellings of one compare equal.
std::string idKey(std::string_view raw) {
  auto j = nlohmann::json::parse(raw, nullptr, false);
  return j.is_discarded() ? std::string(raw) : j.dump();
}

// A 2026-07-28 client in front of a host of the 2025 revisions whose answers
// come from the input. A line "H<form><body>" is the answer to the next
// request posted (form 1 an event stream, 2 a 400, 3 a 404 that loses the
// session, 4 an event stream left open, 5 JSON with a new session, else
// JSON; "{{id}}" reads the request's id); "E<n><body>" is an event on open
// stream n (the standing stream among them), "X<n>" ends it, "B<n>" breaks
// it; "T<n>" lets n times 40 s go by. Any other line is the client's, with
// "{{state}}" and "{{key}}" read from the last request for input written.
// Whatever comes: every line written is one JSON object, no request gets
// more than one reply (a request for input is one; its retry is a request
// of its own), none of the bridge's own ids reaches the client, and once
// the bridge gives up no request is still owed; the host is not asked
// without bound.
Violation checkOlder(std::string_view in) {
  using namespace mcpcmd::rig;
  struct Rig {
    std::FILE* outFile = tempFile();
    std::FILE* logFile = tempFile();
    mcpcmd::Output out{fileno(outFile)};
    mcpcmd::Log log{fileno(logFile)};
    OlderHost ex;
    mcpcmd::Bridge b{out, log, ex};
    ~Rig() {
      std::fclose(outFile);
      std::fclose(logFile);
    }
    void turns() {
      for (int i = 0; i < 20; ++i) {
        b.Pump();
        std::vector<mcpcmd::Call*> calls;
        b.Waits(calls);
        for (mcpcmd::Call* c : calls) b.Service(*c, c->link.get(), true);
      }
    }
  } r;
  r.ex.now = &r.b.now;
  r.b.Translate(true);
  std::map<std::string, int> allowed;  // replies each id may get
  std::vector<json::Member> scratch;
  size_t inputs = 0;
  for (size_t at = 0; at <= in.size();) {
    size_t nl = in.find('\n', at);
    std::string_view line = in.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? in.size() + 1 : nl + 1;
    ++inputs;
    char what = line.empty() ? 0 : line[0];
    char n = line.size() >= 2 ? line[1] : '0';
    if (what == 'H' && line.size() >= 2) {
      r.ex.answers.emplace_back(n, std::string(line.substr(2)));
      continue;
    }
    if (what == 'E' || what == 'X' || what == 'B') {
      if (auto s = r.ex.stream(n)) {
        if (what == 'E') {
          std::string text(line.substr(std::min<size_t>(2, line.size())));
          substitute(text, "{{id}}", s->id);
          s->pending += "data: " + objectOr(std::move(text)) + "\n\n";
        } else {
          s->open = false;
          s->broken = what == 'B';
        }
      }
      r.turns();
      continue;
    }
    if (what == 'T') {
      r.b.now += std::chrono::seconds(40) * (n >= '0' && n <= '9' ? n - '0' : 1);
      r.turns();
      continue;
    }
    std::string l(line);
    if (l.find("{{") != std::string::npos) {
      std::string out = readAll(fileno(r.outFile));
      substitute(l, "{{state}}", lastString(out, "\"requestState\":\""));
      substitute(l, "{{key}}", lastString(out, "\"inputRequests\":{\""));
    }
    // Read as the bridge reads it: what it takes for a request may get a
    // reply. Only a string or a number is an id a client may use.
    if (auto m = mcpcmd::Classify(l, scratch); m.hasId && m.kind != mcpcmd::Message::Kind::Response) {
      auto kind = json::KindOf(m.id);
      if (kind == json::Kind::String || kind == json::Kind::Number) ++allowed[idKey(m.id)];
    }
    r.b.Handle(l);
    r.turns();
  }
  r.b.now += std::chrono::seconds(3);
  r.turns();
  r.b.GiveUp("the end");
  r.turns();
  if (r.b.Owing()) return "a request is still owed a reply after giving up";
  r.b.Close();
  std::map<std::string, int> replies;
  const auto lines = linesOf(readAll(fileno(r.outFile)));
  for (const auto& l : lines) {
    auto kind = json::ReadTop(l, scratch);
    if (!kind || *kind != json::Kind::Object) return "a line written is no JSON object: " + l;
    auto j = nlohmann::json::parse(l, nullptr, false);
    if (j.is_discarded() || !j.is_object() || j.contains("method") || !j.contains("id")) continue;
    if (!j["id"].is_string() && !j["id"].is_number()) continue;
    if (!j.contains("result") && !j.contains("error")) continue;
    std::string id = j["id"].dump();
    if (r.ex.bodies.count(l)) continue;
    if (!allowed.count(id)) {
      // One the bridge sent itself: a host's echo of an id it never saw is the host's.
      if (j["id"].is_string() && j["id"].get<std::string>().starts_with("kalvorn-") && r.ex.sentIDs.count(id))
        return "the reply to the bridge's own request reached the client: " + l;
      continue;
    }
    if (++replies[id] > allowed[id]) return "more replies with id " + id + " than requests: " + l;
  }
  if (lines.size() > 70 * (inputs + 1)) return "lines without bound: " + std::to_string(lines.size());
  if (r.ex.attempts > 8 * (inputs + 1)) return "the host asked without bound: " + std::to_string(r.ex.attempts);
  return std::nullopt;
}

constexpr std::array<Target, 13> kTargets = {{
    {"json", checkJson},
    {"runtime_file", checkRuntimeFile},
    {"sse", checkSSE},
    {"frame", checkFrame},
    {"envelope", checkEnvelope},
    {"request_id", checkErrorReply},
    {"args_matchers", checkArgsMatchers},
    {"quote", checkQuote},
    {"http_response", checkHttpResponse},
    {"dropped_response", checkDroppedResponse},
    {"tool_list", checkToolList},
    {"translation", checkTranslation},
    {"older", checkOlder},
}};

}  // namespace

Violation CheckJson(std::string_view in) { return checkJson(in); }
Violation CheckRuntimeFile(std::string_view in) { return checkRuntimeFile(in); }
Violation CheckSSE(std::string_view in) { return checkSSE(in); }
Violation CheckFrame(std::string_view in) { return checkFrame(in); }
Violation CheckEnvelope(std::string_view in) { return checkEnvelope(in); }
Violation CheckErrorReply(std::string_view in) { return checkErrorReply(in); }
Violation CheckArgsMatchers(std::string_view in) { return checkArgsMatchers(in); }
Violation CheckQuote(std::string_view in) { return checkQuote(in); }
Violation CheckHttpResponse(std::string_view in) { return checkHttpResponse(in); }
Violation CheckDroppedResponse(std::string_view in) { return checkDroppedResponse(in); }
Violation CheckToolList(std::string_view in) { return checkToolList(in); }
Violation CheckTranslation(std::string_view in) { return checkTranslation(in); }
Violation CheckOlder(std::string_view in) { return checkOlder(in); }

// The span points at a constant with static storage, so it stays valid for as long as the program
// runs.
std::span<const Target> Targets() { return kTargets; }

// The target name is printed with an explicit length because a string_view need not end in a NUL.
// The input is shown up to 4096 bytes, far more than in the other messages, so that a case can
// usually be rebuilt from the log. Under a fuzzer the abort counts as a crash, and the input is
// saved.
void Enforce(std::string_view target, std::string_view in, const Violation& v) {
  if (!v) return;
  std::fprintf(stderr, "\n[%.*s] property violated: %s\ninput (%zu bytes, hex): %s\n", static_cast<int>(target.size()),
               target.data(), v->c_str(), in.size(), hexOf(in, 4096).c_str());
  std::abort();
}

}  // namespace kalvorn::fuzz
