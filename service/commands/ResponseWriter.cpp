/*
 * Builds each answer as one string: a fixed head, a body and a fixed tail. Result sets, single
 * rows and reports pass every caller's text through escape, which walks it one UTF-8 sequence at a
 * time. Nothing is shared between calls but constants.
 */
#include "commands/ResponseWriter.h"

#include "common/ServiceText.h"

namespace telod {

namespace {

// Leaves the response element open, so whatever starts with kHead must end with kTail.
const char* const kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<response xmlns=\"urn:tarnmin:telo:response:1\">";
const char* const kTail = "</response>\n";
const char* const kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence starting at text[i] that encodes
// a character XML allows, or 0: C0 controls other than tab and the line
// ends, and the two non-characters U+FFFE and U+FFFF, are not.
size_t validSequence(const std::string& text, size_t i) {
  unsigned long code = 0;
  const size_t length = ServiceText::utf8Sequence(text, i, code);
  if (length == 0) return 0;
  if (code < 0x20 && code != '\t' && code != '\n' && code != '\r') return 0;
  if (code == 0xFFFE || code == 0xFFFF) return 0;
  return length;
}

}  // namespace

std::string ResponseWriter::escape(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size();) {
    const size_t length = validSequence(text, i);
    if (length == 0) {
      out += kReplacement;
      // Only one byte is skipped, so the next is tried as a fresh start: in "\xFFa" the "a"
      // survives. One refused sequence may thus give several replacements.
      ++i;
      continue;
    }
    if (length == 1) {
      switch (text[i]) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        // Line ends are kept exactly: a parser would turn a raw CR into LF.
        case '\r': out += "&#13;"; break;
        default: out += text[i];
      }
    } else {
      // Markup characters are all single bytes, so a longer sequence is copied whole.
      out.append(text, i, length);
    }
    i += length;
  }
  return out;
}

std::string ResponseWriter::resultSet(const std::vector<std::string>& columns,
                                      const std::vector<Row>& rows) {
  // Without columns, rows are dropped even if there are some.
  if (columns.empty()) return emptyResultSet();
  std::string out = kHead;
  out += "<resultSet><rowMetaData>";
  for (const std::string& column : columns) out += "<column>" + escape(column) + "</column>";
  out += "</rowMetaData>";
  for (const Row& row : rows) {
    out += "<row>";
    // Values match columns by position alone; a row of another width is written as it is,
    // unchecked.
    for (const std::string& value : row) out += "<value>" + escape(value) + "</value>";
    out += "</row>";
  }
  out += "</resultSet>";
  return out + kTail;
}

std::string ResponseWriter::emptyResultSet() {
  // The std::string is needed: two character pointers cannot be joined with +.
  return std::string(kHead) + "<resultSet/>" + kTail;
}

std::string ResponseWriter::singleRow(const std::vector<std::string>& columns, const Row& row) {
  return resultSet(columns, {row});
}

std::string ResponseWriter::exceptionReport(const std::string& type, const std::string& source,
                                            bool recoverable, const std::string& message) {
  std::string out = kHead;
  // Type and source stand inside double quotes, so escaping the quotes keeps them from ending the
  // attribute early.
  out += "<XMLException type=\"" + escape(type) + "\" source=\"" + escape(source) +
         "\" isRecoverable=\"" + (recoverable ? "true" : "false") + "\"><message>" +
         escape(message) + "</message></XMLException>";
  return out + kTail;
}

}  // namespace telod
