#include "debug_runtime.h"

#include "base/env.h"
#include "base/io.h"
#include "json/json.h"
#include "runtime/runtime.h"

namespace kalvorn {
namespace {

void writeSource(json::Writer& w, const Result<runtime::File>& r) {
  w.BeginObject();
  if (r) {
    w.Key("port");
    w.Int(r->Port);
    w.Key("token");
    w.String(maskToken(r->Token));
  } else {
    w.Key("error");
    w.String(r.error().Message());
  }
  w.EndObject();
}

}  // namespace

std::string maskToken(std::string_view token) {
  if (token.empty()) return "";
  if (token.size() <= 8) return "***";
  std::string m(token.substr(0, 4));
  m += "...";
  m.append(token.substr(token.size() - 4));
  return m;
}

std::string debugRuntimeDocument() {
  // Sources are consulted in this order; keys are written in byte order.
  std::string envPort = GetenvOrEmpty(runtime::kPortEnv);
  std::string envToken = maskToken(GetenvOrEmpty(runtime::kTokenEnv));
  std::string envTerminal = GetenvOrEmpty("KALVORN_TERMINAL_ID");
  std::string envProject = GetenvOrEmpty("KALVORN_PROJECT_ID");
  std::string envWorktree = GetenvOrEmpty("KALVORN_WORKTREE_ID");
  auto fromEnv = runtime::ReadFromEnv();
  auto fromFile = runtime::Read();
  auto selected = runtime::ReadEnvOrFile();

  std::string out;
  json::Writer w(out, 2);
  w.BeginObject();
  w.Key("cliVersion");
  w.String(kVersion);
  w.Key("envPort");
  w.String(envPort);
  w.Key("envProjectID");
  w.String(envProject);
  w.Key("envTerminalID");
  w.String(envTerminal);
  w.Key("envToken");
  w.String(envToken);
  w.Key("envWorktreeID");
  w.String(envWorktree);
  w.Key("fromEnv");
  if (!fromEnv) {
    writeSource(w, Fail(fromEnv.error()));
  } else if (!*fromEnv) {
    w.Null();
  } else {
    writeSource(w, **fromEnv);
  }
  w.Key("fromFile");
  writeSource(w, fromFile);
  w.Key("pid");
  w.Int(ProcessID());
  w.Key("selected");
  writeSource(w, selected);
  w.EndObject();
  return out;
}

int debugRuntime() {
  std::string doc = debugRuntimeDocument();
  doc += '\n';
  // A document that never reached stdout is a failure, not a success.
  return WriteAll(1, doc) ? 0 : 1;
}

}  // namespace kalvorn
