// A pool of libpq connections to one PostgreSQL database, shared by the
// request threads of one telod.
//
// Connections are opened when first needed and kept; one that the server
// dropped (a restart, a failover) is replaced by a fresh one at the next
// use. While the database cannot be reached, every use fails at once with a
// TELOException ("Error occured while using db connection: ..."), and the
// outage is logged (through the service's log, when the pool is given one)
// once when it begins and once when it ends, never with the connection's
// password. Statements are prepared once per connection
// under the caller's name and always run with bound values.
//
// Two kinds of sessions: durable ones commit as the server is configured to
// (by default: on disk before the commit returns), for what must survive a
// crash of the database server (stored rows, instances and their settings);
// lazy ones commit without waiting for the disk, for marks of activity and
// counts, which would otherwise cost every command a flush. Keeping the
// kinds apart spares a statement per transaction to switch.
#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace telod {

class ServiceLog;

struct PgConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct PgResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgConnPtr = std::unique_ptr<PGconn, PgConnDeleter>;
using PgResult = std::unique_ptr<PGresult, PgResultDeleter>;

class PgPool {
 public:
  // One pooled connection, held for the length of a scope.
  class Lease;

  enum class Commit { Durable, Lazy };

  // conninfo: a libpq URI or keyword string; up to size sessions of each
  // kind. Throws TELOException when it
  // cannot be parsed or carries a password (passwords come from PGPASSWORD
  // or a pgpass file, so that none shows in a process listing). Opens no
  // connection yet. log (not owned, may be null: no outage lines; the
  // failures still reach the callers) must outlive the pool.
  PgPool(const std::string& conninfo, size_t size, ServiceLog* log = nullptr);
  ~PgPool();
  PgPool(const PgPool&) = delete;
  PgPool& operator=(const PgPool&) = delete;

  // Waits for a free connection and opens it if needed. Throws TELOException
  // when the database cannot be reached.
  Lease acquire(Commit kind = Commit::Durable);

  // True when a connection answers a trivial query.
  bool healthy();

  // The database as it may be shown in a log: host, port and name only.
  const std::string& where() const { return where_; }

  // Whether text names a PostgreSQL database: a postgres URI or a libpq
  // keyword string ("host=... dbname=...").
  static bool isConninfo(const std::string& text);

  // Statements run since the pool was made: the benchmark's round trips.
  unsigned long long roundTrips() const;

 private:
  struct Slot {
    PgConnPtr conn;
    std::set<std::string> prepared;
    Commit kind = Commit::Durable;
    bool busy = false;
  };
  friend class Lease;
  void release(Slot* slot, bool broken);
  void reportDown(const std::string& why);
  void reportUp();

  std::vector<std::string> keywords_;
  std::vector<std::string> values_;
  std::string where_;
  ServiceLog* const log_;

  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Slot>> slots_;
  bool down_ = false;
  std::atomic<unsigned long long> roundTrips_{0};
};

class PgPool::Lease {
 public:
  Lease(PgPool* pool, Slot* slot) : pool_(pool), slot_(slot) {}
  Lease(Lease&& other) noexcept : pool_(other.pool_), slot_(other.slot_), broken_(other.broken_) {
    other.slot_ = nullptr;
  }
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (slot_ != nullptr) pool_->release(slot_, broken_);
  }

  PGconn* get() const { return slot_->conn.get(); }

  // Prepares sql under name on this connection unless done before. Throws
  // TELOException on failure.
  void prepare(const std::string& name, const std::string& sql, int parameters);

  // Runs a prepared statement with text parameters (nullptr: NULL) or, where
  // lengths[i] > 0 for a binary parameter, its bytes. Returns the result,
  // which the caller checks; a failure of the connection itself throws.
  PgResult run(const std::string& name, const std::vector<const char*>& values,
               const std::vector<int>& lengths = {}, const std::vector<int>& formats = {},
               int resultFormat = 0);

  // One statement of a transaction: a prepared statement's name and its
  // parameters as run() takes them.
  struct Call {
    std::string name;
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    int resultFormat = 0;
  };

  // Which call of a transaction failed, and how.
  struct Failure {
    size_t call = 0;
    std::string state;    // the SQLSTATE
    std::string message;  // the server's
  };

  // Runs the calls in one round trip (one pipeline) as one transaction:
  // all of them or, when one fails, none, committed as the session's kind
  // commits. Returns each call's result. When a call fails: fills failure
  // and returns nothing or, without failure, throws TELOException with the
  // server's message. The statements must be prepared.
  std::vector<PgResult> transaction(const std::vector<Call>& calls, Failure* failure = nullptr);

  // The connection is given up when the lease ends (its protocol state is
  // unknown after a failure half-way through a pipeline).
  void markBroken() { broken_ = true; }
  void keep() { broken_ = false; }

  // Throws the TELOException for a failed statement, marking the
  // connection broken when the failure is the connection's.
  [[noreturn]] void fail(const std::string& message, const PGresult* result);

 private:
  void countRoundTrip();

  PgPool* pool_;
  Slot* slot_;
  bool broken_ = false;
};

}  // namespace telod
