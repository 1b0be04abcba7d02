#include "engines/postgres/PgPool.h"
#include "common/Metrics.h"
#include "common/ServiceLog.h"
#include "storage/StorageError.h"

#include <poll.h>

#include <cctype>

#include <zaminfo/common/MsgCat.h>
#include <zaminfo/common/TELOException.h>

namespace telod {

using zam::info::MsgCat;
using zam::info::TELOException;

namespace {

// libpq's messages end with a newline (sometimes several lines).
std::string trimmed(const char* text) {
  std::string out = text != nullptr ? text : "";
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  for (char& c : out) {
    if (c == '\n') c = ' ';
  }
  return out;
}

struct ConninfoDeleter {
  void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};

// An idle connection has nothing to read (telod listens for no
// notifications); when it has, the server has most likely ended it (a
// restart, an administrator) and said so. Finding that out here lets the
// pool replace the connection before a command fails on it; at worst a
// sound connection is replaced.
bool stillOpen(PGconn* conn) {
  if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) return false;
  pollfd readable{PQsocket(conn), POLLIN, 0};
  return ::poll(&readable, 1, 0) == 0;
}

}  // namespace

bool PgPool::isConninfo(const std::string& text) {
  if (text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0) return true;
  // A keyword string starts with "word=" (blanks allowed around "=").
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  const size_t start = i;
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_')) {
    ++i;
  }
  if (i == start) return false;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  return i < text.size() && text[i] == '=';
}

PgPool::PgPool(const std::string& conninfo, size_t size, ServiceLog* log) : log_(log) {
  char* error = nullptr;
  std::unique_ptr<PQconninfoOption, ConninfoDeleter> options(PQconninfoParse(conninfo.c_str(), &error));
  if (!options) {
    const std::string detail = trimmed(error);
    PQfreemem(error);
    // The text itself is not repeated: it may hold a password.
    throw storageError(MsgCat::MSG71, "cannot read the database connection string: " + detail);
  }
  std::string host;
  std::string port;
  std::string dbname;
  for (const PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
    if (o->val == nullptr || *o->val == '\0') continue;
    const std::string keyword = o->keyword;
    if (keyword == "password") {
      throw storageError(MsgCat::MSG71,
                    "a password in the connection string is refused (it would show in the "
                    "process list); set PGPASSWORD or use a pgpass file");
    }
    if (keyword == "host" || keyword == "hostaddr") host = o->val;
    if (keyword == "port") port = o->val;
    if (keyword == "dbname") dbname = o->val;
  }
  where_ = (host.empty() ? "local" : host) + (port.empty() ? "" : ":" + port) + "/" + dbname;
  // Listed before the caller's string, which may override them: a command
  // never waits long for a server that is away.
  keywords_ = {"connect_timeout", "application_name", "dbname"};
  values_ = {"5", "telod", conninfo};
  slots_.reserve(size);
  for (Commit kind : {Commit::Durable, Commit::Lazy}) {
    for (size_t i = 0; i < size; ++i) {
      slots_.emplace_back(new Slot);
      slots_.back()->kind = kind;
    }
  }
}

PgPool::~PgPool() = default;

unsigned long long PgPool::roundTrips() const { return roundTrips_; }

void PgPool::reportDown(const std::string& why) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (down_) return;
  down_ = true;
  Metrics::process().databaseOutages.add();
  if (log_ != nullptr && log_->info()) log_->line("database " + where_ + " unreachable: " + why);
}

void PgPool::reportUp() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!down_) return;
  down_ = false;
  if (log_ != nullptr && log_->info()) log_->line("database " + where_ + " reachable again");
}

PgPool::Lease PgPool::acquire(Commit kind) {
  Slot* slot = nullptr;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      // Prefer a slot with an open connection, so that few connections
      // serve a light load.
      for (auto& s : slots_) {
        if (!s->busy && s->kind == kind && s->conn) {
          slot = s.get();
          break;
        }
      }
      for (auto& s : slots_) {
        if (slot == nullptr && !s->busy && s->kind == kind) slot = s.get();
      }
      if (slot != nullptr) break;
      freed_.wait(lock);
    }
    slot->busy = true;
  }
  Lease lease(this, slot);
  if (!stillOpen(slot->conn.get())) {
    slot->prepared.clear();
    std::vector<const char*> keywords;
    std::vector<const char*> values;
    for (size_t i = 0; i < keywords_.size(); ++i) {
      keywords.push_back(keywords_[i].c_str());
      values.push_back(values_[i].c_str());
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    slot->conn.reset(PQconnectdbParams(keywords.data(), values.data(), 1));
    if (!slot->conn || PQstatus(slot->conn.get()) != CONNECTION_OK) {
      const std::string why =
          slot->conn ? trimmed(PQerrorMessage(slot->conn.get())) : "out of memory";
      slot->conn.reset();
      Metrics::process().databaseErrors.add();
      reportDown(why);
      throw storageError(MsgCat::MSG71, "database " + where_ + " unreachable: " + why);
    }
    // The server's notices (a shutdown announced, for one) would otherwise
    // go to standard error unformatted; the failures they announce reach
    // the log through the commands that meet them.
    PQsetNoticeProcessor(slot->conn.get(), [](void*, const char*) {}, nullptr);
    PgResult set(kind == Commit::Lazy ? PQexec(slot->conn.get(), "SET synchronous_commit TO off")
                                      : nullptr);
    if (kind == Commit::Lazy && (!set || PQresultStatus(set.get()) != PGRES_COMMAND_OK)) {
      const std::string why = trimmed(PQerrorMessage(slot->conn.get()));
      slot->conn.reset();
      throw storageError(MsgCat::MSG71, "database " + where_ + ": " + why);
    }
    reportUp();
  }
  return lease;
}

