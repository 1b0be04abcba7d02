#include "front/HttpFrontEnd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "common/Metrics.h"
#include "front/Loop.h"
#include "front/Session.h"

namespace telod {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Events of one kind that are logged as one line with their count, at most
// once a second, however many come.
struct Tally {
  std::atomic<long> count{0};
  std::atomic<long long> lastLog{0};  // steady clock, ms
};

// A loop keeps its role while it has fewer connections than this: one
// client at a time is then served by one loop without any hand-over.
constexpr int kKeepRole = 2;

// At most this many loops hold an accepting role at once. One role alone
// caps the service at what one loop can accept and serve (about a fifth of
// what the machine can at 16 producers); but every role held by an idle
// loop wakes it for each new connection only to find it taken. The number
// of roles therefore follows the load, up to a quarter of the loops, which
// served 16 producers at twice the rate of one role.
int maxRoles(size_t loops) { return static_cast<int>(std::max<size_t>(1, loops / 4)); }

}  // namespace

struct HttpFrontEnd::Impl {
  Impl(Router& router, ServerTlsContext* tls, ServiceLog& log, const Limits& limits)
      : shared(router, tls, log, limits), limits(shared.limits), log(log) {
    for (int i = 0; i < limits.threads; ++i) loops.emplace_back(new Loop);
    tick.reset(new asio::steady_timer(loops[0]->io));
  }

  // REQUIRES (both): on loop's thread.
  void accept(Loop& loop);
  void onAccepted(Loop& loop, tcp::socket socket);
  // After each accept: a loop with at least kKeepRole connections gives
  // the loop without a role that has the fewest (if fewer than its own) a
  // role of its own, or, at the most roles, its own; a loop with fewer
  // drops its role while roles are not fewer than open
  // connections. Returns whether loop gave its role up. REQUIRES: loop
  // holds a role, no accept pending.
  bool rebalance(Loop& loop);
  // Takes loop's descriptor out of its reactor. REQUIRES: loop holds a role.
  void park(Loop& loop);
  // REQUIRES: on loop's thread, which was handed a role.
  void takeRole(Loop& loop);
  // Logs the connections refused, and those closed to make room, since
  // their last lines, unless a line of the kind went out less than a second
  // ago (force: whenever).
  void logConnectionBound(bool force);
  void summarise(Tally& tally, bool force, const std::string& verb, const std::string& noun,
                 const std::string& tail);
  // Closes loop's descriptor of the listening socket and the connections
  // still waiting for their request. REQUIRES: on loop's thread.
  void drain(Loop& loop);
  void scheduleTick() {
    if (shared.stopping) return;
    tick->expires_after(std::chrono::seconds(1));
    tick->async_wait([this](error_code ec) {
      if (ec || shared.stopping) return;
      logConnectionBound(false);
      shared.logTlsRefusals(false);
      scheduleTick();
    });
  }

  // Before the loops: the sessions destroyed with them count themselves off.
  Session::Shared shared;
  const Limits& limits;
  ServiceLog& log;
  tcp protocol = tcp::v4();  // the listening socket's
  std::vector<std::unique_ptr<Loop>> loops;
  std::unique_ptr<asio::steady_timer> tick;  // on the first loop

  std::atomic<int> roles{0};  // accepting roles held or on their way
  Tally refused;  // new connections closed at once at the bound
  Tally evicted;  // idle connections closed to make room for new ones
  std::mutex endMutex;
  std::condition_variable ended;
  int running = 0;  // loops still running; guarded by endMutex
};

void HttpFrontEnd::Impl::accept(Loop& loop) {
  loop.acceptor.async_accept(loop.io, loop.peer, [this, &loop](error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || shared.stopping) return;
    if (!ec) onAccepted(loop, std::move(socket));
    // Out of descriptors (or a connection that went before it was taken):
    // go on; the bound keeps the first from lasting.
    if (!rebalance(loop)) accept(loop);
  });
}

