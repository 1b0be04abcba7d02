// A servlet's tabular answer: named columns and rows of text values, read
// through a cursor that starts before the first row (-1) and ends after the
// last one (size()). Values are interpreted only when read.
#pragma once

#include <zaminfo/common/Export.h>

#include <string>
#include <vector>

#include <zaminfo/common/APILogging.h>
#include <zaminfo/common/CAPIErrors.h>
#include <zaminfo/response/ResultSetMetaData.h>

namespace zam {
namespace info {

class ZAMINFO_API ResultSet {
 public:
  static const APILogging cat;

  ResultSet();
  explicit ResultSet(std::vector<std::string> names);
  // The column names and the rows, taken over as they are (move them in to
  // spare the copies): as if each row were added with addRow.
  ResultSet(std::vector<std::string> names, std::vector<std::vector<std::string>> rows);

  // Appends a copy of values as the last row; the cursor does not move.
  void addRow(const std::vector<std::string>& values);
  // Reserves room for n rows; a negative n does nothing.
  void setRowCapacity(int n);
  int size() const { return static_cast<int>(rows.size()); }
  int getRow() const { return currentRow; }
  ResultSetMetaData getMetaData() const { return metaData; }

  bool next();
  bool previous();
  void beforeFirst();
  void afterLast();

  // Readers of the current row; they throw TELOException when the cursor is
  // off the rows, the row is empty or the column is not in it.
  std::string getString(int column) const;
  std::string getString(const std::string& name) const;
  int getInt(int column) const;
  int getInt(const std::string& name) const;
  bool getBoolean(int column) const;
  bool getBoolean(const std::string& name) const;

  // Header line and one line per row, each "| v1 | v2 | \n". Restores the
  // cursor; throws like getString for a row shorter than the columns.
  std::string toString();

  std::string invalidColumnMessage(int column) const;

 private:
  const std::string& value(int column, bool forBoolean) const;
  int columnByName(const std::string& name) const;

  CAPIErrors errors;
  int currentRow = -1;
  ResultSetMetaData metaData;
  std::vector<std::vector<std::string>> rows;
};

}  // namespace info
}  // namespace zam
