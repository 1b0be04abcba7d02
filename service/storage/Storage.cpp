/*
 * Holds what the engines share: learning the schema from its file, checking values before an
 * engine's store() sees them, and tracking whether the database is full. Engines report each write
 * through full() or stored(), which flip one flag that health() reads.
 */
#include "storage/Storage.h"

#include <fstream>
#include <sstream>

#include "common/Metrics.h"
#include "common/ServiceLog.h"
#include "common/ServiceText.h"
#include "storage/SqliteHandles.h"
#include "storage/StorageError.h"
#include <zaminfo/common/MsgCat.h>
#include <zaminfo/common/TELOException.h>

namespace telod {

using zam::info::MsgCat;
using zam::info::TELOException;

namespace {

// Well-formed UTF-8 without zero bytes: such text reads back alike from
// every engine and every client.
bool storableText(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    unsigned long code = 0;
    const size_t length = ServiceText::utf8Sequence(text, i, code);
    // A zero length means no valid sequence starts here; returning also keeps the loop from
    // standing still.
    if (length == 0 || code == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace

TableSchema Storage::schemaFile(const std::string& schemaPath, std::string& script) {
  std::ifstream in(schemaPath, std::ios::binary);
  if (!in) throw storageError(MsgCat::MSG11, schemaPath);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw storageError(MsgCat::MSG11, schemaPath);
  // Handed out before the script is run, so the caller has the text even if a later step throws.
  script = text.str();

  sqlite3* opened = nullptr;
  const int rc = sqlite3_open_v2(":memory:", &opened, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                 nullptr);
  SqliteDatabase scratch(opened);
  if (rc != SQLITE_OK) throw storageError(MsgCat::MSG24, ":memory:");
  char* error = nullptr;
  if (sqlite3_exec(scratch.get(), script.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    // SQLite's message is copied into detail first, since sqlite3_free releases it before the
    // throw.
    const std::string detail = schemaPath + ": " + (error != nullptr ? error : "");
    sqlite3_free(error);
    throw storageError(MsgCat::MSG24, detail);
  }
  TableSchema schema = TableSchema::fromDatabase(scratch.get());
  // An empty script runs without error, so success above does not prove that a table exists.
  if (schema.tables().empty()) throw storageError(MsgCat::MSG24, schemaPath + ": no tables");
  return schema;
}

void Storage::insert(const std::vector<Row>& rows) {
  checkValues(rows);
  store(rows);
}

Storage::Health Storage::health() {
  // Asked first, so an unreachable database reports Unavailable even while the full flag is set.
  if (!reachable()) return Health::Unavailable;
  return full_.load(std::memory_order_acquire) ? Health::Full : Health::Ok;
}

void Storage::logTo(ServiceLog* log, std::string where) {
  std::lock_guard<std::mutex> lock(fullMutex_);
  log_ = log;
  where_ = std::move(where);
}

TELOException Storage::full(const std::string& reason) {
  if (!full_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(fullMutex_);
    // Several threads may pass the unlocked test together; the exchange under the lock lets just
    // one of them see false, so the metric rises by one and one line is logged per full spell.
    const bool began = !full_.exchange(true);
    if (began) Metrics::process().storageFull.add(1);
    if (began && log_ != nullptr && log_->info()) {
      log_->line("database " + where_ + " full, inserts refused until it can grow: " + reason);
    }
  }
  return storageError(MsgCat::MSG71, reason);
}

void Storage::stored() {
  // The common case, on every write: one load, no lock.
  if (!full_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(fullMutex_);
  const bool ended = full_.exchange(false);
  // Takes back the one that full() added, whether or not a log is set, so the metric returns to
  // its earlier value when the spell ends.
  if (ended) Metrics::process().storageFull.add(-1);
  if (ended && log_ != nullptr && log_->info()) {
    log_->line("database " + where_ + " stores inserts again");
  }
}

void Storage::checkValues(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    for (size_t i = 0; i < row.values.size(); ++i) {
      const SqlValue& value = row.values[i];
      // NULL is skipped because it carries no text; numbers are checked like strings, as both keep
      // their content in text.
      if (value.kind != SqlValue::Kind::Null && !storableText(value.text)) {
        throw storageError(MsgCat::MSG19, "the value for " + row.table->name + "." +
                                              row.table->columns[i] +
                                              " holds a zero byte or is not UTF-8 text");
      }
    }
  }
}

}  // namespace telod
