/*
 * Reads the table and column names out of an open SQLite database and answers lookups on them.
 * fromDatabase first lists the tables, then asks for the columns of each; find and columnIndex
 * later search those lists from the front with sameName. An SQLite error on the way throws through
 * fail, so a half-read schema is never returned.
 */
#include "storage/TableSchema.h"

#include "storage/SqliteHandles.h"

#include <cctype>

#include <zaminfo/common/MsgCat.h>
#include <zaminfo/common/TELOException.h>

namespace telod {

using zam::info::MsgCat;
using zam::info::TELOException;

namespace {

[[noreturn]] void fail(sqlite3* db) {
  // sqlite3_errmsg tells of the latest call on db, so this must run before another call on that
  // connection.
  throw TELOException(MsgCat::MSG71 + sqlite3_errmsg(db), "ProducerException", MsgCat::SERVLET,
                      false);
}

}  // namespace

// Request texts may carry zero bytes, which strcasecmp would take for their
// end.
bool TableSchema::sameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // A negative char would be out of range for tolower, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

int TableSchema::Table::columnIndex(const std::string& column) const {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (sameName(columns[i], column)) return static_cast<int>(i);
  }
  return -1;
}

TableSchema TableSchema::fromDatabase(sqlite3* db) {
  TableSchema schema;
  {
    sqlite3_stmt* prepared = nullptr;
    // An unescaped underscore is a wildcard in LIKE: with the escape, sqlite_sequence is left out
    // but a table named sqlites stays in.
    const int made = sqlite3_prepare_v2(
        db,
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
        "'sqlite\\_%' ESCAPE '\\' ORDER BY name",
        -1, &prepared, nullptr);
    const SqliteStatement tables(prepared);
    if (made != SQLITE_OK) fail(db);
    int rc;
    while ((rc = sqlite3_step(tables.get())) == SQLITE_ROW) {
      schema.tables_.push_back(Table{columnText(tables.get(), 0), {}});
    }
    if (rc != SQLITE_DONE) fail(db);
  }
  for (Table& table : schema.tables_) {
    sqlite3_stmt* prepared = nullptr;
    // pragma_table_info takes the table name as a bound value.
    const int made = sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_info(?1) ORDER BY cid",
                                        -1, &prepared, nullptr);
    const SqliteStatement columns(prepared);
    if (made != SQLITE_OK ||
        sqlite3_bind_text(columns.get(), 1, table.name.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK) {
      fail(db);
    }
    int rc;
    while ((rc = sqlite3_step(columns.get())) == SQLITE_ROW) {
      // ORDER BY cid gives the declared order, which makes columnIndex's result the column's real
      // position.
      table.columns.push_back(columnText(columns.get(), 0));
    }
    if (rc != SQLITE_DONE) fail(db);
  }
  return schema;
}

const TableSchema::Table* TableSchema::find(const std::string& name) const {
  for (const Table& table : tables_) {
    // The pointer leads into tables_, so it is good only while this schema lives.
    if (sameName(table.name, name)) return &table;
  }
  return nullptr;
}

std::string TableSchema::quote(const std::string& identifier) {
  std::string quoted = "\"";
  for (char c : identifier) {
    // For example, a"b becomes "a""b".
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace telod
