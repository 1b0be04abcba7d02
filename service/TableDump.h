// `telod show`: prints the rows of one table of a service database as an
// aligned text table, a header line of column names, a rule, then one line
// per row in storage order, and a last line with the row count.
#pragma once

#include <ostream>
#include <string>

namespace telod {

class TableDump {
 public:
  // Opens the database read-only. Throws TELOException when it cannot be
  // opened or has no such table.
  static void print(const std::string& databasePath, const std::string& table, std::ostream& out);
};

}  // namespace telod
