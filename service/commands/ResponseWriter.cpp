#include "commands/ResponseWriter.h"

namespace telod {

namespace {

const char* const kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<response xmlns=\"urn:tarnmin:telo:response:1\">";
const char* const kTail = "</response>\n";
const char* const kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence starting at text[i] that encodes
// a character XML allows, or 0.
size_t validSequence(const std::string& text, size_t i) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  size_t length;
  unsigned long code;
  if (c < 0x80) {
    return (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') ? 1 : 0;
  } else if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    code = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    code = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    code = c & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    const unsigned char d = static_cast<unsigned char>(text[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    code = (code << 6) | (d & 0x3F);
  }
  // Overlong forms, surrogates, values past U+10FFFF and the two
  // non-characters XML excludes.
  if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) || code > 0x10FFFF ||
      (code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE || code == 0xFFFF) {
    return 0;
  }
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
      out.append(text, i, length);
    }
    i += length;
  }
  return out;
}

std::string ResponseWriter::resultSet(const std::vector<std::string>& columns,
                                      const std::vector<Row>& rows) {
  if (columns.empty()) return emptyResultSet();
  std::string out = kHead;
  out += "<resultSet><rowMetaData>";
  for (const std::string& column : columns) out += "<column>" + escape(column) + "</column>";
  out += "</rowMetaData>";
  for (const Row& row : rows) {
    out += "<row>";
    for (const std::string& value : row) out += "<value>" + escape(value) + "</value>";
    out += "</row>";
  }
  out += "</resultSet>";
  return out + kTail;
}

std::string ResponseWriter::emptyResultSet() {
  return std::string(kHead) + "<resultSet/>" + kTail;
}

std::string ResponseWriter::singleRow(const std::vector<std::string>& columns, const Row& row) {
  return resultSet(columns, {row});
}

std::string ResponseWriter::exceptionReport(const std::string& type, const std::string& source,
                                            bool recoverable, const std::string& message) {
  std::string out = kHead;
  out += "<XMLException type=\"" + escape(type) + "\" source=\"" + escape(source) +
         "\" isRecoverable=\"" + (recoverable ? "true" : "false") + "\"><message>" +
         escape(message) + "</message></XMLException>";
  return out + kTail;
}

}  // namespace telod
