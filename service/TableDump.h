// `telod show`: prints the rows of one table of a service database as an
// aligned text table, a header line of column names, a rule, then one line
// per row in storage order, and a last line with the row count. A
// "timeStamp" column (epoch seconds) is followed by its UTC time.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace telod {

class TableDump {
 public:
  struct Filter {
    std::string job;          // non-empty: only rows whose tarnJobId is this
    bool hasSince = false;    // only rows whose timeStamp is since or later
    long long since = 0;
  };

  // Opens the database read-only. Throws TELOException when it cannot be
  // opened, has no such table, or lacks a column the filter needs.
  static void print(const std::string& databasePath, const std::string& table,
                    const Filter& filter, std::ostream& out);

  // Control characters (they would break the alignment or drive the
  // terminal) shown as '?'.
  static std::string printable(const std::string& text);
  // Writes lines as columns two blanks apart, the first line as a header
  // with a rule under it.
  static void aligned(const std::vector<std::vector<std::string>>& lines, std::ostream& out);
};

}  // namespace telod