bool HttpFrontEnd::Impl::rebalance(Loop& loop) {
  const int mine = loop.sessions.load(std::memory_order_relaxed);
  if (mine < kKeepRole) {
    // Hardly more connections than roles: this one goes, unless it is the
    // last (the count never drops below one, whoever else drops theirs).
    int now = roles.load();
    if (shared.open.load() > now) return false;
    while (now > 1 && !roles.compare_exchange_weak(now, now - 1)) {
    }
    if (now <= 1) return false;
    park(loop);
    return true;
  }
  int fewest = mine;
  Loop* target = nullptr;
  for (const auto& other : loops) {
    const int count = other->sessions.load(std::memory_order_relaxed);
    if (count < fewest && !other->role.load(std::memory_order_relaxed)) {
      fewest = count;
      target = other.get();
    }
  }
  // Another loop may have chosen the same one meanwhile: then this one
  // goes on as it is for now.
  bool idle = false;
  if (target == nullptr || !target->role.compare_exchange_strong(idle, true)) return false;
  int now = roles.load();
  while (now < maxRoles(loops.size()) && !roles.compare_exchange_weak(now, now + 1)) {
  }
  const bool added = now < maxRoles(loops.size());
  // At the most roles, this loop's moves to the target.
  if (!added) park(loop);
  asio::post(target->io, [this, target] { takeRole(*target); });
  return !added;
}

void HttpFrontEnd::Impl::park(Loop& loop) {
  // Fails only on a closed acceptor; one holding a role is open.
  error_code ignored;
  loop.parked = loop.acceptor.release(ignored);
  loop.role.store(false);
}

void HttpFrontEnd::Impl::takeRole(Loop& loop) {
  if (shared.stopping || loop.parked < 0) return;
  error_code ec;
  loop.acceptor.assign(protocol, loop.parked, ec);
  // Cannot fail but for lack of memory: the role stays here then, parked,
  // and this loop tries again shortly.
  if (ec) {
    auto retry = std::make_shared<asio::steady_timer>(loop.io, std::chrono::milliseconds(10));
    retry->async_wait([this, &loop, retry](error_code) { takeRole(loop); });
    return;
  }
  loop.parked = -1;
  accept(loop);
}

void HttpFrontEnd::Impl::onAccepted(Loop& loop, tcp::socket socket) {
  if (shared.open >= limits.maxConnections) {
    // Make room by closing the connection of this loop that has waited for
    // its client longest; with none waiting, refuse the new one.
    Session* oldest = nullptr;
    for (Session* session : loop.byActivity) {
      if (session->idle()) {
        oldest = session;
        break;
      }
    }
    if (oldest == nullptr) {
      error_code ignored;
      socket.close(ignored);
      ++refused.count;
      Metrics::process().connectionsRefused.add();
      logConnectionBound(false);
      return;
    }
    oldest->close();
    ++evicted.count;
    Metrics::process().connectionsEvicted.add();
    logConnectionBound(false);
  }
  socket.set_option(tcp::no_delay(true));
  std::make_shared<Session>(shared, loop, std::move(socket), loop.peer)->start();
}

void HttpFrontEnd::Impl::logConnectionBound(bool force) {
  const std::string open = ": " + std::to_string(limits.maxConnections) + " open (" + limits.connectionBound + ")";
  summarise(evicted, force, "closed", "idle connection", " to make room" + open);
  summarise(refused, force, "refused", "connection", open);
}

void HttpFrontEnd::Impl::summarise(Tally& tally, bool force, const std::string& verb,
                                   const std::string& noun, const std::string& tail) {
  const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            Clock::now().time_since_epoch()).count();
  long long last = tally.lastLog;
  if (!force && now - last < 1000) return;
  // One thread logs the count; a second one at the same moment leaves it.
  if (!tally.lastLog.compare_exchange_strong(last, now)) return;
  const long count = tally.count.exchange(0);
  if (count > 0 && log.info()) {
    log.line(verb + " " + std::to_string(count) + " " + noun + (count == 1 ? "" : "s") + tail);
  }
}

void HttpFrontEnd::Impl::drain(Loop& loop) {
  error_code ignored;
  loop.acceptor.close(ignored);
  if (loop.parked >= 0) ::close(loop.parked);
  loop.parked = -1;
  loop.serving.reset();
  if (&loop == loops[0].get()) tick->cancel();
  // Whoever has not sent a request yet gets none answered.
  std::vector<Session*> waiting;
  for (Session* session : loop.byActivity) {
    if (session->idle()) waiting.push_back(session);
  }
  for (Session* session : waiting) session->close();
}

HttpFrontEnd::HttpFrontEnd(Router& router, ServerTlsContext* tls, ServiceLog& log,
                           const Limits& limits)
    : impl_(new Impl(router, tls, log, limits)) {}

