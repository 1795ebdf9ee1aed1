// Properties the fuzz targets enforce, shared with the unit test that replays
// the committed corpora, so a finding and its regression test are checked by
// the same code. Each check takes one raw input and returns what went wrong,
// or nothing when every property held.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kalvorn::fuzz {

using Violation = std::optional<std::string>;

// Valid and Compact (both escape modes) against a white-space stripper and,
// where both must agree, nlohmann::json.
Violation CheckJson(std::string_view in);
// decodeFile against the last case-insensitive "port"/"token" member.
Violation CheckRuntimeFile(std::string_view in);
// extractSSEData against a plain line splitter; the first byte picks the
// content type, the rest is the body.
Violation CheckSSE(std::string_view in);
// frameLine gives one line: compact JSON, or the text with CR/LF blanked.
Violation CheckFrame(std::string_view in);
// The hook envelope around the input as payload is one valid JSON object.
Violation CheckEnvelope(std::string_view in);
// extractRequestID then writeError: one line of valid JSON with that id.
Violation CheckErrorReply(std::string_view in);
// The five matchers against std::regex, and parseArgs on the input split at
// NUL bytes against a direct reading of the option rules.
Violation CheckArgsMatchers(std::string_view in);
// Quote: quoted, no raw control bytes, valid UTF-8, unquotes to the input.
Violation CheckQuote(std::string_view in);
// Client::Post against a loopback server that answers with the input bytes:
// a Response within the body limit, or an error.
Violation CheckHttpResponse(std::string_view in);
Violation CheckDroppedResponse(std::string_view in);
// ToolHeaders::Learn's rewritten reply against the input, both read by
// nlohmann::json: only the rejected tools left out.
Violation CheckToolList(std::string_view in);
// The bridge serving a 2025 client in front of a host of 2026-07-28 whose
// answers are arbitrary.
Violation CheckTranslation(std::string_view in);
// The bridge serving a 2026-07-28 client in front of a host of the 2025
// revisions whose answers, and the client's lines, are arbitrary.
Violation CheckOlder(std::string_view in);

struct Target {
  std::string_view name;  // directory under fuzz/corpus and fuzz/regressions
  Violation (*check)(std::string_view);
};

std::span<const Target> Targets();

// For the fuzz entry points: on a violation, prints it with the input in hex
// and aborts, so libFuzzer keeps the input as a crash artifact.
void Enforce(std::string_view target, std::string_view in, const Violation& v);

}  // namespace kalvorn::fuzz
