#include "engines/postgres/PostgresRegistry.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "registry/InstanceId.h"
#include "storage/StorageError.h"
#include <zaminfo/common/MsgCat.h>
#include <zaminfo/common/TELOException.h>

namespace telod {

using zam::info::MsgCat;
using zam::info::TELOException;

namespace {

// Milliseconds since the epoch on the database's clock, at the statement's
// start (one value however often a statement names it).
#define TELOD_NOW_MS "(extract(epoch FROM statement_timestamp()) * 1000)::bigint"
#define TELOD_LIVE "NOT closed AND " TELOD_NOW_MS " - last_activity <= termination_ms"

struct Statement {
  const char* name;
  const char* sql;
  int parameters;
};

// No row made: the id was taken, or the client ($5) has $6 open instances,
// or kMaxInstances ($4) are open. Each count reads an index of the open
// instances: the client's is at most its cap.
const Statement kCreate{"telod_create",
                        "INSERT INTO telod_instance (id, last_activity, termination_ms, state, client_key) "
                        "SELECT $1, " TELOD_NOW_MS ", $2, $3, $5 WHERE "
                        "(SELECT count(*) FROM telod_instance WHERE NOT closed AND client_key = $5) < $6 "
                        "AND (SELECT count(*) FROM telod_instance WHERE NOT closed) < $4 "
                        "ON CONFLICT (id) DO NOTHING",
                        6};
const Statement kOpen{"telod_open",
                      "SELECT (SELECT count(*) FROM telod_instance WHERE NOT closed AND client_key = $1), "
                      "(SELECT count(*) FROM telod_instance WHERE NOT closed)",
                      1};
// Instances past their termination interval are refused anyway; marking
// them closed keeps the counts of open ones to the live ones. The deadline
// index finds them without reading the others.
const Statement kSweep{"telod_sweep",
                       "UPDATE telod_instance SET closed = true WHERE NOT closed AND "
                       "last_activity + termination_ms < " TELOD_NOW_MS,
                       0};
// The state comes back only when the caller's copy ($2) is not current.
const Statement kTouch{"telod_touch",
                       "UPDATE telod_instance SET last_activity = " TELOD_NOW_MS
                       " WHERE id = $1 AND " TELOD_LIVE
                       " RETURNING version, tuples_inserted, "
                       "CASE WHEN version = $2 THEN NULL ELSE state END",
                       2};
const Statement kWrite{"telod_write",
                       "UPDATE telod_instance SET state = $3, termination_ms = $4, "
                       "tuples_inserted = tuples_inserted + $5, version = version + 1 "
                       "WHERE id = $1 AND version = $2 AND NOT closed",
                       5};
// Counting tuples changes no setting: other replicas' copies stay current.
const Statement kCount{"telod_count",
                       "UPDATE telod_instance SET tuples_inserted = tuples_inserted + $2 "
                       "WHERE id = $1",
                       2};
// The first statement of an insert's transaction: marks activity and counts
// the rows ($2) when this replica's copy ($3) is current and the instance
// live; otherwise it divides by zero, which undoes the transaction (the
// rows with it) and tells the caller to look again.
const Statement kCheckInsert{"telod_check_insert",
                             "WITH touched AS (UPDATE telod_instance SET last_activity = " TELOD_NOW_MS
                             ", tuples_inserted = tuples_inserted + $2"
                             " WHERE id = $1 AND version = $3 AND " TELOD_LIVE
                             " RETURNING 1) SELECT 1 / (SELECT count(*) FROM touched)",
                             3};
const Statement kClose{"telod_close",
                       "UPDATE telod_instance SET closed = true WHERE id = $1 AND NOT closed "
                       "RETURNING " TELOD_NOW_MS " - last_activity <= termination_ms",
                       1};
const Statement kLive{"telod_live", "SELECT count(*) FROM telod_instance WHERE " TELOD_LIVE, 0};
const Statement kLiveOf{"telod_live_of",
                        "SELECT count(*) FROM telod_instance WHERE client_key = $1 AND " TELOD_LIVE, 1};
const Statement kList{"telod_list",
                      "SELECT id::bigint, tuples_inserted, state FROM telod_instance WHERE " TELOD_LIVE
                      " ORDER BY id",
                      0};

// A BIGINT of a binary result: eight bytes, high first.
long long bigint(const PGresult* result, int row, int column) {
  const auto* b = reinterpret_cast<const unsigned char*>(PQgetvalue(result, row, column));
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | b[i];
  return static_cast<long long>(u);
}

std::string bytes(const PGresult* result, int row, int column) {
  return std::string(PQgetvalue(result, row, column),
                     static_cast<size_t>(PQgetlength(result, row, column)));
}

PgResult run(PgPool::Lease& lease, const Statement& statement,
             const std::vector<const char*>& values, const std::vector<int>& lengths = {},
             const std::vector<int>& formats = {}, int resultFormat = 0) {
  lease.prepare(statement.name, statement.sql, statement.parameters);
  return lease.run(statement.name, values, lengths, formats, resultFormat);
}

void expect(PgPool::Lease& lease, const PgResult& result, ExecStatusType status) {
  if (PQresultStatus(result.get()) != status) lease.fail(MsgCat::MSG71, result.get());
}

// The bytes of the state: integers as 8 bytes (little end first), texts
// as a 4-byte length and the bytes, in a fixed order behind a format mark.
class Writer {
 public:
  void number(long long v) {
    const auto u = static_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i) out_ += static_cast<char>((u >> (8 * i)) & 0xff);
  }
  void text(const std::string& s) {
    const auto n = static_cast<uint32_t>(s.size());
    for (int i = 0; i < 4; ++i) out_ += static_cast<char>((n >> (8 * i)) & 0xff);
    out_ += s;
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

class Reader {
 public:
  explicit Reader(const std::string& in) : in_(in) {}
  long long number() {
    need(8);
    uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u |= uint64_t(static_cast<unsigned char>(in_[at_ + i])) << (8 * i);
    at_ += 8;
    return static_cast<long long>(u);
  }
  std::string text() {
    need(4);
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= uint32_t(static_cast<unsigned char>(in_[at_ + i])) << (8 * i);
    at_ += 4;
    need(n);
    std::string s = in_.substr(at_, n);
    at_ += n;
    return s;
  }
  bool done() const { return at_ == in_.size(); }

 private:
  void need(size_t n) {
    if (in_.size() - at_ < n) throw storageError(MsgCat::MSG71, "instance state is damaged");
  }
  const std::string& in_;
  size_t at_ = 0;
};

// Format 1 had no client key (instances of no client in particular).
const long long kFormat = 2;

}  // namespace

const char* const PostgresRegistry::kTableSql =
    "CREATE TABLE IF NOT EXISTS telod_instance ("
    " id INTEGER PRIMARY KEY CHECK (id > 0),"
    " closed BOOLEAN NOT NULL DEFAULT false,"
    " last_activity BIGINT NOT NULL,"
    " termination_ms BIGINT NOT NULL,"
    " version BIGINT NOT NULL DEFAULT 0,"
    " tuples_inserted BIGINT NOT NULL DEFAULT 0,"
    " state BYTEA NOT NULL,"
    " client_key TEXT NOT NULL DEFAULT '');\n"
    // A table made before clients were counted.
    "ALTER TABLE telod_instance ADD COLUMN IF NOT EXISTS client_key TEXT NOT NULL DEFAULT '';\n"
    "CREATE INDEX IF NOT EXISTS telod_instance_open ON telod_instance (id) WHERE NOT closed;\n"
    // The caps count a client's open instances; the sweep finds the ones
    // past their deadline.
    "CREATE INDEX IF NOT EXISTS telod_instance_client ON telod_instance (client_key) WHERE NOT closed;\n"
    "CREATE INDEX IF NOT EXISTS telod_instance_deadline ON telod_instance "
    "((last_activity + termination_ms)) WHERE NOT closed";

std::string PostgresRegistry::encode(const ProducerInstance& p) {
  Writer w;
  w.number(kFormat);
  w.number(p.connected);
  w.number(p.terminationIntervalMs);
  w.number(p.minRetentionPeriodMs);
  w.number(p.maxBufferSize);
  w.number(p.tupleChecking);
  w.number(p.autoInsertTimestamp);
  w.number(p.archiver);
  w.text(p.clientIdentity);
  w.text(p.clientKey);
  w.number(static_cast<long long>(p.declarations.size()));
  for (const auto& entry : p.declarations) {
    w.text(entry.first);
    w.text(entry.second.predicateText);
    w.text(entry.second.description);
    const auto& terms = entry.second.predicate.terms();
    w.number(static_cast<long long>(terms.size()));
    for (const auto& term : terms) {
      w.number(static_cast<long long>(term.first));
      w.number(static_cast<long long>(term.second.kind));
      w.text(term.second.text);
    }
  }
  return w.take();
}

void PostgresRegistry::decode(const std::string& bytes, ProducerInstance& p) {
  Reader r(bytes);
  const long long format = r.number();
  if (format != kFormat && format != 1) {
    throw storageError(MsgCat::MSG71, "instance state of another format");
  }
  p.connected = r.number() != 0;
  p.terminationIntervalMs = r.number();
  p.minRetentionPeriodMs = r.number();
  p.maxBufferSize = static_cast<int>(r.number());
  p.tupleChecking = r.number() != 0;
  p.autoInsertTimestamp = r.number() != 0;
  p.archiver = r.number() != 0;
  p.clientIdentity = r.text();
  p.clientKey = format >= 2 ? r.text() : std::string();
  p.declarations.clear();
  const long long count = r.number();
  for (long long i = 0; i < count; ++i) {
    const std::string table = r.text();
    ProducerInstance::Declaration d;
    d.predicateText = r.text();
    d.description = r.text();
    const long long terms = r.number();
    std::vector<std::pair<size_t, SqlValue>> bound;
    for (long long t = 0; t < terms; ++t) {
      const auto column = static_cast<size_t>(r.number());
      SqlValue value;
      const long long kind = r.number();
      if (kind < 0 || kind > static_cast<long long>(SqlValue::Kind::Null)) {
        throw storageError(MsgCat::MSG71, "instance state is damaged");
      }
      value.kind = static_cast<SqlValue::Kind>(kind);
      value.text = r.text();
      bound.emplace_back(column, std::move(value));
    }
    d.predicate = Predicate(std::move(bound));
    p.declarations.emplace(table, std::move(d));
  }
  if (!r.done()) throw storageError(MsgCat::MSG71, "instance state is damaged");
}

int PostgresRegistry::create(const Creation& creation) {
  PgPool::Lease lease = pool_.acquire();
  // At most once a second per replica, and whatever replica does it; and
  // once more before a cap refuses, so that no expired instance counts.
  const auto now = std::chrono::steady_clock::now();
  bool swept = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (now - lastSweep_ > std::chrono::seconds(1)) {
      lastSweep_ = now;
      swept = true;
    }
  }
  if (swept) expect(lease, run(lease, kSweep, {}), PGRES_COMMAND_OK);
  ProducerInstance instance;
  instance.terminationIntervalMs = creation.terminationIntervalMs;
  instance.clientIdentity = creation.clientIdentity;
  instance.clientKey = creation.clientKey;
  const std::string limit = std::to_string(kMaxInstances);
  // Past kMaxInstances the client's cap never binds first (and SIZE_MAX
  // would not fit the database's integers).
  const std::string clientLimit = std::to_string(std::min(creation.maxPerClient, kMaxInstances + 1));
  const std::string state = encode(instance);
  const std::string interval = std::to_string(creation.terminationIntervalMs);
  const char* const key = creation.clientKey.c_str();
  // A clash with an id any replica ever gave out (the primary key) is
  // answered by drawing again; with 2^31 ids that is rare, so the bound is
  // only against a table filled beyond reason.
  for (int attempt = 0; attempt < 64; ++attempt) {
    const std::string id = std::to_string(randomInstanceId());
    PgResult result = run(lease, kCreate,
                          {id.c_str(), interval.c_str(), state.data(), limit.c_str(), key,
                           clientLimit.c_str()},
                          {0, 0, static_cast<int>(state.size()), 0, 0, 0}, {0, 0, 1, 0, 0, 0});
    expect(lease, result, PGRES_COMMAND_OK);
    if (std::string(PQcmdTuples(result.get())) == "1") return std::atoi(id.c_str());
    PgResult open = run(lease, kOpen, {key});
    expect(lease, open, PGRES_TUPLES_OK);
    const bool clientFull =
        std::strtoull(PQgetvalue(open.get(), 0, 0), nullptr, 10) >= creation.maxPerClient;
    const bool full = std::strtoull(PQgetvalue(open.get(), 0, 1), nullptr, 10) >= kMaxInstances;
    if (!clientFull && !full) continue;  // the id was taken
    if (!swept) {
      swept = true;
      expect(lease, run(lease, kSweep, {}), PGRES_COMMAND_OK);
      continue;
    }
    throw clientFull ? tooManyForClient(creation.maxPerClient) : tooMany();
  }
  throw storageError(MsgCat::MSG15, "no free instance id");
}

bool PostgresRegistry::with(int id, const std::function<void(ProducerInstance&)>& work) {
  PgPool::Lease lease = pool_.acquire(PgPool::Commit::Lazy);
  const std::string idText = std::to_string(id);

  for (int attempt = 0; attempt < 100; ++attempt) {
    long long cachedVersion = -1;
    ProducerInstance instance;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = cache_.find(id);
      if (found != cache_.end()) {
        cachedVersion = found->second.version;
        instance = found->second.instance;
      }
    }
    const std::string versionText = std::to_string(cachedVersion);
    PgResult touched = run(lease, kTouch, {idText.c_str(), versionText.c_str()}, {}, {}, 1);
    expect(lease, touched, PGRES_TUPLES_OK);
    if (PQntuples(touched.get()) == 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      cache_.erase(id);
      return false;
    }
    const long long version = bigint(touched.get(), 0, 0);
    const long long tuples = bigint(touched.get(), 0, 1);
    if (!PQgetisnull(touched.get(), 0, 2)) decode(bytes(touched.get(), 0, 2), instance);
    instance.id = id;
    instance.tuplesInserted = tuples;
    const std::string before = encode(instance);

    ProducerInstance changed = instance;
    work(changed);
    const std::string after = encode(changed);
    const long long added = changed.tuplesInserted - tuples;

    if (after != before) {
      const std::string interval = std::to_string(changed.terminationIntervalMs);
      const std::string addedText = std::to_string(added);
      // Settings outlive a crash of the database server: a durable session.
      PgPool::Lease durable = pool_.acquire(PgPool::Commit::Durable);
      PgResult written = run(durable, kWrite,
                             {idText.c_str(), std::to_string(version).c_str(), after.data(),
                              interval.c_str(), addedText.c_str()},
                             {0, 0, static_cast<int>(after.size()), 0, 0}, {0, 0, 1, 0, 0});
      expect(durable, written, PGRES_COMMAND_OK);
      if (std::string(PQcmdTuples(written.get())) != "1") continue;  // changed meanwhile
      std::lock_guard<std::mutex> lock(mutex_);
      // Keeping what we wrote saves the next command the state's transfer.
      cache_[id] = Cached{version + 1, changed};
      return true;
    }
    if (added != 0) {
      const std::string addedText = std::to_string(added);
      PgResult counted = run(lease, kCount, {idText.c_str(), addedText.c_str()});
      expect(lease, counted, PGRES_COMMAND_OK);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // A bounded copy: past the bound it starts afresh (a copy only saves a
    // transfer, it is never trusted unchecked).
    if (cache_.size() >= kMaxInstances) cache_.clear();
    cache_[id] = Cached{version, instance};
    return true;
  }
  throw storageError(MsgCat::MSG71, "instance " + idText + " kept changing under this command");
}

bool PostgresRegistry::insert(int id, const RowBuilder& build, Storage&) {
  // The rows are made from this replica's copy of the instance and stored
  // in one transaction, one round trip, with kCheckInsert, which makes sure
  // the copy was current. A copy found out of date (or none) is refreshed
  // and the rows made again; a report the rows gave on a copy that may be
  // out of date is believed only after the refresh.
  const std::string idText = std::to_string(id);
  for (int attempt = 0; attempt < 3; ++attempt) {
    bool have = false;
    long long version = 0;
    ProducerInstance copy;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = cache_.find(id);
      if (found != cache_.end()) {
        have = true;
        version = found->second.version;
        copy = found->second.instance;
      }
    }
    if (have) {
      std::vector<Storage::Row> rows;
      bool built = false;
      try {
        rows = build(copy);
        built = true;
      } catch (...) {
        if (attempt > 0) throw;
      }
      if (built) {
        const std::string count = std::to_string(rows.size());
        const std::string versionText = std::to_string(version);
        PgPool::Lease::Call check;
        check.name = kCheckInsert.name;
        check.values = {idText.c_str(), count.c_str(), versionText.c_str()};
        if (storage_.storeChecked(rows, check, kCheckInsert.sql, kCheckInsert.parameters)) {
          return true;
        }
      }
    }
    // Marks activity, refreshes the copy, and tells whether it is live.
    if (!with(id, [](ProducerInstance&) {})) return false;
  }
  // Changed by others at every turn: the plain way.
  return ProducerRegistry::insert(id, build, storage_);
}

