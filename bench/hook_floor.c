/* The floor for `kalvorn hook`: what any program that relays a hook event has
 * to do and nothing more. It reads the payload on stdin, wraps it in the
 * envelope the hook sends (same headers, same body size), connects to
 * 127.0.0.1:$KALVORN_API_PORT, posts, and reads the answer until the host
 * ends it or its body is complete (Content-Length or chunked).
 *   hook_floor AGENT EVENT < payload
 * Built static with cc -O2 -static; no stdio, no allocation. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static char payload[1 << 20];
static char req[(1 << 20) + 4096];
static char ans[64 * 1024];

static char *put(char *p, const char *s) {
  size_t n = strlen(s);
  memcpy(p, s, n);
  return p + n;
}

static char *putNum(char *p, unsigned long long v) {
  char d[24];
  int n = 0;
  do d[n++] = (char)('0' + v % 10); while (v /= 10);
  while (n) *p++ = d[--n];
  return p;
}

/* True once the buffered answer is complete: a head, then Content-Length
 * bytes, or chunks up to the last one. Without either, the host's close. */
static int complete(const char *a, size_t n) {
  const char *end = memmem(a, n, "\r\n\r\n", 4);
  if (!end) return 0;
  size_t head = (size_t)(end - a) + 4;
  const char *cl = memmem(a, head, "\r\nContent-Length:", 17);
  if (cl) return n - head >= strtoull(cl + 17, NULL, 10);
  if (memmem(a, head, "\r\nTransfer-Encoding: chunked", 28))
    return n - head >= 5 && memcmp(a + n - 5, "0\r\n\r\n", 5) == 0;
  return 0;
}

int main(int argc, char **argv) {
  const char *port = getenv("KALVORN_API_PORT"), *token = getenv("KALVORN_API_TOKEN");
  if (argc < 3 || !port || !token) return 0;
  size_t have = 0;
  for (ssize_t n; have < sizeof payload && (n = read(0, payload + have, sizeof payload - have)) > 0;)
    have += (size_t)n;

  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  char body[4096], *b = body;
  b = put(b, "{\"agent\":\"");
  b = put(b, argv[1]);
  b = put(b, "\",\"receivedAt\":");
  b = putNum(b, (unsigned long long)now.tv_sec * 1000 + (unsigned long long)now.tv_nsec / 1000000);
  b = put(b, ",\"cliVersion\":\"0.2.0\",\"routing\":{\"terminalId\":null,\"worktreeId\":null,\"projectId\":null},"
             "\"event\":");
  size_t prefix = (size_t)(b - body);
  char tail[256], *t = tail;
  t = put(t, ",\"eventName\":\"");
  t = put(t, argv[2]);
  t = put(t, "\"}");
  size_t bodyLen = prefix + have + (size_t)(t - tail);

  char *r = req;
  r = put(r, "POST /agent/event HTTP/1.1\r\nHost: 127.0.0.1:");
  r = put(r, port);
  r = put(r, "\r\nUser-Agent: kalvorn\r\nContent-Type: application/json\r\nAuthorization: Bearer ");
  r = put(r, token);
  r = put(r, "\r\nContent-Length: ");
  r = putNum(r, bodyLen);
  r = put(r, "\r\n\r\n");
  memcpy(r, body, prefix);
  r += prefix;
  memcpy(r, payload, have);
  r += have;
  memcpy(r, tail, (size_t)(t - tail));
  r += t - tail;

  struct sockaddr_in sa = {0};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((unsigned short)atoi(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0) return 0;
  for (const char *p = req; p < r;) {
    ssize_t n = send(fd, p, (size_t)(r - p), MSG_NOSIGNAL);
    if (n <= 0) return 0;
    p += n;
  }
  size_t got = 0;
  for (ssize_t n; got < sizeof ans && (n = read(fd, ans + got, sizeof ans - got)) > 0;) {
    got += (size_t)n;
    if (complete(ans, got)) break;
  }
  close(fd);
  return 0;
}
