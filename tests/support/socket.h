// The few socket calls the loopback test servers need, over BSD sockets natively and
// Winsock on Windows. Every socket is non-blocking; callers wait with waitReadable /
// waitWritable in short steps so a stopping server is never stuck in a call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vintrel::test::net {

using Socket = std::intptr_t;
inline constexpr Socket kInvalid = -1;

// Results of recvSome / sendSome besides a byte count.
inline constexpr long kClosed = 0;       // recv only: the peer closed its side
inline constexpr long kFailed = -1;      // the connection is broken
inline constexpr long kWouldBlock = -2;  // nothing to do right now

// Starts the socket library once per process (Winsock); nothing natively.
void startup();

// A listening socket on 127.0.0.1:port, or on a port of the system's choice when `port`
// is 0 (it is then set), or kInvalid (also when the port is taken). `backlog` is handed
// to listen().
Socket listenLoopback(int backlog, int& port);
// The same on ::1, or kInvalid (also where the system has no IPv6 loopback).
Socket listenLoopback6(int backlog, int& port);
// A connection waiting on `listener`, or kInvalid when there is none right now.
Socket acceptOne(Socket listener);
// Starts a connection to 127.0.0.1:port without waiting for it, or kInvalid.
Socket connectStart(int port);

// Wait until the socket is readable (or writable), at most `ms` milliseconds: true
// when ready (or when it broke, which the next call then reports).
bool waitReadable(Socket s, int ms);
bool waitWritable(Socket s, int ms);

long recvSome(Socket s, char* buf, std::size_t n);
// A socket bound to 127.0.0.1 that does not listen, so connections to its port are
// refused; or kInvalid.
Socket bindLoopback(int& port);
long sendSome(Socket s, const char* buf, std::size_t n);
// Ends the sending direction (the peer reads end of data) and keeps reading open.
void shutdownSend(Socket s);
// Closes at once, with a reset instead of an orderly close when `reset` is set.
void closeSocket(Socket s, bool reset = false);

}  // namespace vintrel::test::net
