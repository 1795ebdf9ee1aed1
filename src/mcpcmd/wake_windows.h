// Windows only: a way to wake the loop from another thread, which a socket
// the loop waits on gives, since pipes and events cannot sit in select().
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

namespace kalvorn::mcpcmd {

// A connected pair of loopback sockets: the reader thread writes a byte to
// one to wake the loop waiting on the other.
inline int socketPair(SOCKET out[2]) {
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) return WSAGetLastError();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  SOCKET c = INVALID_SOCKET, s = INVALID_SOCKET;
  int err = 0;
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      (c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) == INVALID_SOCKET ||
      connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (s = accept(listener, nullptr, nullptr)) == INVALID_SOCKET)
    err = WSAGetLastError();
  closesocket(listener);
  if (err != 0) {
    if (c != INVALID_SOCKET) closesocket(c);
    return err;
  }
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
  out[0] = s;  // the loop waits on and drains this end
  out[1] = c;
  return 0;
}

}  // namespace kalvorn::mcpcmd
