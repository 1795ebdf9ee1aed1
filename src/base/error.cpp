#include "base/error.h"

#include <cstring>

namespace kalvorn {

Error Error::Wrap(std::string_view prefix, Error inner) {
  Error e;
  e.message_.reserve(prefix.size() + inner.message_.size());
  e.message_.append(prefix).append(inner.message_);
  e.cause_ = std::make_shared<const Error>(std::move(inner));
  return e;
}

Error Error::Sys(std::string_view op, std::string_view subject, int sysErrno) {
  std::string m;
  m.append(op).append(" ").append(subject).append(": ").append(SysReason(sysErrno));
  return Error(std::move(m), sysErrno);
}

bool Error::HasErrno(int e) const {
  for (const Error* p = this; p != nullptr; p = p->cause_.get())
    if (p->errno_ == e) return true;
  return false;
}

int Error::FirstErrno() const {
  for (const Error* p = this; p != nullptr; p = p->cause_.get())
    if (p->errno_ != 0) return p->errno_;
  return 0;
}

std::string LowerFirst(std::string m) {
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z'))
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  return m;
}

std::string SysReason(int sysErrno) { return LowerFirst(std::strerror(sysErrno)); }

}  // namespace kalvorn
