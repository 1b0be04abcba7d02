// One event loop of the front end: its thread's io_context, its own
// descriptor of the shared listening socket, and its connections by the
// time they last heard from their client (oldest first). Touched only by
// its own thread, but for `sessions` and `role`, which accepting loops
// read.
//
// Only the loops that hold an accepting role (a few) have their descriptor
// in their reactor (`acceptor` open); the others keep theirs parked. A
// listening socket in every loop's epoll set would wake every idle loop
// for each new connection, to have all but one of them find nothing to
// accept: at one connection at a time that herd cost more CPU than the
// request itself. A role moves to a less busy loop instead (see
// HttpFrontEnd's rebalance), so the connections still spread over all
// loops, each served where it was accepted.
//
// Each loop also checks its connections' time limits itself, every
// kSweepPeriod while it has any (sweep()).
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <list>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace telod {

class Session;

struct Loop {
  // How often a loop with connections looks for the ones past their time.
  // One periodic check per loop replaces a timer per connection and wait,
  // whose every setting and cancelling reprogrammed the loop's kernel timer
  // when it was the earliest (two system calls per request at low load); a
  // time-out now ends up to this much late.
  static constexpr std::chrono::milliseconds kSweepPeriod{100};

  ~Loop() {
    if (parked >= 0) ::close(parked);
  }

  // Arms the check of time limits unless it is armed: each connection past
  // its time is closed. REQUIRES: on the loop's thread.
  void sweep();

  // Before io: sessions still queued at the end are destroyed with io, and
  // take themselves off these.
  std::list<Session*> byActivity;
  std::atomic<int> sessions{0};  // open connections of this loop
  boost::asio::io_context io{1};
  boost::asio::ip::tcp::acceptor acceptor{io};  // open while this loop accepts
  int parked = -1;                              // the listening descriptor while it does not
  boost::asio::ip::tcp::endpoint peer;          // the pending accept's client address
  // Whether this loop holds (or has been handed and is about to take) one
  // of the accepting roles; set by whoever hands the role over.
  std::atomic<bool> role{false};
  boost::asio::steady_timer sweeper{io};
  bool sweeping = false;  // sweeper is armed
  // Keeps the loop running while it waits for the role; dropped at a stop,
  // after which the loop ends with its last connection.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> serving{io.get_executor()};
  std::thread thread;
};

}  // namespace telod
