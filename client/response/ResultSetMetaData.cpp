/*
 * Keeps the column names twice, as a list for finding a name by number and as a map for the
 * reverse, both filled only by the constructor that takes names.
 */
#include <zaminfo/response/ResultSetMetaData.h>

#include <utility>

namespace zam {
namespace info {

const APILogging ResultSetMetaData::cat{"ResultSetMetaData"};

ResultSetMetaData::ResultSetMetaData() : errors(cat) {
  cat.debug("Entering ResultSetMetaData");
  cat.debug("Exiting ResultSetMetaData");
}

ResultSetMetaData::ResultSetMetaData(std::vector<std::string> names)
    : errors(cat), columnCount(static_cast<int>(names.size())) {
  cat.debug("Entering ResultSetMetaData");
  columnNames.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    // A repeated name ends up with the number of its last column.
    columnNumbers[names[i]] = static_cast<int>(i) + 1;
    // Moved only after the map has copied the name as its key; the other order would leave a
    // moved-from string to index.
    columnNames.push_back(std::move(names[i]));
  }
  cat.debug("Exiting ResultSetMetaData");
}

std::string ResultSetMetaData::getColumnName(int column) const {
  // Testing for less than 1 first keeps negative numbers out of the unsigned cast. With two
  // columns, 2 reads index 1, while 0 and 3 give "".
  if (column < 1 || static_cast<size_t>(column) > columnNames.size()) return std::string();
  return columnNames[static_cast<size_t>(column) - 1];
}

int ResultSetMetaData::getColumnNumber(std::string name) const {
  const auto it = columnNumbers.find(name);
  return it == columnNumbers.end() ? -1 : it->second;
}

std::string ResultSetMetaData::toString() const {
  std::string text = "| ";
  for (int column = 1; column <= columnCount; ++column) text += getColumnName(column) + " | ";
  // Without columns the text is "| \n| ".
  text += "\n| ";
  return text;
}

}  // namespace info
}  // namespace zam
