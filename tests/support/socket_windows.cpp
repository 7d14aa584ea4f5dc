/*
 * The same loopback socket calls over Winsock. The functions that create a socket run startup()
 * first, since Winsock refuses calls before it; the others work on a socket that already exists
 * and rely on that. Errors are read from WSAGetLastError rather than errno and folded into
 * kInvalid, kFailed or kWouldBlock.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "tests/support/socket.h"

namespace vintrel::test::net {
namespace {

void setNonBlocking(SOCKET s) {
  u_long on = 1;
  ::ioctlsocket(s, FIONBIO, &on);
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Only a timeout gives false. WSAPoll's error result is not 0 either, so it counts as ready and
// the next call on the socket reports the trouble.
bool waitFor(Socket s, short events, int ms) {
  WSAPOLLFD p{static_cast<SOCKET>(s), events, 0};
  return ::WSAPoll(&p, 1, ms) != 0;
}

// Undoes the cast made when a socket is handed out. INVALID_SOCKET has all bits set, which as a
// signed value is -1, the same as kInvalid.
SOCKET raw(Socket s) { return static_cast<SOCKET>(s); }

}  // namespace

void startup() {
  static std::once_flag once;
  // Threads that arrive during the first call wait until it has finished, so none goes on to use
  // Winsock too early.
  std::call_once(once, [] {
    WSADATA d;
    ::WSAStartup(MAKEWORD(2, 2), &d);
  });
}

Socket listenLoopback(int backlog, int& port) {
  startup();
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kInvalid;
  // Without this another program could bind the same port and take the connections.
  BOOL on = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in a = loopback(port);
  int len = sizeof a;
  // getsockname replaces the requested address with the bound one, so port 0 comes back as the
  // port the system chose.
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, backlog) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::closesocket(s);
    return kInvalid;
  }
  setNonBlocking(s);
  port = ntohs(a.sin_port);
  return static_cast<Socket>(s);
}

Socket listenLoopback6(int backlog, int& port) {
  startup();
  // Windows makes IPv6 sockets IPv6-only by default, so that option isn't set here.
  SOCKET s = ::socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kInvalid;
  // Keeps other programs from sharing the port, as for IPv4.
  BOOL on = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  // sin6_port stays 0, so the system chooses the port whatever the caller passed in.
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  int len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, backlog) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::closesocket(s);
    return kInvalid;
  }
  setNonBlocking(s);
  port = ntohs(a.sin6_port);
  return static_cast<Socket>(s);
}

// There is no listen call, which is why connections to the port are refused. The caller must keep
// the socket open to hold the port.
Socket bindLoopback(int& port) {
  startup();
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kInvalid;
  sockaddr_in a = loopback(0);
  int len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::closesocket(s);
    return kInvalid;
  }
  port = ntohs(a.sin_port);
  return static_cast<Socket>(s);
}

Socket acceptOne(Socket listener) {
  SOCKET s = ::accept(raw(listener), nullptr, nullptr);
  // Having no connection waiting ends up here as well, since the listener is non-blocking.
  if (s == INVALID_SOCKET) return kInvalid;
  setNonBlocking(s);
  // Sends small writes at once instead of gathering them, so trickled pieces keep their timing.
  BOOL on = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  return static_cast<Socket>(s);
}

Socket connectStart(int port) {
  startup();
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kInvalid;
  setNonBlocking(s);
  sockaddr_in a = loopback(port);
  // WSAEWOULDBLOCK is how Winsock says that a non-blocking connect is under way, so only other
  // errors give up the socket.
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 &&
      ::WSAGetLastError() != WSAEWOULDBLOCK) {
    ::closesocket(s);
    return kInvalid;
  }
  return static_cast<Socket>(s);
}

bool waitReadable(Socket s, int ms) { return waitFor(s, POLLRDNORM, ms); }
bool waitWritable(Socket s, int ms) { return waitFor(s, POLLWRNORM, ms); }

long recvSome(Socket s, char* buf, std::size_t n) {
  // Winsock takes the length as an int, so n must fit in one.
  int r = ::recv(raw(s), buf, static_cast<int>(n), 0);
  if (r >= 0) return r;
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : kFailed;
}

long sendSome(Socket s, const char* buf, std::size_t n) {
  // May take fewer than n bytes; the caller has to send the rest itself.
  int r = ::send(raw(s), buf, static_cast<int>(n), 0);
  if (r >= 0) return r;
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : kFailed;
}

void shutdownSend(Socket s) { ::shutdown(raw(s), SD_SEND); }

void closeSocket(Socket s, bool reset) {
  if (s == kInvalid) return;
  if (reset) {
    // On with zero seconds: closesocket then discards unsent data and resets the connection.
    linger l{1, 0};
    ::setsockopt(raw(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
  }
  ::closesocket(raw(s));
}

}  // namespace vintrel::test::net
