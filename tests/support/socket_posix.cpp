/*
 * The loopback socket calls over BSD sockets. Servers listen and then take connections with
 * acceptOne(), clients begin with connectStart(), and both wait with poll before they read or
 * write. System errors are folded into kInvalid, kFailed or kWouldBlock, and calls that a signal
 * interrupts are repeated, so callers don't look at errno.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/socket.h"

namespace vintrel::test::net {
namespace {

// Reads the present flags first so that setting O_NONBLOCK leaves the others alone.
void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Only a timeout gives false. A poll error counts as ready, so that the next call on the socket
// reports it. After a signal the wait starts over with the full time and may last longer than ms.
bool waitFor(Socket s, short events, int ms) {
  pollfd p{static_cast<int>(s), events, 0};
  int n;
  do {
    n = ::poll(&p, 1, ms);
  } while (n < 0 && errno == EINTR);
  return n != 0;
}

}  // namespace

void startup() {}

Socket listenLoopback(int backlog, int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kInvalid;
  // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  socklen_t len = sizeof a;
  // getsockname overwrites a with the bound address, which turns a requested port 0 into the real
  // one.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return kInvalid;
  }
  // Makes acceptOne() return at once when no connection is waiting.
  setNonBlocking(fd);
  port = ntohs(a.sin_port);
  return fd;
}

Socket listenLoopback6(int backlog, int& port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kInvalid;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  // sin6_port stays 0, so the system picks the port and the value passed in is not used.
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return kInvalid;
  }
  setNonBlocking(fd);
  port = ntohs(a.sin6_port);
  return fd;
}

// The port stays taken, and refuses connections, for as long as the caller keeps this descriptor
// open.
Socket bindLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kInvalid;
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return kInvalid;
  }
  port = ntohs(a.sin_port);
  return fd;
}

Socket acceptOne(Socket listener) {
  // On Linux an accepted socket does not inherit O_NONBLOCK, so it is asked for here.
  int fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return kInvalid;
  // Without this, small writes could be held back and merged, which would blur the pauses of a
  // trickled answer.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

Socket connectStart(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return kInvalid;
  sockaddr_in a = loopback(port);
  // EINPROGRESS is the normal result here: the connection is still being made when the socket is
  // returned.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return kInvalid;
  }
  return fd;
}

bool waitReadable(Socket s, int ms) { return waitFor(s, POLLIN, ms); }
bool waitWritable(Socket s, int ms) { return waitFor(s, POLLOUT, ms); }

long recvSome(Socket s, char* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::recv(static_cast<int>(s), buf, n, 0);
    // Zero bytes means the peer closed its side, and equals kClosed.
    if (r >= 0) return static_cast<long>(r);
    if (errno == EINTR) continue;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? kWouldBlock : kFailed;
  }
}

long sendSome(Socket s, const char* buf, std::size_t n) {
  for (;;) {
    // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE and end the test
    // program.
    ssize_t r = ::send(static_cast<int>(s), buf, n, MSG_NOSIGNAL);
    if (r >= 0) return static_cast<long>(r);
    if (errno == EINTR) continue;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? kWouldBlock : kFailed;
  }
}

void shutdownSend(Socket s) { ::shutdown(static_cast<int>(s), SHUT_WR); }

void closeSocket(Socket s, bool reset) {
  if (s == kInvalid) return;
  if (reset) {
    // Lingering for zero seconds makes close drop unsent data and send a reset.
    linger l{1, 0};
    ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(static_cast<int>(s));
}

}  // namespace vintrel::test::net