void PgPool::release(Slot* slot, bool broken) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (broken) {
    slot->conn.reset();
    slot->prepared.clear();
  }
  slot->busy = false;
  // Waiters for either kind of session wait here: wake them all, so that
  // the one that can take this slot is among them.
  freed_.notify_all();
}

bool PgPool::healthy() {
  try {
    Lease lease = acquire();
    lease.prepare("telod_health", "SELECT 1", 0);
    PgResult result = lease.run("telod_health", {});
    return PQresultStatus(result.get()) == PGRES_TUPLES_OK;
  } catch (const TELOException&) {
    return false;
  }
}

void PgPool::Lease::countRoundTrip() { ++pool_->roundTrips_; }

void PgPool::Lease::fail(const std::string& message, const PGresult* result) {
  Metrics::process().databaseErrors.add();
  PGconn* conn = get();
  if (PQstatus(conn) != CONNECTION_OK) {
    broken_ = true;
    const std::string why = trimmed(PQerrorMessage(conn));
    pool_->reportDown(why);
    throw storageError(MsgCat::MSG71, "database " + pool_->where_ + ": " + why);
  }
  throw storageError(message, trimmed(result != nullptr ? PQresultErrorMessage(result)
                                                   : PQerrorMessage(conn)));
}

void PgPool::Lease::prepare(const std::string& name, const std::string& sql, int parameters) {
  if (slot_->prepared.count(name) != 0) return;
  countRoundTrip();
  PgResult result(PQprepare(get(), name.c_str(), sql.c_str(), parameters, nullptr));
  if (!result || PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    fail(MsgCat::MSG36, result.get());
  }
  slot_->prepared.insert(name);
}

PgResult PgPool::Lease::run(const std::string& name, const std::vector<const char*>& values,
                            const std::vector<int>& lengths, const std::vector<int>& formats,
                            int resultFormat) {
  countRoundTrip();
  PgResult result(PQexecPrepared(get(), name.c_str(), static_cast<int>(values.size()),
                                 values.data(), lengths.empty() ? nullptr : lengths.data(),
                                 formats.empty() ? nullptr : formats.data(), resultFormat));
  if (!result || PQstatus(get()) != CONNECTION_OK) fail(MsgCat::MSG36, result.get());
  return result;
}

std::vector<PgResult> PgPool::Lease::transaction(const std::vector<Call>& calls, Failure* failure) {
  std::vector<PgResult> results;
  bool failed = false;
  Failure first;
  auto note = [&](size_t call, const PGresult* result) {
    if (failed) return;
    failed = true;
    first.call = call;
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    first.state = state != nullptr ? state : "";
    first.message = trimmed(PQresultErrorMessage(result));
  };
  if (calls.size() == 1) {
    // One statement on its own is its own transaction.
    const Call& call = calls[0];
    results.push_back(run(call.name, call.values, call.lengths, call.formats, call.resultFormat));
    if (PQresultStatus(results[0].get()) == PGRES_FATAL_ERROR) note(0, results[0].get());
  } else {
    PGconn* conn = get();
    // Until the pipeline is read to its end the connection is of no other
    // use; a failure half-way leaves it to be dropped.
    markBroken();
    if (PQenterPipelineMode(conn) != 1) fail(MsgCat::MSG71, nullptr);
    countRoundTrip();
    // The statements up to the sync are one implicit transaction.
    bool sent = true;
    for (size_t i = 0; i < calls.size() && sent; ++i) {
      const Call& call = calls[i];
      sent = PQsendQueryPrepared(conn, call.name.c_str(), static_cast<int>(call.values.size()),
                                 call.values.data(),
                                 call.lengths.empty() ? nullptr : call.lengths.data(),
                                 call.formats.empty() ? nullptr : call.formats.data(),
                                 call.resultFormat) == 1;
    }
    sent = sent && PQpipelineSync(conn) == 1;
    if (!sent) fail(MsgCat::MSG71, nullptr);
    for (size_t i = 0; i < calls.size(); ++i) {
      PgResult result(PQgetResult(conn));
      if (!result) fail(MsgCat::MSG71, nullptr);
      // Each statement's results end with a null.
      while (PgResult more{PQgetResult(conn)}) {
      }
      if (PQresultStatus(result.get()) == PGRES_FATAL_ERROR) note(i, result.get());
      results.push_back(std::move(result));
    }
    PgResult sync(PQgetResult(conn));
    if (!sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC ||
        PQexitPipelineMode(conn) != 1) {
      fail(MsgCat::MSG71, nullptr);
    }
    keep();
  }
  if (!failed) return results;
  if (failure == nullptr) throw storageError(MsgCat::MSG36, first.message);
  *failure = first;
  return {};
}

}  // namespace telod
