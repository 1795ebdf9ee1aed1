// Stream sockets with waits bounded by a deadline: the one part of the client
// that differs between systems (POSIX sockets and poll, Winsock and WSAPoll).
// Error numbers are the system's own (errno, or a Winsock code such as 10061).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace kalvorn::transport::net {

#if defined(_WIN32)
using Socket = uintptr_t;
inline constexpr Socket kNoSocket = ~uintptr_t{0};
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;
#endif

using Clock = std::chrono::steady_clock;

// Our own code for a passed deadline, whatever the system.
inline constexpr int kTimedOut = -1;

// Gone: only for the descriptor's error or hang-up (POSIX), such as a pipe
// whose reader went away.
enum class Wait { Read, Write, Gone };

// Readies the system's sockets before a first socket call outside
// startConnect (Windows wants that once per process): 0 or the error.
int startup();

// A non-blocking, non-inheritable stream socket that never raises SIGPIPE,
// already connecting to addr (an IPv4 or IPv6 socket address of len bytes).
// Returns 0 and the socket, or the error; once the socket is ready for
// writing, connectError() tells how the connect ended.
int startConnect(const void* addr, int len, Socket* out);
// The outcome of a connect once the socket reported ready for writing.
int connectError(Socket s);
// 0 when the socket is ready, kTimedOut, or the error.
int waitFor(Socket s, Wait w, Clock::time_point deadline);
// Sends from a then b without blocking: the bytes taken (0 when the socket
// is full), or -1 with *err set.
std::ptrdiff_t send2(Socket s, std::string_view a, std::string_view b, int* err);
// Reads without blocking: the bytes read, 0 at the end of the stream, or -1
// with *err set (kWouldBlock when nothing is there yet).
inline constexpr int kWouldBlock = -2;
std::ptrdiff_t recvSome(Socket s, char* buf, size_t n, int* err);
// Waits until at least one item is ready (or failed) or the deadline has
// passed, setting `ready` on each: 0, kTimedOut, or the error.
struct PollItem {
  Socket s = kNoSocket;
  Wait w = Wait::Read;
  bool ready = false;
};
int pollMany(PollItem* items, size_t n, Clock::time_point deadline);
// True when the idle connection has neither data nor an end waiting: a
// keep-alive connection the host closed must not get our next request.
bool idleUsable(Socket s);
void close(Socket s);

// The error in the system's own words, its number kept for classification.
Error sysError(int err);

}  // namespace kalvorn::transport::net
