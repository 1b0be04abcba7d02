/*
 * Groups job records into runs and writes them to telod's tables in batches. setUp() creates the
 * tables and replays older records through the path that live ones take: begin(), note() per
 * record, then finish(); live batches end with committed() once their transaction is through.
 * note() picks the run with find() or create() and folds the record into the summary held in
 * runs_, and finish() turns those summaries into inserts, updates and count changes. jobs_ refers
 * to runs by id and startedIn_ points into jobs_, so they are dropped together, by forget().
 */
#include "engines/sqlite/SqliteRuns.h"

#include <algorithm>

#include "storage/StorageError.h"
#include <zaminfo/common/MsgCat.h>

namespace telod {

using zam::info::MsgCat;

namespace {

constexpr const char* kWhereJob = " WHERE site = ?1 AND db = ?2 AND job = ?3 AND ident = ?4";

void bindText(sqlite3_stmt* s, int at, const std::string& text) {
  sqlite3_bind_text(s, at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// The reset comes first because SQLite refuses to bind to a statement that has been stepped and
// not reset. A fifth parameter, where there is one, is left to the caller.
void bindJob(sqlite3_stmt* s, const JobRuns::Record& r) {
  sqlite3_reset(s);
  bindText(s, 1, r.site);
  bindText(s, 2, r.database);
  bindText(s, 3, r.job);
  bindText(s, 4, r.identity);
}

void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string why = error != nullptr ? error : sqlite3_errmsg(db);
    sqlite3_free(error);
    throw storageError(MsgCat::MSG24, "job runs: " + why);
  }
}

}  // namespace

long long SqliteRuns::setUp(sqlite3* db, const TableSchema& schema) {
  // The write lock is taken at once, so no other process can build the runs between the check for
  // the 'runs' row and the build.
  exec(db, "BEGIN IMMEDIATE");
  try {
    // A telod_run made before retention gets its columns first: the
    // indexes below name them.
    SqliteStatement old = prepareStatement(
        db, "SELECT (SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'telod_run') "
            "- (SELECT count(*) FROM pragma_table_info('telod_run') WHERE name = 'arrived')");
    // The table count less the column count: 1 - 0 = 1 means telod_run exists without arrived, 1 -
    // 1 = 0 that it has the column, 0 - 0 = 0 that there is no table yet.
    if (sqlite3_step(old.get()) == SQLITE_ROW && sqlite3_column_int64(old.get(), 0) == 1) {
      exec(db, JobRuns::retentionColumnsSql());
    }
    old.reset();
    exec(db, JobRuns::tablesSql(JobRuns::kSqlite));
    SqliteStatement built = prepareStatement(db, "SELECT 1 FROM telod_meta WHERE name = 'runs'");
    if (sqlite3_step(built.get()) == SQLITE_ROW) {
      exec(db, "COMMIT");
      return -1;
    }
    long long count = 0;
    const TableSchema::Table* table = schema.find(JobRuns::kTable);
    const JobRuns::Columns columns =
        table != nullptr ? JobRuns::locate(*table) : JobRuns::Columns();
    if (columns.valid) {
      SqliteRuns runs(db);
      // Every job's records in time-stamp order, a second's in the order
      // they were stored (a start record first).
      SqliteStatement all = prepareStatement(
          db, "SELECT tarnDatabaseHost, tarnDatabaseName, tarnJobId, paramGroup, paramName, "
              "paramValue, timeStamp FROM tarnJobExOutMessage ORDER BY tarnDatabaseHost, "
              "tarnDatabaseName, tarnJobId, timeStamp, rowid");
      // These are positions in the SELECT above, not in the job table. Identity is not among them,
      // so fromRow() is given an empty one.
      JobRuns::Columns at;
      at.valid = true;
      at.site = 0, at.database = 1, at.job = 2, at.group = 3, at.name = 4, at.value = 5, at.time = 6;
      int rc;
      std::vector<SqlValue> values(7);
      std::string error;
      runs.begin();
      while ((rc = sqlite3_step(all.get())) == SQLITE_ROW) {
        for (int c = 0; c < 7; ++c) {
          const bool null = sqlite3_column_type(all.get(), c) == SQLITE_NULL;
          values[static_cast<size_t>(c)].kind = null ? SqlValue::Kind::Null : SqlValue::Kind::String;
          values[static_cast<size_t>(c)].text = columnText(all.get(), c);
        }
        if (runs.note(JobRuns::fromRow(at, values, ""), error) != SQLITE_DONE) {
          throw storageError(MsgCat::MSG24, "job runs: " + error);
        }
        // Batches of a bounded size: what a batch holds is in memory.
        if (++count % 10000 == 0) {
          if (runs.finish(error) != SQLITE_DONE) throw storageError(MsgCat::MSG24, "job runs: " + error);
          runs.begin();
        }
      }
      if (rc == SQLITE_DONE && runs.finish(error) != SQLITE_DONE) {
        throw storageError(MsgCat::MSG24, "job runs: " + error);
      }
      if (rc != SQLITE_DONE) throw storageError(MsgCat::MSG24, std::string("job runs: ") + sqlite3_errmsg(db));
    }
    // Written in the same transaction as the runs, so a build that fails leaves no mark and is
    // done again by the next setUp(). The mark is also set when there was no usable job table to
    // build from; 0 is then returned.
    exec(db, "INSERT INTO telod_meta (name, value) VALUES ('runs', '1')");
    exec(db, "COMMIT");
    return count;
  } catch (...) {
    // Some SQLite errors end the transaction by themselves, and a ROLLBACK would then fail.
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

namespace {

// The columns a run is read with: id, start_t, ord, then the summary's.
std::string summaryColumns() {
  std::string out = "id, start_t, ord";
  for (const char* column : JobRuns::kSummaryColumns) out += std::string(", ") + column;
  return out;
}

}  // namespace

SqliteRuns::SqliteRuns(sqlite3* db) : db_(db) {
  // The three lookups share one column list because read() takes their rows by position. latest_
  // and before_ sort as later() compares, so that runs in the table and runs in memory are ranked
  // alike.
  const std::string select = "SELECT " + summaryColumns() + " FROM telod_run" + kWhereJob;
  latest_ = prepareStatement(db, select + " AND start_t IS NOT NULL ORDER BY start_t DESC, ord DESC LIMIT 1");
  before_ = prepareStatement(db, select + " AND start_t <= ?5 ORDER BY start_t DESC, ord DESC LIMIT 1");
  headless_ = prepareStatement(db, select + " AND start_t IS NULL");
  // In a second with no run max(ord) is NULL, and coalesce makes the ordinal 0. Ordinals 0 and 2
  // there give 3.
  sameStart_ = prepareStatement(db, std::string("SELECT coalesce(max(ord) + 1, 0) FROM telod_run") +
                                        kWhereJob + " AND start_t = ?5");
  lastId_ = prepareStatement(db, "SELECT coalesce(max(id), 0) FROM telod_run");
  std::string insert = "INSERT INTO telod_run (id, site, db, job, ident, run_key, start_t, ord";
  std::string marks = "?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8";
  for (unsigned c = 0; c < JobRuns::kColumnCount; ++c) {
    insert += std::string(", ") + JobRuns::kSummaryColumns[c];
    marks += ", ?" + std::to_string(c + 9);
  }
  create_ = prepareStatement(db, insert + ") VALUES (" + marks + ")");
  record_ = prepareStatement(
      db, "INSERT INTO telod_record (run, t, grp, name, value) VALUES (?1, ?2, ?3, ?4, ?5)");
  count_ = prepareStatement(db, "INSERT INTO telod_run_count (state, n) VALUES (?1, ?2) "
                                "ON CONFLICT (state) DO UPDATE SET n = n + excluded.n");
}

// SQLITE_OK is turned into SQLITE_ERROR, since SqliteStorage::store() would take it for success
// and commit.
int SqliteRuns::fail(std::string& error) {
  error = sqlite3_errmsg(db_);
  return sqlite3_errcode(db_) == SQLITE_OK ? SQLITE_ERROR : sqlite3_errcode(db_);
}

long long SqliteRuns::dataVersion() const {
  // The pager's count of changes to the file, by any connection and by
  // this one (PRAGMA data_version counts only others': it would miss
  // retention's transactions on this connection).
  unsigned int version = 0;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK) return -1;
  return version;
}

void SqliteRuns::begin() {
  // Unchanged since the last batch's commit: nobody else wrote since.
  const long long version = dataVersion();
  // The size is checked only between batches, since dropping runs in an open one would lose folds
  // not yet written. store() calls this after BEGIN IMMEDIATE, so no other connection can write
  // between the version check and the batch.
  if (seenVersion_ < 0 || version != seenVersion_ || runs_.size() > kMostHeld) forget();
  // Stays -1 until committed() sets it, so a batch given up anywhere, even before finish(), makes
  // the next begin() drop everything.
  seenVersion_ = -1;
}

// The ids in jobs_ are looked up with runs_.at(), which throws on a missing one, so runs_ must not
// be cleared alone. nextId_ goes too, as another writer may have used that id.
void SqliteRuns::forget() {
  jobs_.clear();
  runs_.clear();
  touched_.clear();
  startedIn_.clear();
  nextId_ = 0;
  seenVersion_ = -1;
}

// Makes what the batch wrote the baseline of the next: its runs are no longer fresh, so later
// changes update them, and before holds the end state already counted. The version is taken last,
// after the commit has moved it.
void SqliteRuns::committed() {
  for (long long id : touched_) {
    Held& held = runs_.at(id);
    held.fresh = false;
    held.changed = 0;
    held.before = held.summary.endState;
    held.touched = false;
  }
  touched_.clear();
  for (Job* job : startedIn_) job->fresh.clear();
  startedIn_.clear();
  seenVersion_ = dataVersion();
}

SqliteRuns::Held* SqliteRuns::later(Held* a, Held* b) const {
  if (a == nullptr || b == nullptr) return a != nullptr ? a : b;
  const JobRuns::Summary& x = a->summary;
  const JobRuns::Summary& y = b->summary;
  return x.start > y.start || (x.start == y.start && x.ord > y.ord) ? a : b;
}

// nullptr with *none false means that SQLite failed. The statement is reset on every path, ready
// to be bound again. The pointer stays good while other runs are added, as an unordered_map does
// not move its elements.
SqliteRuns::Held* SqliteRuns::read(sqlite3_stmt* s, bool* none, std::string& error) {
  *none = false;
  const int rc = sqlite3_step(s);
  if (rc != SQLITE_ROW) {
    sqlite3_reset(s);
    if (rc == SQLITE_DONE) {
      *none = true;
    } else {
      fail(error);
    }
    return nullptr;
  }
  const long long id = sqlite3_column_int64(s, 0);
  auto held = runs_.find(id);
  // What the batch holds is newer than what the table says.
  if (held != runs_.end()) {
    sqlite3_reset(s);
    return &held->second;
  }
  Held& h = runs_[id];
  JobRuns::Summary& summary = h.summary;
  summary.id = id;
  summary.hasStart = sqlite3_column_type(s, 1) != SQLITE_NULL;
  summary.start = sqlite3_column_int64(s, 1);
  summary.ord = sqlite3_column_int64(s, 2);
  // The summary's columns follow id, start_t and ord, so column c is at c + 3.
  for (unsigned c = 0; c < JobRuns::kColumnCount; ++c) {
    const int at = static_cast<int>(c) + 3;
    const JobRuns::Field f = JobRuns::field(summary, static_cast<JobRuns::Column>(c));
    if (f.integer != nullptr) *f.integer = sqlite3_column_int64(s, at);
    if (f.real != nullptr) *f.real = sqlite3_column_double(s, at);
    if (f.text != nullptr) *f.text = columnText(s, at);
    if (f.isSet != nullptr) *f.isSet = sqlite3_column_type(s, at) != SQLITE_NULL;
  }
  h.before = summary.endState;
  sqlite3_reset(s);
  return &h;
}

bool SqliteRuns::knowLatest(Job& job, const JobRuns::Record& r, std::string& error) {
  if (job.latest >= 0) return true;
  bool none = false;
  bindJob(latest_.get(), r);
  Held* latest = read(latest_.get(), &none, error);
  if (latest == nullptr && !none) return false;
  for (long long id : job.fresh) {
    Held& fresh = runs_.at(id);
    if (fresh.summary.hasStart) latest = later(latest, &fresh);
  }
  // 0 can mean none because create() gives out ids from 1, and it keeps the lookup from being
  // repeated.
  job.latest = latest != nullptr ? latest->summary.id : 0;
  return true;
}

// With starts at 100 and 200, a record of 250 joins the run of 200, one of 150 goes through
// before_ to the run of 100, and one of 50 belongs to the run without a start.
SqliteRuns::Held* SqliteRuns::find(Job& job, const JobRuns::Record& r, std::string& error) {
  bool none = false;
  if (!knowLatest(job, r, error)) return nullptr;
  if (job.latest > 0) {
    Held& latest = runs_.at(job.latest);
    // Records mostly come in order: the latest run takes them.
    if (r.time >= latest.summary.start) return &latest;
    bindJob(before_.get(), r);
    sqlite3_bind_int64(before_.get(), 5, r.time);
    Held* earlier = read(before_.get(), &none, error);
    if (earlier == nullptr && !none) return nullptr;
    // before_ sees only rows in the table; runs this batch started are inserted by finish() and
    // must be compared here.
    for (long long id : job.fresh) {
      Held& fresh = runs_.at(id);
      if (fresh.summary.hasStart && fresh.summary.start <= r.time) earlier = later(earlier, &fresh);
    }
    if (earlier != nullptr) return earlier;
  }
  // Older than every start: the run without one, made when first needed.
  if (job.headless < 0) {
    bindJob(headless_.get(), r);
    Held* headless = read(headless_.get(), &none, error);
    if (headless == nullptr && !none) return nullptr;
    job.headless = headless != nullptr ? headless->summary.id : 0;
  }
  if (job.headless > 0) return &runs_.at(job.headless);
  return create(job, r, false, error);
}

SqliteRuns::Held* SqliteRuns::create(Job& job, const JobRuns::Record& r, bool start, std::string& error) {
  long long ord = 0;
  if (start && !knowLatest(job, r, error)) return nullptr;
  // The next ordinal of the start's second: one past the greatest there,
  // which is their count until retention removes one of them (a count
  // would then give a later run's ordinal, and key, again). A start later
  // than the job's latest, as nearly every one is, shares its second with
  // no run.
  if (start && job.latest > 0 && r.time <= runs_.at(job.latest).summary.start) {
    sqlite3_stmt* s = sameStart_.get();
    bindJob(s, r);
    sqlite3_bind_int64(s, 5, r.time);
    if (sqlite3_step(s) != SQLITE_ROW) {
      fail(error);
      sqlite3_reset(s);
      return nullptr;
    }
    ord = sqlite3_column_int64(s, 0);
    sqlite3_reset(s);
    // If the table gives 1 and the batch has already started a run with ordinal 1 in that second,
    // this one gets 2.
    for (long long id : job.fresh) {
      const JobRuns::Summary& fresh = runs_.at(id).summary;
      if (fresh.hasStart && fresh.start == r.time) ord = std::max(ord, fresh.ord + 1);
    }
  }
  // Read once and then counted on in memory, as the batch's own runs are not in the table until
  // finish(). A greatest id of 41 makes this run 42.
  if (nextId_ == 0) {
    sqlite3_stmt* s = lastId_.get();
    if (sqlite3_step(s) != SQLITE_ROW) {
      fail(error);
      sqlite3_reset(s);
      return nullptr;
    }
    nextId_ = sqlite3_column_int64(s, 0) + 1;
    sqlite3_reset(s);
  }
  const long long id = nextId_++;
  Held& held = runs_[id];
  held.summary = JobRuns::started(id, start, r.time, ord);
  held.fresh = true;
  held.site = r.site;
  held.database = r.database;
  held.job = r.job;
  held.identity = r.identity;
  held.key = JobRuns::key(r, start ? &r.time : nullptr, ord);
  if (job.fresh.empty()) startedIn_.push_back(&job);
  job.fresh.push_back(id);
  if (!start) {
    job.headless = id;
  } else if (job.latest == 0 || r.time >= runs_.at(job.latest).summary.start) {
    // The latest start, or a later one of the same second: the new latest.
    job.latest = id;
  }
  return &held;
}

// One statement is kept per set of columns. A mask with bits 0 and 3 gives two assignments, ?1 and
// ?2, and the id as ?3; finish() binds in the same ascending order. The mask must not be 0, which
// would leave SET empty.
sqlite3_stmt* SqliteRuns::update(unsigned changed, std::string& error) {
  auto found = updates_.find(changed);
  if (found != updates_.end()) return found->second.get();
  std::string sql = "UPDATE telod_run SET ";
  int at = 0;
  for (unsigned c = 0; c < JobRuns::kColumnCount; ++c) {
    if ((changed & (1u << c)) == 0) continue;
    if (at > 0) sql += ", ";
    sql += std::string(JobRuns::kSummaryColumns[c]) + " = ?" + std::to_string(++at);
  }
  sql += " WHERE id = ?" + std::to_string(++at);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    fail(error);
    return nullptr;
  }
  updates_[changed].reset(statement);
  return statement;
}

int SqliteRuns::note(const JobRuns::Record& r, std::string& error) {
  jobKey_.clear();
  for (const std::string* part : {&r.site, &r.database, &r.job, &r.identity}) {
    jobKey_ += *part;
    // The separator keeps "ab", "c" apart from "a", "bc".
    jobKey_ += '\x1F';
  }
  Job& job = jobs_[jobKey_];
  Held* held = r.name == "E_HOST" ? create(job, r, true, error) : find(job, r, error);
  if (held == nullptr) return fail(error);
  if (!held->touched) {
    held->touched = true;
    touched_.push_back(held->summary.id);
  }

  sqlite3_stmt* s = record_.get();
  sqlite3_reset(s);
  sqlite3_bind_int64(s, 1, held->summary.id);
  sqlite3_bind_int64(s, 2, r.time);
  // A missing group or value is stored as NULL, distinct from an empty one. It has to be bound
  // each time, because a reset keeps the last record's bindings.
  r.hasGroup ? bindText(s, 3, r.group) : (void)sqlite3_bind_null(s, 3);
  bindText(s, 4, r.name);
  r.hasValue ? bindText(s, 5, r.value) : (void)sqlite3_bind_null(s, 5);
  const int rc = sqlite3_step(s);
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) return fail(error);
  // The bits add up over the batch: records that change columns 0 and 2 leave the mask 5.
  held->changed |= JobRuns::fold(held->summary, r);
  return SQLITE_DONE;
}

