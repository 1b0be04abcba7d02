#include "Storage.h"

#include <fstream>
#include <sstream>

#include <zaminfo/common/MsgCat.h>
#include <zaminfo/common/TELOException.h>

namespace telod {

using zam::info::MsgCat;
using zam::info::TELOException;

namespace {

const char* const kType = "ProducerException";

TELOException storageError(const std::string& message, const std::string& detail) {
  return TELOException(message + detail, kType, MsgCat::SERVLET, false);
}

// Closes a connection opened in a scope that may throw.
struct Connection {
  sqlite3* db = nullptr;
  ~Connection() { sqlite3_close(db); }
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw storageError(MsgCat::MSG11, path);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw storageError(MsgCat::MSG11, path);
  return text.str();
}

void runScript(sqlite3* db, const std::string& script, const std::string& where) {
  char* error = nullptr;
  if (sqlite3_exec(db, script.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string detail = where + ": " + (error != nullptr ? error : sqlite3_errmsg(db));
    sqlite3_free(error);
    throw storageError(MsgCat::MSG24, detail);
  }
}

}  // namespace

Storage::Storage(const std::string& path, const std::string& schemaPath) {
  const std::string script = readFile(schemaPath);

  // What the schema file defines, learnt on a scratch database.
  {
    Connection scratch;
    if (sqlite3_open_v2(":memory:", &scratch.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
      throw storageError(MsgCat::MSG24, ":memory:");
    }
    runScript(scratch.db, script, schemaPath);
    schema_ = TableSchema::fromDatabase(scratch.db);
  }
  if (schema_.tables().empty()) throw storageError(MsgCat::MSG24, schemaPath + ": no tables");

  const std::string name = path.empty() ? ":memory:" : path;
  Connection real;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(name.c_str(), &real.db, flags, nullptr) != SQLITE_OK) {
    throw storageError(MsgCat::MSG24, name + ": " +
                                          (real.db ? sqlite3_errmsg(real.db) : "out of memory"));
  }
  sqlite3_busy_timeout(real.db, 5000);
  if (name != ":memory:") {
    // WAL lets `telod show` read while producers write; NORMAL syncing keeps
    // the database consistent after a crash of the service and costs no
    // fsync per transaction (a power loss may drop the last ones).
    runScript(real.db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", name);
  }
  runScript(real.db, script, schemaPath);

  // An existing database whose table has other columns than the schema file
  // says would take rows in the wrong places: refuse to start instead.
  const TableSchema actual = TableSchema::fromDatabase(real.db);
  for (const TableSchema::Table& table : schema_.tables()) {
    const TableSchema::Table* found = actual.find(table.name);
    if (found == nullptr || found->columns != table.columns) {
      throw storageError(MsgCat::MSG107, table.name);
    }
  }
  db_ = real.db;
  real.db = nullptr;
  try {
    begin_ = prepare("BEGIN IMMEDIATE");
    commit_ = prepare("COMMIT");
    rollback_ = prepare("ROLLBACK");
    savepoint_ = prepare("SAVEPOINT command");
    rollbackTo_ = prepare("ROLLBACK TO command");
    release_ = prepare("RELEASE command");
  } catch (...) {
    finalizeAll();
    throw;
  }
}

void Storage::finalizeAll() {
  for (auto& entry : statements_) sqlite3_finalize(entry.second);
  for (sqlite3_stmt* statement : {begin_, commit_, rollback_, savepoint_, rollbackTo_, release_}) {
    sqlite3_finalize(statement);
  }
  sqlite3_close(db_);
}

Storage::~Storage() { finalizeAll(); }

bool Storage::healthy() { return db_ != nullptr; }

sqlite3_stmt* Storage::prepare(const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) {
    throw storageError(MsgCat::MSG36, sqlite3_errmsg(db_));
  }
  return statement;
}

void Storage::run(sqlite3_stmt* statement) {
  const int rc = sqlite3_step(statement);
  sqlite3_reset(statement);
  if (rc != SQLITE_DONE) throw storageError(MsgCat::MSG36, sqlite3_errmsg(db_));
}

sqlite3_stmt* Storage::statementFor(const TableSchema::Table& table) {
  auto found = statements_.find(table.name);
  if (found != statements_.end()) return found->second;
  // Built from the schema's own names only; the values are parameters.
  std::string sql = "INSERT INTO " + TableSchema::quote(table.name) + " (";
  std::string marks;
  for (size_t i = 0; i < table.columns.size(); ++i) {
    sql += (i ? ", " : "") + TableSchema::quote(table.columns[i]);
    marks += i ? ", ?" : "?";
  }
  sql += ") VALUES (" + marks + ")";
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    throw storageError(MsgCat::MSG36, sqlite3_errmsg(db_));
  }
  statements_.emplace(table.name, statement);
  return statement;
}

void Storage::store(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    sqlite3_stmt* statement = statementFor(*row.table);
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    for (size_t i = 0; i < row.values.size(); ++i) {
      const SqlValue& value = row.values[i];
      const int at = static_cast<int>(i) + 1;
      // Numbers are bound as their text too: the column's affinity turns
      // them into numbers where the schema asks for it, and a TEXT column
      // keeps them exactly as the producer wrote them.
      const int rc = value.kind == SqlValue::Kind::Null
                         ? sqlite3_bind_null(statement, at)
                         : sqlite3_bind_text(statement, at, value.text.data(),
                                             static_cast<int>(value.text.size()),
                                             SQLITE_TRANSIENT);
      if (rc != SQLITE_OK) throw storageError(MsgCat::MSG36, sqlite3_errmsg(db_));
    }
    const int rc = sqlite3_step(statement);
    sqlite3_reset(statement);
    if (rc != SQLITE_DONE) throw storageError(MsgCat::MSG36, sqlite3_errmsg(db_));
  }
}

