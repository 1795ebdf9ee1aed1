#include "mcpcmd/session.h"

#include <optional>

namespace kalvorn::mcpcmd {

void Session::Remember(const Message& m) {
  if (m.kind == Message::Kind::Request && m.method == "initialize") initLine_ = m.line;
  if (m.kind == Message::Kind::Notification && m.method == "notifications/initialized") initializedLine_ = m.line;
}

void Session::Adopt(std::string_view id) {
  id_ = std::string(id);
  if (state_ == State::None) state_ = State::Active;
}

Message Session::BeginSetUp(std::vector<json::Member>& scratch) {
  state_ = State::SettingUp;
  id_.clear();
  return Classify(initLine_, scratch);
}

std::optional<Message> Session::NextStep(std::vector<json::Member>& scratch) const {
  if (initializedLine_.empty()) return std::nullopt;
  return Classify(initializedLine_, scratch);
}

std::vector<std::shared_ptr<Call>> Session::EndSetUp() {
  state_ = id_.empty() ? State::None : State::Active;
  std::vector<std::shared_ptr<Call>> calls;
  for (auto& w : waiting_)
    if (auto c = w.lock()) calls.push_back(std::move(c));
  waiting_.clear();
  return calls;
}

}  // namespace kalvorn::mcpcmd
