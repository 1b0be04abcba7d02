// What a GET request is answered with: the request target and the client
// in, an outcome out, at once or later. Knows nothing of connections: the
// session that read the request sends the outcome and logs it.
//
// Paths: "/healthz" (200 "ok" while storage is healthy, 200 "storage full:
// inserts refused" while the database cannot grow, 503 "storage
// unavailable" while it cannot be reached), "/jobs", "/jobs/<key>",
// "/api/jobs" and "/api/jobs/<key>" (only when a JobsPage is given, which
// is told the client's verified identity and shows it the runs it may see)
// and "/metrics" (only when a MetricsPage is given, and answered 403 to a
// client that PageAccess does not allow) are the service's own; every other
// target is a producer command for the CommandHandler. A router that
// serves /metrics alone (a listener of its own) answers 404 to everything
// else.
//
// No caller's thread waits for storage. The rows of an insert go to the
// StorageWriter, and its answer is finished once they are stored. With a
// shared database (CommandHandler::waitsForDatabase()) every command runs
// on a pool of blocking worker threads, and /healthz (then a round trip)
// with the job pages on a second, small pool.
//
// Thread-safe: route() may be called from any number of threads at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "commands/CommandHandler.h"
#include "front/MetricsPage.h"
#include "registry/ClientKey.h"
#include "storage/Storage.h"
#include "storage/StorageWriter.h"
#include "views/JobsPage.h"

namespace telod {

class Router {
 public:
  // The content type of every command's answer and of the front end's own
  // reports.
  static constexpr const char* kXml = "text/xml; charset=UTF-8";
  // Blocking threads for the commands of a shared database, unless told.
  static constexpr int kDatabaseWorkers = 16;

  // One request's answer and what its log line needs.
  struct Outcome {
    int status = 200;         // the HTTP status code
    std::string body;
    const char* type = kXml;  // the content type (a static text)
    std::string failure;      // for the log; empty on success
    int instance = 0;         // the instance named or created; 0 when none
    size_t rows = 0;          // rows stored
    bool page = false;        // a job page: sent with the headers that keep its values inert
    std::string command;      // for the log
    bool logged = true;       // false: counted in a summary line instead
  };

  // What remains of a deferred answer once its work is done: to be run
  // once, on the thread that routed the request, where it gives the
  // outcome. It is cheap, and never blocks.
  using Finish = std::function<Outcome()>;
  // Called once, on one of the router's threads (a pool's, or the storage
  // writer's), when a deferred answer's work is done: it should take
  // finish to the caller's own thread. Finishing an insert there, rather
  // than on the writer, keeps the one thread that stores for every event
  // loop to storing.
  using Later = std::function<void(Finish finish)>;

  // Nothing is owned; everything must outlive the router. jobs may be null
  // (no job pages: "/jobs" is then a command like any other).
  // databaseWorkers: the blocking threads for commands when the handler
  // waits for a database (a command holds one database session at a time,
  // so more threads than the storage's sessions only queue on its pool);
  // at least one.
  Router(CommandHandler& handler, Storage& storage, StorageWriter& writer, JobsPage* jobs,
         int databaseWorkers = kDatabaseWorkers);
  // Waits for the work still on the pools; their Laters are called.
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Serves /metrics with page (not owned, must outlive the router) to the
  // clients that access lets see every run (PageAccess); alone: nothing
  // else. REQUIRES: before the first route().
  void serveMetrics(const MetricsPage* page, bool alone, JobsAccess access = JobsAccess());

  // Routes one GET request. Returns its outcome when it is answered at
  // once; otherwise nothing, and later is called exactly once, from another
  // thread, possibly before route() returns. Never throws but for want of
  // memory.
  std::optional<Outcome> route(const std::string& target, const Client& client, Later later);

  // Returns once every insert routed before it has been stored (or
  // refused) and its Later called.
  void flushInserts();
  // Returns once every deferred answer routed before it (inserts, pages,
  // /healthz, shared-database commands) has had its Later called.
  void waitForDeferred();

 private:
  struct Pools;
  enum class Pool { Pages, Commands };

  // Runs work on a pool and hands its outcome to later. work must be
  // self-contained: it runs on a worker thread.
  template <typename Work>
  void offload(Pool pool, Work work, Later later);
  // One piece of offloaded work has had its Later called.
  void settled();
  // The outcome of a command's answer; touches nothing shared.
  static Outcome outcomeOf(CommandHandler::Answer answer);
  // The /metrics page, now or (a shared registry's count being a round
  // trip) from the pages' pool.
  std::optional<Outcome> scrape(Later& later);

  CommandHandler& handler_;
  Storage& storage_;
  StorageWriter& writer_;
  JobsPage* const jobs_;
  const MetricsPage* metrics_ = nullptr;
  bool metricsAlone_ = false;
  JobsAccess metricsAccess_;
  std::unique_ptr<Pools> pools_;

  // Work on the pools not yet handed to its Later; waitForDeferred() waits
  // for none.
  std::atomic<long> offloaded_{0};
  std::mutex idleMutex_;
  std::condition_variable idle_;
};

}  // namespace telod
