#include "transport/framing.h"

#include <algorithm>

#include "transport/transport.h"

namespace kalvorn::transport {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isCtl(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7f;
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
int hexDigit(char c) {
  if (isDigit(c)) return c - '0';
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
  return -1;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A value as the parser hands it on: each folded line trimmed, the ones
// left joined by a space.
std::string joinFolded(std::string_view raw) {
  std::string out;
  for (;;) {
    size_t cr = raw.find("\r\n");
    std::string_view piece = trim(raw.substr(0, cr));
    if (!piece.empty()) {
      if (!out.empty()) out += ' ';
      out.append(piece);
    }
    if (cr == std::string_view::npos) return out;
    raw.remove_prefix(cr + 2);
  }
}

// A list of tokens between commas, blanks around them and empty elements
// allowed; false when anything else is in it.
template <class F>
bool eachToken(std::string_view v, F&& f) {
  size_t i = 0;
  bool needComma = false;
  for (;;) {
    while (i < v.size() && isBlank(v[i])) ++i;
    if (i == v.size()) return true;
    if (IsTokenChar(static_cast<unsigned char>(v[i]))) {
      if (needComma) return false;
      size_t b = i;
      while (i < v.size() && IsTokenChar(static_cast<unsigned char>(v[i]))) ++i;
      f(v.substr(b, i - b));
      needComma = true;
      continue;
    }
    if (v[i] != ',') return false;
    needComma = false;
    ++i;
  }
}

bool parseDecimal(std::string_view s, uint64_t& v) {
  if (s.empty()) return false;
  uint64_t n = 0;
  for (char c : s) {
    if (!isDigit(c) || n > UINT64_MAX / 10) return false;
    n *= 10;
    auto d = static_cast<uint64_t>(c - '0');
    if (UINT64_MAX - n < d) return false;
    n += d;
  }
  v = n;
  return true;
}

// *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] ), to the
// end of the line.
bool validExtensions(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  auto blank = [&] { return i < n && isBlank(s[i]); };
  auto token = [&] { return i < n && IsTokenChar(static_cast<unsigned char>(s[i])); };
  for (;;) {
    if (i == n) return true;
    while (blank()) ++i;
    if (i == n || s[i] != ';') return false;
    for (;;) {  // at a ';'
      ++i;
      while (blank()) ++i;
      if (!token()) return false;
      while (token()) ++i;
      bool bws = blank();
      while (blank()) ++i;
      if (i < n && s[i] == ';') continue;
      if (i == n || s[i] != '=') return !bws && i == n;
      break;
    }
    ++i;
    while (blank()) ++i;
    if (i < n && s[i] == '"') {
      for (++i;; ++i) {
        if (i >= n) return false;
        if (s[i] == '"') break;
        if (s[i] == '\\') ++i;
      }
      ++i;
    } else {
      if (!token()) return false;
      while (token()) ++i;
    }
  }
}

std::string exceeds(const char* what, size_t limit) {
  return std::string(what) + " exceeds " + std::to_string(limit) + " byte limit";
}

}  // namespace

FramingReader::FramingReader(uint64_t maxBody, size_t frameLimit)
    : maxBody_(maxBody), bodyLeft_(maxBody), frameLimit_(frameLimit) {}

Error FramingReader::limit() {
  overLimit_ = true;
  return Error("response body exceeds " + std::to_string(maxBody_) + " byte limit");
}

void FramingReader::newAnswer() {
  state_ = State::Head;
  line_ = Line::Status;
  scan_ = 0;
  pending_ = false;
  gotSome_ = false;
  status_ = 0;
  http11_ = connectionSeen_ = close_ = keepAliveToken_ = toEof_ = false;
  hasLength_ = chunked_ = hasTE_ = false;
  length_ = 0;
  te_.clear();
  bodyLeft_ = maxBody_;
}

Result<size_t> FramingReader::put(std::string_view in) {
  overLimit_ = false;
  size_t used = 0;
  while (state_ != State::Done && used < in.size()) {
    std::string_view rest = in.substr(used);
    switch (state_) {
      case State::Head:
      case State::Trailer: {
        bool head = state_ == State::Head;
        if (head) gotSome_ = true;
        auto n = fields(rest);
        if (!n) return Fail(std::move(n.error()));
        if (*n == 0) return used;  // the rest waits for the end of the head
        used += *n;
        if (!head) {
          state_ = State::Done;
        } else if (auto r = headEnd(); !r) {
          return Fail(std::move(r.error()));
        }
        break;
      }
      case State::Body:
      case State::ChunkData: {
        size_t take = static_cast<size_t>(std::min<uint64_t>(length_, rest.size()));
        used += take;
        length_ -= take;
        if (length_ == 0) {
          expectCRLF_ = state_ == State::ChunkData;
          state_ = expectCRLF_ ? State::ChunkLine : State::Done;
        }
        break;
      }
      case State::ToEof:
        if (rest.size() > bodyLeft_) return Fail(limit());
        bodyLeft_ -= rest.size();
        used = in.size();
        break;
      case State::ChunkLine: {
        auto n = chunkLine(rest);
        if (!n) return Fail(std::move(n.error()));
        if (*n == 0) return used;
        used += *n;
        break;
      }
      case State::Done:
        break;
    }
  }
  return used;
}

Result<void> FramingReader::putEof() {
  if (state_ == State::Done) return {};
  if (!gotSome_) return Fail("connection closed before any answer");
  if (state_ != State::ToEof) return Fail("connection closed before the answer was complete");
  state_ = State::Done;
  return {};
}

// The held head (from its status line) or trailer, looked at from where the
// last call stopped: its size once it is whole, else 0.
Result<size_t> FramingReader::fields(std::string_view in) {
  for (; scan_ < in.size(); ++scan_) {
    const char c = in[scan_];
    switch (line_) {
      case Line::Status:
      case Line::Reason:
      case Line::StatusCR:
        if (auto r = statusByte(c); !r) return Fail(std::move(r.error()));
        break;
      case Line::Start:
        if (isBlank(c)) {
          if (!pending_) return Fail("bad header line");
          line_ = Line::Value;  // a folded line: the value goes on
          break;
        }
        if (pending_) {
          pending_ = false;
          if (auto r = field(in); !r) return Fail(std::move(r.error()));
        }
        if (c == '\r') {
          line_ = Line::EndCR;
          break;
        }
        if (c == ':' || !IsTokenChar(static_cast<unsigned char>(c))) return Fail("bad header line");
        nameBegin_ = scan_;
        line_ = Line::Name;
        break;
      case Line::Name:
        if (c == ':') {
          nameEnd_ = scan_;
          line_ = Line::Value;
        } else if (!IsTokenChar(static_cast<unsigned char>(c))) {
          return Fail("bad header line");
        } else {
          while (scan_ + 1 < in.size() && IsTokenChar(static_cast<unsigned char>(in[scan_ + 1]))) ++scan_;
        }
        break;
      case Line::Value:
        if (c == '\r') {
          valueEnd_ = scan_;
          line_ = Line::ValueCR;
        } else if (isCtl(c)) {
          return Fail("bad header value");
        } else {
          // The bulk of a head: past the rest of the value at once.
          while (scan_ + 1 < in.size() && !isCtl(in[scan_ + 1])) ++scan_;
        }
        break;
      case Line::ValueCR:
      case Line::EndCR:
        if (c != '\n') return Fail("bad line ending");
        if (line_ == Line::ValueCR) {
          pending_ = true;
          line_ = Line::Start;
          break;
        }
        size_t whole = scan_ + 1;
        scan_ = 0;
        return whole;
    }
  }
  if (state_ == State::Head && in.size() > frameLimit_) return Fail(exceeds("response head", frameLimit_));
  if (state_ == State::Trailer && in.size() > frameLimit_ - std::min(unitUsed_, frameLimit_))
    return Fail(exceeds("chunk trailer", frameLimit_));
  return size_t{0};
}

// "HTTP/1.x NNN", then the reason phrase after a blank, or none at all, as
// widely used clients allow.
Result<void> FramingReader::statusByte(char c) {
  const size_t i = scan_;
  auto bad = [] { return Fail("bad status line"); };
  switch (line_) {
    case Line::Status:
      if (i < 5) {
        if (c != "HTTP/"[i]) return bad();
      } else if (i == 5) {
        if (c != '1') return bad();
      } else if (i == 6) {
        if (c != '.') return bad();
      } else if (i == 7) {
        if (c != '0' && c != '1') return bad();
        http11_ = c == '1';
      } else if (i == 8) {
        if (c != ' ') return bad();
      } else if (i < 12) {
        if (!isDigit(c)) return bad();
        status_ = status_ * 10 + (c - '0');
      } else if (c == '\r') {
        line_ = Line::StatusCR;
      } else if (c == ' ') {
        line_ = Line::Reason;
      } else {
        return bad();
      }
      return {};
    case Line::Reason:
      if (c == '\r') line_ = Line::StatusCR;
      else if (isCtl(c)) return bad();
      return {};
    default:
      if (c != '\n') return Fail("bad line ending");
      line_ = Line::Start;
      return {};
  }
}

// The field whose line just ended, when it is one that frames the answer.
Result<void> FramingReader::field(std::string_view unit) {
  std::string_view name = unit.substr(nameBegin_, nameEnd_ - nameBegin_);
  bool connection = EqualFold(name, "Connection") || EqualFold(name, "Proxy-Connection");
  bool length = EqualFold(name, "Content-Length");
  bool coding = EqualFold(name, "Transfer-Encoding");
  if (!connection && !length && !coding) return {};
  std::string value = joinFolded(unit.substr(nameEnd_ + 1, valueEnd_ - nameEnd_ - 1));
  if (connection) {
    bool close = false, keepAlive = false;
    bool ok = eachToken(value, [&](std::string_view t) {
      close |= EqualFold(t, "close");
      keepAlive |= EqualFold(t, "keep-alive");
    });
    if (!ok) return Fail("bad Connection header");
    // The first Connection field decides whether the connection is kept,
    // as it does for an answer held whole.
    if (!connectionSeen_ && name.size() == 10) {
      connectionSeen_ = true;
      close_ = close;
      keepAliveToken_ = keepAlive;
    }
    return {};
  }
  if (length) {
    if (chunked_) return Fail("bad Content-Length");
    size_t elements = 1 + static_cast<size_t>(std::count(value.begin(), value.end(), ','));
    size_t tokens = 0;
    bool numbers = true, differ = false;
    bool list = eachToken(value, [&](std::string_view t) {
      uint64_t v = 0;
      ++tokens;
      if (!parseDecimal(t, v)) {
        numbers = false;
      } else if (hasLength_ && v != length_) {
        differ = true;
      } else {
        hasLength_ = true;
        length_ = v;
      }
    });
    // "5, 5" is one length; an empty element is not.
    if (!list || !numbers || tokens == 0 || tokens != elements) return Fail("bad Content-Length");
    if (differ) return Fail("multiple Content-Length");
    return {};
  }
  // Only a lone "chunked" is decoded; any other coding fails at the end of
  // the head, as a second one or one beside a length fails here.
  if (hasTE_ || hasLength_) return Fail("bad Transfer-Encoding");
  hasTE_ = true;
  te_ = value;
  chunked_ = EqualFold(trim(value), "chunked");
  return {};
}

Result<void> FramingReader::headEnd() {
  if (status_ == 101) return Fail("unexpected 101 switching protocols answer");
  if (hasTE_ && !chunked_) return Fail("unsupported transfer coding \"" + te_ + "\"");
  if (status_ >= 100 && status_ <= 199) {  // interim: the real answer follows
    newAnswer();
    return {};
  }
  headDone_ = true;
  if (status_ == 204 || status_ == 304) {
    state_ = State::Done;
  } else if (hasLength_) {
    if (length_ > bodyLeft_) return Fail(limit());
    state_ = length_ > 0 ? State::Body : State::Done;
  } else if (chunked_) {
    state_ = State::ChunkLine;
  } else {
    toEof_ = true;
    state_ = State::ToEof;
  }
  return {};
}

// A chunk's size line (after the line end of the chunk before), once it is
// whole: its size with that line end, else 0.
Result<size_t> FramingReader::chunkLine(std::string_view in) {
  size_t start = 0;
  if (expectCRLF_) {
    if (in[0] != '\r' || (in.size() > 1 && in[1] != '\n')) return Fail("bad chunk");
    if (in.size() < 2) return size_t{0};
    start = 2;
  }
  size_t cr = in.find('\r', std::max(start, scan_));
  size_t lineLen = (cr == std::string_view::npos ? in.size() : cr) - start;
  if (lineLen > frameLimit_) return Fail(exceeds("chunk size line", frameLimit_));
  if (cr == std::string_view::npos || cr + 1 == in.size()) {
    scan_ = cr == std::string_view::npos ? in.size() : cr;
    return size_t{0};
  }
  scan_ = 0;
  if (in[cr + 1] != '\n') return Fail("bad line ending");
  std::string_view line = in.substr(start, lineLen);
  size_t i = 0;
  uint64_t size = 0;
  for (int d; i < line.size() && (d = hexDigit(line[i])) >= 0; ++i) {
    if (size > UINT64_MAX / 16) return Fail("bad chunk size");
    size = size * 16 + static_cast<uint64_t>(d);
  }
  if (i == 0) return Fail("bad chunk size");
  if (!validExtensions(line.substr(i))) return Fail("bad chunk extension");
  expectCRLF_ = false;
  if (size == 0) {
    unitUsed_ = lineLen;
    state_ = State::Trailer;
    line_ = Line::Start;
    pending_ = false;
  } else {
    if (size > bodyLeft_) return Fail(limit());
    bodyLeft_ -= size;
    length_ = size;
    state_ = State::ChunkData;
  }
  return cr + 2;
}

}  // namespace kalvorn::transport
