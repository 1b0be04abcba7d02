/*
 * Prints a table in two steps: print turns the rows into lines of cells, with a UTC reading added
 * after the time stamp, and aligned measures those lines and writes them. Values are made
 * printable before they are measured, and widths count characters rather than bytes. The whole
 * table is held in memory, since the widths depend on the last row too.
 */
#include "views/TableDump.h"

#include <algorithm>
#include <string>

#include "common/ServiceText.h"
#include <zaminfo/common/MsgCat.h>
#include <zaminfo/common/TELOException.h>

namespace telod {

using zam::info::MsgCat;
using zam::info::TELOException;

namespace {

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
  // One '?' per byte keeps the width, and the unsigned type stops UTF-8 bytes from 0x80 up from
  // looking negative and so below 0x20.
  for (unsigned char c : text) out += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
  return out;
}

void TableDump::aligned(const std::vector<std::vector<std::string>>& lines, std::ostream& out) {
  if (lines.empty()) return;
  // The first line sets the number of columns; the others must have at least as many values, as
  // line[c] is not checked.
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

void TableDump::requireColumn(bool present, const std::string& table, const char* column) {
  if (!present) throw TELOException(MsgCat::MSG4 + table + "/" + column);
}

void TableDump::print(const Rows& rows, std::ostream& out) {
  // The time stamp's column is followed by its reading in UTC.
  std::vector<std::vector<std::string>> lines(1);
  for (size_t c = 0; c < rows.columns.size(); ++c) {
    lines[0].push_back(rows.columns[c]);
    if (static_cast<int>(c) == rows.timeAt) lines[0].push_back(rows.columns[c] + " (UTC)");
  }
  for (size_t r = 0; r < rows.values.size(); ++r) {
    std::vector<std::string> line;
    for (size_t c = 0; c < rows.values[r].size(); ++c) {
      line.push_back(printable(rows.values[r][c]));
      if (static_cast<int>(c) == rows.timeAt) {
        // A row whose time stamp is no number gets an empty cell, which keeps it in step with the
        // header's extra column.
        line.push_back(rows.stamps[r] ? ServiceText::utc(*rows.stamps[r]) : "");
      }
    }
    lines.push_back(std::move(line));
  }
  aligned(lines, out);
  const size_t count = lines.size() - 1;
  out << "(" << count << (count == 1 ? " row)" : " rows)") << '\n';
}

}  // namespace telod