// Writes each touched run that is new or changed and gathers count differences, which are written
// after the loop. The first failure ends the work and drops everything held, as the summaries
// would be ahead of the table.
int SqliteRuns::finish(std::string& error) {
  // Ended runs are counted by state; open ones are few and counted from
  // their index when asked.
  std::unordered_map<std::string, long long> counts;
  int rc = SQLITE_DONE;
  for (long long id : touched_) {
    Held& held = runs_.at(id);
    if (held.changed == 0 && !held.fresh) continue;
    // A fresh run is inserted whole; a read one updated in what changed.
    const unsigned columns = held.fresh ? (1u << JobRuns::kColumnCount) - 1 : held.changed;
    sqlite3_stmt* s = held.fresh ? create_.get() : update(columns, error);
    if (s == nullptr) {
      rc = SQLITE_ERROR;
      break;
    }
    int at = 0;
    if (held.fresh) {
      sqlite3_reset(s);
      sqlite3_bind_int64(s, ++at, held.summary.id);
      for (const std::string* text : {&held.site, &held.database, &held.job, &held.identity, &held.key}) {
        bindText(s, ++at, *text);
      }
      held.summary.hasStart ? sqlite3_bind_int64(s, ++at, held.summary.start) : sqlite3_bind_null(s, ++at);
      sqlite3_bind_int64(s, ++at, held.summary.ord);
    }
    for (unsigned c = 0; c < JobRuns::kColumnCount; ++c) {
      if ((columns & (1u << c)) == 0) continue;
      const JobRuns::Field f = JobRuns::field(held.summary, static_cast<JobRuns::Column>(c));
      ++at;
      // An unset field is stored as NULL, which read() turns back into not set.
      if (f.isSet != nullptr && !*f.isSet) {
        sqlite3_bind_null(s, at);
      } else if (f.integer != nullptr) {
        sqlite3_bind_int64(s, at, *f.integer);
      } else if (f.real != nullptr) {
        sqlite3_bind_double(s, at, *f.real);
      } else {
        bindText(s, at, *f.text);
      }
    }
    if (!held.fresh) sqlite3_bind_int64(s, ++at, held.summary.id);
    rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) {
      rc = fail(error);
      break;
    }
    // An open run has an empty end state and is not counted. A run that goes from state A to B
    // gives A -1 and B +1; one that first ends in A gives only A +1.
    if (held.before != held.summary.endState) {
      if (!held.before.empty()) --counts[held.before];
      if (!held.summary.endState.empty()) ++counts[held.summary.endState];
    }
  }
  for (const auto& count : counts) {
    if (rc != SQLITE_DONE) break;
    // One run leaving a state and another entering it cancel out.
    if (count.second == 0) continue;
    sqlite3_stmt* s = count_.get();
    sqlite3_reset(s);
    bindText(s, 1, count.first);
    sqlite3_bind_int64(s, 2, count.second);
    rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) rc = fail(error);
  }
  // Written, not yet committed: held on only once committed() says so.
  if (rc != SQLITE_DONE) forget();
  return rc;
}

}  // namespace telod
