#define FD_SETSIZE 1024  // before winsock2.h: the bridge may wait on many sockets at once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <string>

#include "base/env.h"
#include "transport/net.h"

namespace kalvorn::transport::net {

namespace {

// Winsock wants starting once per process; a static does it on first use.
bool started() {
  static const bool ok = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  return ok;
}

}  // namespace

int startup() { return started() ? 0 : WSANOTINITIALISED; }

int startConnect(const void* addr, int len, Socket* out) {
  if (!started()) return WSANOTINITIALISED;
  const auto* sa = static_cast<const sockaddr*>(addr);
  // Not inheritable: a child process must not hold the host connection.
  SOCKET s = WSASocketW(sa->sa_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return WSAGetLastError();
  u_long nonBlocking = 1;
  BOOL one = TRUE;
  (void)ioctlsocket(s, FIONBIO, &nonBlocking);
  (void)setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  if (::connect(s, sa, len) != 0) {
    int e = WSAGetLastError();
    if (e != WSAEWOULDBLOCK) {
      closesocket(s);
      return e;
    }
  }
  *out = static_cast<Socket>(s);
  return 0;
}

int waitFor(Socket s, Wait w, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return kTimedOut;
    left = std::min<long long>(left, 1 << 30);
    // select, not WSAPoll: older WSAPoll never reports a refused connect.
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(static_cast<SOCKET>(s), &ready);
    FD_SET(static_cast<SOCKET>(s), &failed);
    timeval tv{static_cast<long>(left / 1000), static_cast<long>(left % 1000) * 1000};
    int rc = w == Wait::Read ? select(0, &ready, nullptr, &failed, &tv) : select(0, nullptr, &ready, &failed, &tv);
    if (rc > 0) return 0;  // an error shows in the call that follows
    if (rc == SOCKET_ERROR) return WSAGetLastError();
  }
}

int connectError(Socket s) {
  int e = 0;
  int len = sizeof e;
  if (getsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&e), &len) != 0)
    e = WSAGetLastError();
  return e;
}

int pollMany(PollItem* items, size_t n, Clock::time_point deadline) {
  // select, as in waitFor; the sets hold FD_SETSIZE sockets, far more than
  // the bridge ever has open.
  if (n > FD_SETSIZE) return WSAEINVAL;
  for (;;) {
    long long left = 1 << 30;
    if (deadline != Clock::time_point::max()) {
      left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return kTimedOut;
    }
    left = std::min<long long>(left, 1 << 30);
    if (n == 0) {
      // select refuses empty sets: a wait for the time alone is a sleep.
      Sleep(static_cast<DWORD>(left));
      continue;
    }
    fd_set rd, wr, failed;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    FD_ZERO(&failed);
    for (size_t i = 0; i < n; ++i) {
      SOCKET s = static_cast<SOCKET>(items[i].s);
      if (items[i].w != Wait::Gone) FD_SET(s, items[i].w == Wait::Read ? &rd : &wr);
      FD_SET(s, &failed);
      items[i].ready = false;
    }
    timeval tv{static_cast<long>(left / 1000), static_cast<long>(left % 1000) * 1000};
    int rc = select(0, &rd, &wr, &failed, &tv);
    if (rc > 0) {
      for (size_t i = 0; i < n; ++i) {
        SOCKET s = static_cast<SOCKET>(items[i].s);
        items[i].ready = FD_ISSET(s, &rd) || FD_ISSET(s, &wr) || FD_ISSET(s, &failed);
      }
      return 0;
    }
    if (rc == SOCKET_ERROR) return WSAGetLastError();
  }
}

std::ptrdiff_t send2(Socket s, std::string_view a, std::string_view b, int* err) {
  WSABUF bufs[2] = {{static_cast<ULONG>(a.size()), const_cast<char*>(a.data())},
                    {static_cast<ULONG>(b.size()), const_cast<char*>(b.data())}};
  DWORD sent = 0;
  WSABUF* first = a.empty() ? bufs + 1 : bufs;
  DWORD count = a.empty() ? 1 : 2;
  if (WSASend(static_cast<SOCKET>(s), first, count, &sent, 0, nullptr, nullptr) == 0) return sent;
  int e = WSAGetLastError();
  if (e == WSAEWOULDBLOCK) return 0;
  *err = e;
  return -1;
}

std::ptrdiff_t recvSome(Socket s, char* buf, size_t n, int* err) {
  int got = ::recv(static_cast<SOCKET>(s), buf, static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
  if (got >= 0) return got;
  int e = WSAGetLastError();
  *err = e == WSAEWOULDBLOCK ? kWouldBlock : e;
  return -1;
}

bool idleUsable(Socket s) {
  char b;
  // The socket is non-blocking already.
  int n = ::recv(static_cast<SOCKET>(s), &b, 1, MSG_PEEK);
  return n < 0 && WSAGetLastError() == WSAEWOULDBLOCK;
}

void close(Socket s) { closesocket(static_cast<SOCKET>(s)); }

Error sysError(int err) {
  // The system's own words, unchanged: callers match some of them by case.
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(err), MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT),
                           reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (n == 0)
    n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(err), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string msg = n > 0 && text != nullptr ? Narrow(std::wstring_view(text, n)) : std::string();
  if (text != nullptr) LocalFree(text);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' ' || msg.back() == '.'))
    msg.pop_back();
  if (msg.empty()) msg = "winsock error " + std::to_string(err);
  return Error(std::move(msg), err);
}

}  // namespace kalvorn::transport::net
