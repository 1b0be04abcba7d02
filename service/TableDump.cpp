#include "TableDump.h"

#include <sqlite3.h>

#include <algorithm>
#include <vector>

#include "PostgresStorage.h"
#include "Storage.h"
#include "TableSchema.h"
#include <zaminfo/common/MsgCat.h>
#include <zaminfo/common/TELOException.h>

namespace telod {

using zam::info::MsgCat;
using zam::info::TELOException;

namespace {

struct Handles {
  sqlite3* db = nullptr;
  sqlite3_stmt* rows = nullptr;
  ~Handles() {
    sqlite3_finalize(rows);
    sqlite3_close(db);
  }
};

// Display width in characters: UTF-8 continuation bytes take no column.
size_t width(const std::string& text) {
  size_t columns = 0;
  for (unsigned char c : text) columns += (c & 0xC0) != 0x80;
  return columns;
}

// Control characters would break the alignment (or drive the terminal).
std::string printable(const unsigned char* text, int length) {
  std::string out;
  for (int i = 0; i < length; ++i) {
    const unsigned char c = text[i];
    out += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
  }
  return out;
}

// The rows of a table of a SQLite service database, opened read-only.
void readSqlite(const std::string& databasePath, const std::string& tableName,
                std::vector<std::string>& header, std::vector<std::vector<std::string>>& cells) {
  Handles h;
  if (sqlite3_open_v2(databasePath.c_str(), &h.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    throw TELOException(MsgCat::MSG35 + databasePath + ": " +
                        (h.db ? sqlite3_errmsg(h.db) : "out of memory"));
  }
  sqlite3_busy_timeout(h.db, 5000);
  const TableSchema schema = TableSchema::fromDatabase(h.db);
  const TableSchema::Table* table = schema.find(tableName);
  if (table == nullptr) throw TELOException(MsgCat::MSG41 + tableName);

  const std::string sql = "SELECT * FROM " + TableSchema::quote(table->name) + " ORDER BY rowid";
  if (sqlite3_prepare_v2(h.db, sql.c_str(), -1, &h.rows, nullptr) != SQLITE_OK) {
    throw TELOException(MsgCat::MSG36 + sqlite3_errmsg(h.db));
  }
  const int columns = sqlite3_column_count(h.rows);
  for (int c = 0; c < columns; ++c) header.push_back(sqlite3_column_name(h.rows, c));
  int rc;
  while ((rc = sqlite3_step(h.rows)) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int c = 0; c < columns; ++c) {
      const unsigned char* text = sqlite3_column_text(h.rows, c);
      row.push_back(text == nullptr ? "NULL" : printable(text, sqlite3_column_bytes(h.rows, c)));
    }
    cells.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) throw TELOException(MsgCat::MSG36 + sqlite3_errmsg(h.db));
}

}  // namespace

void TableDump::print(const std::string& databasePath, const std::string& tableName,
                      std::ostream& out) {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> cells;
  if (Storage::isPostgres(databasePath)) {
    PostgresStorage::readTable(databasePath, tableName, header, cells);
    for (auto& row : cells) {
      for (std::string& value : row) {
        value = printable(reinterpret_cast<const unsigned char*>(value.data()),
                          static_cast<int>(value.size()));
      }
    }
  } else {
    readSqlite(databasePath, tableName, header, cells);
  }
  const size_t columns = header.size();

  std::vector<size_t> widths;
  for (const std::string& name : header) widths.push_back(width(name));
  for (const auto& row : cells) {
    for (size_t c = 0; c < columns; ++c) widths[c] = std::max(widths[c], width(row[c]));
  }
  auto line = [&](const std::vector<std::string>& values) {
    std::string text;
    for (size_t c = 0; c < columns; ++c) {
      text += values[c];
      if (c + 1 < columns) text += std::string(widths[c] - width(values[c]) + 2, ' ');
    }
    out << text << '\n';
  };
  line(header);
  std::vector<std::string> rule;
  for (size_t w : widths) rule.push_back(std::string(w, '-'));
  line(rule);
  for (const auto& row : cells) line(row);
  out << "(" << cells.size() << (cells.size() == 1 ? " row)" : " rows)") << '\n';
}

}  // namespace telod