bool PostgresRegistry::close(int id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cache_.erase(id);
  }
  PgPool::Lease lease = pool_.acquire();
  const std::string idText = std::to_string(id);
  PgResult result = run(lease, kClose, {idText.c_str()});
  expect(lease, result, PGRES_TUPLES_OK);
  return PQntuples(result.get()) == 1 && std::string(PQgetvalue(result.get(), 0, 0)) == "t";
}

size_t PostgresRegistry::liveCount(const std::string& clientKey) {
  PgPool::Lease lease = pool_.acquire(PgPool::Commit::Lazy);
  PgResult result = run(lease, kLiveOf, {clientKey.c_str()});
  expect(lease, result, PGRES_TUPLES_OK);
  return static_cast<size_t>(std::strtoull(PQgetvalue(result.get(), 0, 0), nullptr, 10));
}

size_t PostgresRegistry::liveCount() {
  PgPool::Lease lease = pool_.acquire(PgPool::Commit::Lazy);
  PgResult result = run(lease, kLive, {});
  expect(lease, result, PGRES_TUPLES_OK);
  return static_cast<size_t>(std::strtoull(PQgetvalue(result.get(), 0, 0), nullptr, 10));
}

std::vector<ProducerInstance> PostgresRegistry::liveInstances() {
  PgPool::Lease lease = pool_.acquire(PgPool::Commit::Lazy);
  PgResult result = run(lease, kList, {}, {}, {}, 1);
  expect(lease, result, PGRES_TUPLES_OK);
  std::vector<ProducerInstance> live(static_cast<size_t>(PQntuples(result.get())));
  for (size_t i = 0; i < live.size(); ++i) {
    const int row = static_cast<int>(i);
    decode(bytes(result.get(), row, 2), live[i]);
    live[i].id = static_cast<int>(bigint(result.get(), row, 0));
    live[i].tuplesInserted = bigint(result.get(), row, 1);
  }
  return live;
}

}  // namespace telod