HttpFrontEnd::~HttpFrontEnd() {
  stop();
  for (auto& loop : impl_->loops) {
    loop->io.stop();
    if (loop->thread.joinable()) loop->thread.join();
  }
  // Their answers go to the stopped loops, which outlive them.
  impl_->shared.router.waitForDeferred();
}

int HttpFrontEnd::openConnections() const { return impl_->shared.open; }

uint16_t HttpFrontEnd::listen(const std::string& address, uint16_t port) {
  error_code ec;
  const asio::ip::address ip = asio::ip::make_address(address, ec);
  if (ec) throw ListenError{"not a numeric IP address"};
  const tcp::endpoint endpoint(ip, port);
  // The listening socket is made here and lives on in the loops' own
  // descriptors of it; this first one closes on the way out.
  asio::io_context scratch{1};
  tcp::acceptor listener(scratch);
  listener.open(endpoint.protocol(), ec);
  // SO_REUSEADDR lets a restarted service bind while old connections are
  // in TIME_WAIT; SO_REUSEPORT, which would let a second process share the
  // port, is never set.
  if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener.bind(endpoint, ec);
  if (!ec) listener.listen(SOMAXCONN, ec);
  if (!ec) listener.non_blocking(true, ec);
  if (ec) throw ListenError{ec.message()};
  impl_->protocol = endpoint.protocol();
  // Every loop accepts from the same listening socket through a descriptor
  // of its own: the kernel queue is one, and no connection is handed from
  // one thread to another. The first loop starts with the accepting role.
  auto fail = [this](const std::string& reason) {
    for (auto& loop : impl_->loops) {
      if (loop->parked >= 0) ::close(loop->parked);
      loop->parked = -1;
    }
    throw ListenError{reason};
  };
  for (auto& loop : impl_->loops) {
    loop->parked = ::fcntl(listener.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (loop->parked < 0) fail(std::strerror(errno));
  }
  Loop& first = *impl_->loops[0];
  first.acceptor.assign(endpoint.protocol(), first.parked, ec);
  if (ec) fail(ec.message());
  first.parked = -1;
  first.role.store(true);
  impl_->roles = 1;
  return listener.local_endpoint().port();
}

void HttpFrontEnd::run() {
  Impl& impl = *impl_;
  {
    std::lock_guard<std::mutex> lock(impl.endMutex);
    impl.running = static_cast<int>(impl.loops.size());
  }
  for (auto& owned : impl.loops) {
    Loop& loop = *owned;
    if (!impl.shared.stopping && loop.acceptor.is_open()) impl.accept(loop);
    loop.thread = std::thread([&impl, &loop] {
      loop.io.run();
      std::lock_guard<std::mutex> lock(impl.endMutex);
      --impl.running;
      impl.ended.notify_all();
    });
  }
  // The counts of the last second at the connection bound, logged even when
  // no further connection comes to trigger them.
  if (!impl.shared.stopping) asio::post(impl.loops[0]->io, [&impl] { impl.scheduleTick(); });

  std::unique_lock<std::mutex> lock(impl.endMutex);
  impl.ended.wait(lock, [&] { return impl.shared.stopping.load() || impl.running == 0; });
  // Draining: each loop ends by itself when its last connection is done.
  impl.ended.wait_for(lock, std::chrono::seconds(impl.limits.drainSeconds),
                      [&] { return impl.running == 0; });
  lock.unlock();
  for (auto& loop : impl.loops) loop->io.stop();
  for (auto& loop : impl.loops) {
    if (loop->thread.joinable()) loop->thread.join();
  }
  // Inserts still being stored complete into the stopped loops, which must
  // outlive them.
  impl.shared.router.flushInserts();
  impl.logConnectionBound(true);
  impl.shared.logTlsRefusals(true);
}

void HttpFrontEnd::stop() {
  Impl& impl = *impl_;
  if (impl.shared.stopping.exchange(true)) return;
  // The socket closes, and new connections are refused, once every loop
  // has closed its descriptor of it (drain).
  for (auto& owned : impl.loops) {
    Loop& loop = *owned;
    asio::post(loop.io, [&impl, &loop] { impl.drain(loop); });
  }
  std::lock_guard<std::mutex> lock(impl.endMutex);
  impl.ended.notify_all();
}

}  // namespace telod
