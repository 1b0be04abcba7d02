/*
 * Opens connections and prepares statements, handing each raw handle to its owner, and turns
 * SQLite's error codes into exceptions.
 */
#include "storage/SqliteHandles.h"

#include <zaminfo/common/MsgCat.h>
#include <zaminfo/common/TELOException.h>

namespace telod {

using zam::info::MsgCat;
using zam::info::TELOException;

SqliteDatabase openReadOnly(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  // Owned before rc is looked at, because SQLite can hand back a connection even when opening
  // fails, and it must still be closed.
  SqliteDatabase db(raw);
  if (rc != SQLITE_OK) {
    throw TELOException(MsgCat::MSG35 + path + ": " + (raw ? sqlite3_errmsg(raw) : "out of memory"));
  }
  sqlite3_busy_timeout(raw, 5000);
  return db;
}

SqliteStatement prepareStatement(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    throw TELOException(MsgCat::MSG36 + sqlite3_errmsg(db));
  }
  return SqliteStatement(raw);
}

std::string columnText(sqlite3_stmt* statement, int column, const char* ifNull) {
  // Text is fetched before the byte count: sqlite3_column_text may convert the value, and the
  // count must be that of the converted text.
  const unsigned char* text = sqlite3_column_text(statement, column);
  if (text == nullptr) return ifNull;
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(statement, column)));
}

}  // namespace telod
