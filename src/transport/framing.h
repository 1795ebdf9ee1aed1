// Follows an HTTP/1.1 answer to its end for its status alone, its body
// dropped, by the rules the exchange applies with Beast's parser. For an
// answer nobody reads: Beast builds a table of header names the first time
// it meets a header, which costs a hook run more than its whole exchange.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kalvorn::transport {

class FramingReader {
 public:
  // frameLimit bounds what is held whole: the head, a chunk size line, the
  // last chunk with its trailer.
  FramingReader(uint64_t maxBody, size_t frameLimit);

  // Takes the answer's next bytes (those left over last time first): how
  // many it used. A part of the framing not yet whole is left for the next
  // call; so is anything after the end of the answer.
  Result<size_t> put(std::string_view in);
  // The peer ended the stream: an error unless that ends the answer.
  Result<void> putEof();

  bool gotSome() const { return gotSome_; }   // of the current answer (interim ones count apart)
  bool headDone() const { return headDone_; }  // of the final answer
  bool done() const { return state_ == State::Done; }
  int status() const { return status_; }
  // Once done: the connection can carry another request.
  bool keepAlive() const { return !toEof_ && (http11_ ? !close_ : keepAliveToken_); }
  // The last error was the body limit.
  bool overLimit() const { return overLimit_; }

 private:
  enum class State { Head, Body, ToEof, ChunkLine, ChunkData, Trailer, Done };
  // Where a line of the head or trailer is, byte by byte.
  enum class Line { Status, Reason, StatusCR, Start, Name, Value, ValueCR, EndCR };

  Result<size_t> fields(std::string_view in);
  Result<void> statusByte(char c);
  Result<void> field(std::string_view unit);
  Result<void> headEnd();
  Result<size_t> chunkLine(std::string_view in);
  Error limit();
  void newAnswer();

  uint64_t maxBody_, bodyLeft_;
  size_t frameLimit_;
  State state_ = State::Head;
  Line line_ = Line::Status;
  size_t scan_ = 0;  // bytes of the held unit already looked at
  // The field whose line ended last: [nameEnd_ and valueBegin_) around its
  // colon; its value runs to valueEnd_ through any folded lines.
  bool pending_ = false;
  size_t nameBegin_ = 0, nameEnd_ = 0, valueEnd_ = 0;
  size_t unitUsed_ = 0;  // of the frame limit, by the last chunk line before its trailer

  bool gotSome_ = false, headDone_ = false, overLimit_ = false;
  int status_ = 0;
  bool http11_ = false, connectionSeen_ = false, close_ = false, keepAliveToken_ = false, toEof_ = false;
  bool hasLength_ = false, chunked_ = false, expectCRLF_ = false;
  uint64_t length_ = 0;
  std::string te_;  // the Transfer-Encoding value, when there is one
  bool hasTE_ = false;
};

}  // namespace kalvorn::transport
