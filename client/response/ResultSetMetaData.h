// The named columns of a result set, numbered from 1.
#pragma once

#include <zaminfo/common/Export.h>

#include <map>
#include <string>
#include <vector>

#include <zaminfo/common/APILogging.h>
#include <zaminfo/common/CAPIErrors.h>

namespace zam {
namespace info {

class ZAMINFO_API ResultSetMetaData {
 public:
  static const APILogging cat;

  ResultSetMetaData();
  // When a name occurs twice, the later column wins for getColumnNumber.
  explicit ResultSetMetaData(std::vector<std::string> names);

  int getColumnCount() const { return columnCount; }
  // The name of a 1-based column, or "" when out of range.
  std::string getColumnName(int column) const;
  std::vector<std::string> getColumnNames() const { return columnNames; }
  // The 1-based number of a column (exact match), or -1.
  int getColumnNumber(std::string name) const;
  // "| a | b | \n| "
  std::string toString() const;

 private:
  CAPIErrors errors;
  int columnCount = 0;
  std::vector<std::string> columnNames;
  std::map<std::string, int> columnNumbers;
};

}  // namespace info
}  // namespace zam
