#include <zaminfo/response/ResultSet.h>

#include <cstdio>
#include <new>
#include <stdexcept>
#include <utility>

#include <zaminfo/common/TELOException.h>
#include <zaminfo/common/TextUtil.h>

namespace zam {
namespace info {

const APILogging ResultSet::cat{"ResultSet"};

ResultSet::ResultSet() : errors(cat) {
  cat.debug("Entering ResultSet");
  cat.debug("Exiting ResultSet");
}

ResultSet::ResultSet(std::vector<std::string> names)
    : errors(cat), metaData(std::move(names)) {
  cat.debug("Entering ResultSet");
  cat.debug("Exiting ResultSet");
}

ResultSet::ResultSet(std::vector<std::string> names, std::vector<std::vector<std::string>> rows)
    : errors(cat), metaData(std::move(names)), rows(std::move(rows)) {
  cat.debug("Entering ResultSet");
  cat.debug("Exiting ResultSet");
}

void ResultSet::addRow(const std::vector<std::string>& values) { rows.push_back(values); }

void ResultSet::setRowCapacity(int n) {
  if (n < 0) return;
  // Only a hint for the rows about to be added: when the room cannot be had
  // now, addRow grows the rows one by one.
  try {
    rows.reserve(static_cast<size_t>(n));
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
}

bool ResultSet::next() {
  ++currentRow;
  if (currentRow < size()) return true;
  currentRow = size();
  return false;
}

bool ResultSet::previous() {
  --currentRow;
  if (currentRow >= 0) return true;
  currentRow = -1;
  return false;
}

void ResultSet::beforeFirst() { currentRow = -1; }

void ResultSet::afterLast() { currentRow = size(); }

std::string ResultSet::invalidColumnMessage(int column) const {
  char text[100];
  std::snprintf(text, sizeof text, "Column number %d is not valid in ResultSet.", column);
  return text;
}

const std::string& ResultSet::value(int column, bool forBoolean) const {
  if (currentRow < 0) throw TELOException("Current row before first row in ResultSet.");
  if (currentRow >= size()) throw TELOException("Current row after last row in ResultSet.");
  const std::vector<std::string>& row = rows[static_cast<size_t>(currentRow)];
  if (row.empty()) {
    throw TELOException(forBoolean ? "Current row is null in ResultSet."
                                   : "Current row is empty in ResultSet.");
  }
  // Checked against the row's own values, not the named columns.
  if (column < 1 || static_cast<size_t>(column) > row.size()) {
    throw TELOException(invalidColumnMessage(column));
  }
  return row[static_cast<size_t>(column) - 1];
}

int ResultSet::columnByName(const std::string& name) const {
  const int column = metaData.getColumnNumber(name);
  if (column == -1) throw TELOException("Column '" + name + "' not found in ResultSet.");
  return column;
}

namespace {

// True when the first four characters read "true" in any case.
bool toBoolean(const std::string& text) {
  static const char kTrue[] = "true";
  if (text.size() < 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTrue[i]) return false;
  }
  return true;
}

}  // namespace

std::string ResultSet::getString(int column) const { return value(column, false); }

std::string ResultSet::getString(const std::string& name) const {
  return value(columnByName(name), false);
}

int ResultSet::getInt(int column) const {
  const std::string& text = value(column, false);
  cat.debug("ResultSet::getInt(%d) - %s", column, text.c_str());
  return TextUtil::leadingInt(text);
}

int ResultSet::getInt(const std::string& name) const {
  return TextUtil::leadingInt(value(columnByName(name), false));
}

bool ResultSet::getBoolean(int column) const { return toBoolean(value(column, true)); }

bool ResultSet::getBoolean(const std::string& name) const {
  return toBoolean(value(columnByName(name), true));
}

std::string ResultSet::toString() {
  const int columns = metaData.getColumnCount();
  std::string text = metaData.toString();
  const int saved = currentRow;
  // On a row that is too short the reader throws and the cursor stays on
  // that row, so the caller can see which one it was.
  beforeFirst();
  while (next()) {
    for (int column = 1; column <= columns; ++column) text += getString(column) + " | ";
    text += "\n| ";
  }
  text.erase(text.size() - 2);
  currentRow = saved;
  return text;
}

}  // namespace info
}  // namespace zam
