// `telod show`: prints the rows of one table of a service database as an
// aligned text table, a header line of column names, a rule, then one line
// per row in storage order, and a last line with the row count. A
// "timeStamp" column (epoch seconds) is followed by its UTC time.
#pragma once

#include <optional>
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

  // The columns a filter reads.
  static constexpr const char* kJobColumn = "tarnJobId";
  static constexpr const char* kTimeColumn = "timeStamp";

  // One table as an engine reads it (Engine::readTable): the column names,
  // then the rows that pass the filter, in storage order, each value as
  // text ("NULL" for null). timeAt: the index of the time-stamp column, or
  // -1; stamps: for each row, its time stamp when it is a number.
  struct Rows {
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> values;
    int timeAt = -1;
    std::vector<std::optional<long long>> stamps;
  };

  // Throws the report for a filter on a column the table lacks, naming
  // table/column with the catalogue's text for it, unless present.
  static void requireColumn(bool present, const std::string& table, const char* column);

  // Writes rows as described above.
  static void print(const Rows& rows, std::ostream& out);

  // Control characters (they would break the alignment or drive the
  // terminal) shown as '?'.
  static std::string printable(const std::string& text);
  // Writes lines as columns two blanks apart, the first line as a header
  // with a rule under it.
  static void aligned(const std::vector<std::vector<std::string>>& lines, std::ostream& out);
};

}  // namespace telod
