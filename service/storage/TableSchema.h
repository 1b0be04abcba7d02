// The tables producers may publish into and their columns, in order, as the
// service's schema file defines them. Names are matched without regard to
// case, as the database itself matches them; what the service puts into
// SQL is always the schema's own spelling, quoted.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

namespace telod {

class TableSchema {
 public:
  struct Table {
    std::string name;
    std::vector<std::string> columns;

    // The position of a column, or -1 when the table has no such column.
    int columnIndex(const std::string& column) const;
  };

  TableSchema() = default;

  // Reads every table of an open database (its sqlite_master). Throws
  // TELOException when the database cannot be read.
  static TableSchema fromDatabase(sqlite3* db);

  // nullptr when there is no such table.
  const Table* find(const std::string& name) const;
  const std::vector<Table>& tables() const { return tables_; }

  // Names equal as the database matches them: ASCII letters without regard
  // to case, over the whole length (zero bytes included).
  static bool sameName(const std::string& a, const std::string& b);

  // An SQL identifier in double quotes, inner quotes doubled.
  static std::string quote(const std::string& identifier);

 private:
  std::vector<Table> tables_;
};

}  // namespace telod
