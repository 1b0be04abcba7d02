#include "TableDump.h"

#include <algorithm>
#include <string>

#include "PostgresStorage.h"
#include "ServiceText.h"
#include "SqliteHandles.h"
#include "Storage.h"
#include "TableSchema.h"
#include <zaminfo/common/MsgCat.h>
#include <zaminfo/common/TELOException.h>

namespace telod {

using zam::info::MsgCat;
using zam::info::TELOException;

namespace {

const char* const kJobColumn = "tarnJobId";
const char* const kTimeColumn = "timeStamp";

// Display width in characters: UTF-8 continuation bytes take no column.
size_t width(const std::string& text) {
  size_t columns = 0;
  for (unsigned char c : text) columns += (c & 0xC0) != 0x80;
  return columns;
}

}  // namespace

std::string TableDump::printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) out += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
  return out;
}

void TableDump::aligned(const std::vector<std::vector<std::string>>& lines, std::ostream& out) {
  if (lines.empty()) return;
  const size_t columns = lines[0].size();
  std::vector<size_t> widths(columns, 0);
  for (const auto& line : lines) {
    for (size_t c = 0; c < columns; ++c) widths[c] = std::max(widths[c], width(line[c]));
  }
  auto write = [&](const std::vector<std::string>& values) {
    std::string text;
    for (size_t c = 0; c < columns; ++c) {
      text += values[c];
      if (c + 1 < columns) text += std::string(widths[c] - width(values[c]) + 2, ' ');
    }
    // Empty last columns leave no blanks at the end of the line.
    text.erase(text.find_last_not_of(' ') + 1);
    out << text << '\n';
  };
  write(lines[0]);
  std::vector<std::string> rule;
  for (size_t w : widths) rule.push_back(std::string(w, '-'));
  write(rule);
  for (size_t i = 1; i < lines.size(); ++i) write(lines[i]);
}

namespace {

// A filter names a column: refused when the table has none of that name.
void need(bool present, const std::string& table, const char* column) {
  if (!present) throw TELOException(MsgCat::MSG4 + table + "/" + column);
}

// One column of the header line; the time stamp's is followed by its
// reading in UTC.
void headed(std::vector<std::string>& header, const std::string& name, bool time) {
  header.push_back(name);
  if (time) header.push_back(name + " (UTC)");
}

// The lines (the header first) aligned, and the count of rows below them.
void printCounted(const std::vector<std::vector<std::string>>& lines, std::ostream& out) {
  TableDump::aligned(lines, out);
  const size_t count = lines.size() - 1;
  out << "(" << count << (count == 1 ? " row)" : " rows)") << '\n';
}

// A table of a PostgreSQL service database. The server folds the column
// names to lower case, so they are matched without regard to case; the
// filter is applied to the rows read, with the same meaning as the SQL of
// the SQLite path.
void printPostgres(const std::string& conninfo, const std::string& tableName,
                   const TableDump::Filter& filter, std::ostream& out) {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> cells;
  PostgresStorage::readTable(conninfo, tableName, header, cells);
  int jobAt = -1;
  int timeAt = -1;
  for (size_t c = 0; c < header.size(); ++c) {
    if (TableSchema::sameName(header[c], kJobColumn)) jobAt = static_cast<int>(c);
    if (TableSchema::sameName(header[c], kTimeColumn)) timeAt = static_cast<int>(c);
  }
  if (!filter.job.empty()) need(jobAt >= 0, tableName, kJobColumn);
  if (filter.hasSince) need(timeAt >= 0, tableName, kTimeColumn);

  std::vector<std::vector<std::string>> lines(1);
  for (size_t c = 0; c < header.size(); ++c) headed(lines[0], header[c], static_cast<int>(c) == timeAt);
  for (const auto& row : cells) {
    if (!filter.job.empty() && row[static_cast<size_t>(jobAt)] != filter.job) continue;
    long long stamp = 0;
    bool numeric = false;
    if (timeAt >= 0) numeric = ServiceText::parseInteger(row[static_cast<size_t>(timeAt)], stamp);
    if (filter.hasSince && (!numeric || stamp < filter.since)) continue;
    std::vector<std::string> line;
    for (size_t c = 0; c < row.size(); ++c) {
      line.push_back(TableDump::printable(row[c]));
      if (static_cast<int>(c) == timeAt) line.push_back(numeric ? ServiceText::utc(stamp) : "");
    }
    lines.push_back(std::move(line));
  }
  printCounted(lines, out);
}

}  // namespace

void TableDump::print(const std::string& databasePath, const std::string& tableName,
                      const Filter& filter, std::ostream& out) {
  if (Storage::isPostgres(databasePath)) {
    printPostgres(databasePath, tableName, filter, out);
    return;
  }
  SqliteDatabase db = openReadOnly(databasePath);
  const TableSchema schema = TableSchema::fromDatabase(db.get());
  const TableSchema::Table* table = schema.find(tableName);
  if (table == nullptr) throw TELOException(MsgCat::MSG41 + tableName);

  // Names from the database's own schema; values bound.
  std::string sql = "SELECT * FROM " + TableSchema::quote(table->name);
  std::string where;
  if (!filter.job.empty()) {
    need(table->columnIndex(kJobColumn) >= 0, table->name, kJobColumn);
    where += TableSchema::quote(kJobColumn) + " = ?1";
  }
  if (filter.hasSince) {
    need(table->columnIndex(kTimeColumn) >= 0, table->name, kTimeColumn);
    where += (where.empty() ? "" : " AND ") + TableSchema::quote(kTimeColumn) + " >= ?2";
  }
  if (!where.empty()) sql += " WHERE " + where;
  sql += " ORDER BY rowid";
  SqliteStatement rows = prepareStatement(db.get(), sql);
  if (!filter.job.empty()) {
    sqlite3_bind_text(rows.get(), 1, filter.job.data(), static_cast<int>(filter.job.size()),
                      SQLITE_TRANSIENT);
  }
  if (filter.hasSince) sqlite3_bind_int64(rows.get(), 2, filter.since);

  const int columns = sqlite3_column_count(rows.get());
  std::vector<std::vector<std::string>> lines(1);
  int timeAt = -1;
  for (int c = 0; c < columns; ++c) {
    const std::string name = sqlite3_column_name(rows.get(), c);
    if (name == kTimeColumn) timeAt = c;
    headed(lines[0], name, c == timeAt);
  }
  int rc;
  while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW) {
    std::vector<std::string> line;
    for (int c = 0; c < columns; ++c) {
      line.push_back(printable(columnText(rows.get(), c, "NULL")));
      if (c == timeAt) {
        const int type = sqlite3_column_type(rows.get(), c);
        line.push_back(type == SQLITE_INTEGER || type == SQLITE_FLOAT
                           ? ServiceText::utc(sqlite3_column_int64(rows.get(), c))
                           : "");
      }
    }
    lines.push_back(std::move(line));
  }
  if (rc != SQLITE_DONE) throw TELOException(MsgCat::MSG36 + sqlite3_errmsg(db.get()));
  printCounted(lines, out);
}

}  // namespace telod
