#include "front/Router.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/Metrics.h"
#include "front/PageAccess.h"

namespace telod {

namespace asio = boost::asio;

namespace {

// A command of a shared database on its worker: no longer queued, and
// busy while it runs.
class DatabaseWork {
 public:
  explicit DatabaseWork(bool counted) : counted_(counted) {
    if (!counted_) return;
    Metrics::process().databaseQueued.add(-1);
    Metrics::process().databaseBusy.add(1);
  }
  ~DatabaseWork() {
    if (counted_) Metrics::process().databaseBusy.add(-1);
  }
  DatabaseWork(const DatabaseWork&) = delete;
  DatabaseWork& operator=(const DatabaseWork&) = delete;

 private:
  const bool counted_;
};

}  // namespace

struct Router::Pools {
  // Blocking work other than storing: the page queries, and the health
  // check of a database server.
  asio::thread_pool pages{4};
  // The commands of a shared database (null with instances in process).
  std::unique_ptr<asio::thread_pool> commands;
};

Router::Router(CommandHandler& handler, Storage& storage, StorageWriter& writer, JobsPage* jobs,
               int databaseWorkers)
    : handler_(handler), storage_(storage), writer_(writer), jobs_(jobs), pools_(new Pools) {
  if (handler_.waitsForDatabase()) {
    const int workers = std::max(1, databaseWorkers);
    pools_->commands.reset(new asio::thread_pool(static_cast<size_t>(workers)));
  }
}

Router::~Router() {
  if (pools_->commands) pools_->commands->join();
  pools_->pages.join();
}

void Router::serveMetrics(const MetricsPage* page, bool alone, JobsAccess access) {
  metrics_ = page;
  metricsAlone_ = alone;
  metricsAccess_ = std::move(access);
}

std::optional<Router::Outcome> Router::route(const std::string& target, const Client& client,
                                             Later later) {
  const std::string path = target.substr(0, target.find('?'));
  const bool metrics = metrics_ != nullptr && path == "/metrics";
  if (metricsAlone_ && !metrics) {
    return Outcome{404, "not found\n", "text/plain; charset=UTF-8", "not found", 0, 0, false, "-"};
  }
  // The job pages show each client what it may see (JobsPage); /metrics
  // is the whole service's.
  if (metrics && !PageAccess::allowsMetrics(metricsAccess_, client)) {
    return Outcome{403, "forbidden\n", "text/plain; charset=UTF-8", "forbidden", 0, 0, false,
                   "metrics"};
  }
  if (metrics) return scrape(later);
  if (path == "/healthz") {
    auto check = [&storage = storage_] {
      // A full database still answers every command but inserts, and so
      // would every replica sharing it: the service stays in its balancer's
      // pool (200), saying why inserts are refused.
      struct Answer {
        int status;
        const char* body;
        const char* error;
      };
      static const Answer kAnswers[] = {  // in the order of Storage::Health
          {200, "ok\n", ""},
          {503, "storage unavailable\n", "storage unavailable"},
          {200, "storage full: inserts refused\n", ""},
      };
      const Answer& answer = kAnswers[static_cast<int>(storage.health())];
      return Outcome{answer.status, answer.body, "text/plain; charset=UTF-8", answer.error,
                     0, 0, false, "healthz"};
    };
    // A database server's check is a round trip; the in-process one is not.
    if (pools_->commands) {
      offload(Pool::Pages, check, std::move(later));
      return std::nullopt;
    }
    return check();
  }
  if (jobs_ != nullptr && JobsPage::serves(path)) {
    offload(Pool::Pages, [jobs = jobs_, target, identity = client.identity] {
      JobsPage::Page page = jobs->render(target, identity);
      const int status = page.unavailable ? 503 : page.bad ? 400 : page.found ? 200 : 404;
      return Outcome{status, std::move(page.html), page.contentType, page.error, 0, 0, true,
                     "jobs"};
    }, std::move(later));
    return std::nullopt;
  }
  if (pools_->commands) {
    // Every command of a shared registry makes round trips to the
    // database, inserts included (stored through the registry, in one
    // transaction with the check of the instance).
    offload(Pool::Commands, [&handler = handler_, target, client] {
      return outcomeOf(handler.handle(target, client));
    }, std::move(later));
    return std::nullopt;
  }
  CommandHandler::Answer prepared = handler_.prepare(target, client);
  if (prepared.unstored.empty()) return outcomeOf(std::move(prepared));
  // The rows go to the storage writer; the answer is finished when they
  // are stored.
  std::vector<Storage::Row> rows = std::move(prepared.unstored);
  auto answer = std::make_shared<CommandHandler::Answer>(std::move(prepared));
  writer_.submit(std::move(rows), [this, answer, later = std::move(later)](std::exception_ptr error) {
    later([this, answer, error] {
      return outcomeOf(handler_.finishInsert(std::move(*answer), error));
    });
  });
  return std::nullopt;
}

std::optional<Router::Outcome> Router::scrape(Later& later) {
  auto render = [page = metrics_] {
    return Outcome{200, page->render(), MetricsPage::kContentType, "", 0, 0, false, "metrics"};
  };
  if (pools_->commands) {
    offload(Pool::Pages, render, std::move(later));
    return std::nullopt;
  }
  return render();
}

template <typename Work>
void Router::offload(Pool pool, Work work, Later later) {
  ++offloaded_;
  const bool database = pool == Pool::Commands;
  asio::thread_pool& threads = database ? *pools_->commands : pools_->pages;
  if (database) Metrics::process().databaseQueued.add(1);
  try {
    asio::post(threads,
               [this, database, work = std::move(work), later = std::move(later)]() mutable {
                 DatabaseWork counted(database);
                 Outcome outcome = work();
                 later([outcome = std::move(outcome)]() mutable { return std::move(outcome); });
                 settled();
               });
  } catch (...) {
    // Not queued (no memory): nothing is left to wait for.
    if (database) Metrics::process().databaseQueued.add(-1);
    settled();
    throw;
  }
}

void Router::settled() {
  if (--offloaded_ > 0) return;
  // Under the lock, so that a waiter between its check and its wait does
  // not miss it.
  std::lock_guard<std::mutex> lock(idleMutex_);
  idle_.notify_all();
}

void Router::flushInserts() { writer_.flush(); }

void Router::waitForDeferred() {
  writer_.flush();
  std::unique_lock<std::mutex> lock(idleMutex_);
  idle_.wait(lock, [this] { return offloaded_.load() == 0; });
}

Router::Outcome Router::outcomeOf(CommandHandler::Answer a) {
  return Outcome{200, std::move(a.body), kXml,
                 a.failed ? (a.message.empty() ? std::string("failed") : a.message) : "",
                 a.instanceId, a.storedRows, false,
                 a.command.empty() ? std::string("-") : a.command, a.logged};
}

}  // namespace telod