void Storage::writeBatch(const std::vector<Job*>& batch) {
  try {
    run(begin_);
  } catch (...) {
    for (Job* job : batch) job->error = std::current_exception();
    return;
  }
  // Each command is a savepoint inside the batch's transaction, so that a
  // failing command takes back its own rows and nobody else's. Should the
  // savepoints themselves fail, the batch as a whole is undone.
  std::exception_ptr broken;
  for (Job* job : batch) {
    try {
      run(savepoint_);
    } catch (...) {
      broken = std::current_exception();
      break;
    }
    try {
      store(*job->rows);
    } catch (...) {
      job->error = std::current_exception();
      try {
        run(rollbackTo_);
      } catch (...) {
        broken = std::current_exception();
        break;
      }
    }
    try {
      run(release_);
    } catch (...) {
      broken = std::current_exception();
      break;
    }
  }
  if (!broken) {
    try {
      run(commit_);
    } catch (...) {
      broken = std::current_exception();
    }
  }
  if (broken) {
    // Nothing of the batch stays; every command in it is told so. A failed
    // COMMIT may already have ended the transaction.
    if (!sqlite3_get_autocommit(db_)) {
      sqlite3_step(rollback_);
      sqlite3_reset(rollback_);
    }
    for (Job* job : batch) {
      if (!job->error) job->error = broken;
    }
  }
}

void Storage::insert(const std::vector<Row>& rows) {
  // Group commit: commands that arrive while a transaction is being written
  // wait, and the next writer stores all of them in one transaction. Under
  // load this turns many small commits into few larger ones, done by one
  // thread at a time, which is what SQLite does fastest.
  Job job;
  job.rows = &rows;
  std::unique_lock<std::mutex> lock(mutex_);
  queue_.push_back(&job);
  while (!job.done && writing_) written_.wait(lock);
  if (!job.done) {
    writing_ = true;
    while (!job.done) {
      std::vector<Job*> batch;
      batch.swap(queue_);
      lock.unlock();
      writeBatch(batch);
      lock.lock();
      for (Job* done : batch) done->done = true;
    }
    writing_ = false;
    written_.notify_all();
  }
  if (job.error) std::rethrow_exception(job.error);
}

}  // namespace telod
