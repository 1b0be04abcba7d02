// One accepted connection, plain or TLS, as the HTTP library reads and
// writes it.
//
// It bounds what one client can cost: every wait for data lasts at most the
// socket's time-outs, the whole request must arrive before a deadline, and
// no more than a budget of bytes is read. Past the budget the stream reads
// as ended, so that an over-long request line still gets its 414 answer
// instead of growing the server's buffers.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "ServerHttp.h"

namespace telod {

class ConnectionStream : public httplib::Stream {
 public:
  using Clock = std::chrono::steady_clock;

  // ssl may be null (plain HTTP); neither fd nor ssl is owned. With ssl, fd
  // must be non-blocking: every wait is then bounded here.
  ConnectionStream(int fd, SSL* ssl, size_t readBudget, Clock::time_point deadline,
                   int waitMillis);

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  int socket() const override { return fd_; }

  // Sends what write() has gathered. The library writes an answer's header
  // and body separately; sending them as one segment spares the peer a
  // wake-up and keeps Nagle's algorithm from holding the body back.
  bool flush();

 private:
  ssize_t fill();
  bool wait(short events) const;
  // As wait, but never past deadline.
  bool waitBefore(short events, Clock::time_point deadline) const;
  ssize_t send(const char* ptr, size_t size);

  int fd_;
  SSL* ssl_;
  size_t budget_;
  Clock::time_point deadline_;
  int waitMillis_;
  char buffer_[4096];
  size_t begin_ = 0;
  size_t end_ = 0;
  std::string output_;
  bool failed_ = false;
};

}  // namespace telod
