/*
 * Composes service responses as strings, either a result set or a chain of exceptions, for tests
 * to serve or compare. Both kinds begin with the same namespaced root element, and the text and
 * attribute values they are given pass through one escaping routine. Element and attribute names
 * are written as they stand.
 */
#include "support/ResponseXml.h"

#include <stdexcept>

namespace testsupport {

const char* const kResponseNamespace = "urn:tarnmin:telo:response:1";

namespace {

std::string escape(const std::string& text, bool attribute) {
  std::string out;
  out.reserve(text.size());
  // Working byte by byte is sound for UTF-8: bytes of a multi-byte character are never equal to
  // the ASCII characters matched here, so they are copied unchanged.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // Outside attributes quotes are plain text. Inside, line ends and tabs
      // would be normalised to blanks by the parser unless written as
      // character references.
      case '"': out += attribute ? "&quot;" : "\""; break;
      // For it's, an attribute gets it&apos;s, while element text keeps the quote as it is.
      case '\'': out += attribute ? "&apos;" : "'"; break;
      case '\n': out += attribute ? "&#10;" : "\n"; break;
      case '\r': out += "&#13;"; break;  // a literal CR would become LF in text
      case '\t': out += attribute ? "&#9;" : "\t"; break;
      default: out += c;
    }
  }
  return out;
}

std::string open() { return std::string("<response xmlns=\"") + kResponseNamespace + "\">"; }

void appendAttribute(std::string& out, const char* name, const std::string& value) {
  // An empty value means the attribute is left out altogether, so these builders cannot produce an
  // attribute that is present but empty.
  if (value.empty()) return;
  out += ' ';
  out += name;
  out += "=\"";
  out += escapeAttribute(value);
  out += '"';
}

}  // namespace

std::string escapeText(const std::string& text) { return escape(text, false); }
std::string escapeAttribute(const std::string& text) { return escape(text, true); }

std::string resultSetXml(const std::vector<std::string>& columns,
                         const std::vector<std::vector<std::string>>& rows) {
  std::string out = open();
  // Without columns the result set is a single empty element, and rows are ignored even if some
  // were passed.
  if (columns.empty()) return out + "<resultSet/></response>";
  out += "<resultSet><rowMetaData>";
  for (const auto& column : columns) out += "<column>" + escapeText(column) + "</column>";
  out += "</rowMetaData>";
  for (const auto& row : rows) {
    out += "<row>";
    // The number of values is not compared with the number of columns, so a test can build uneven
    // rows. An empty string still produces a value element, with nothing in it.
    for (const auto& value : row) out += "<value>" + escapeText(value) + "</value>";
    out += "</row>";
  }
  return out + "</resultSet></response>";
}

std::string exceptionXml(const std::vector<ReportLevel>& levels) {
  // With no level the root element would be closed around nothing, so this is treated as a
  // caller's mistake.
  if (levels.empty()) throw std::invalid_argument("exceptionXml needs at least one level");
  std::string out = open();
  for (size_t i = 0; i < levels.size(); ++i) {
    // Level 0 is the outermost exception, and each later level is opened inside the one before it,
    // after that one's message. The elements stay open here and are closed by the loop below.
    out += i == 0 ? "<XMLException" : "<cause";
    appendAttribute(out, "type", levels[i].type);
    appendAttribute(out, "source", levels[i].source);
    appendAttribute(out, "isRecoverable", levels[i].isRecoverable);
    out += "><message>" + escapeText(levels[i].message) + "</message>";
  }
  // Closes the innermost level first. The test compares i before decrementing it, so two levels
  // visit 1 and then 0, and the unsigned index is not used after wrapping.
  for (size_t i = levels.size(); i-- > 0;) out += i == 0 ? "</XMLException>" : "</cause>";
  return out + "</response>";
}

std::string exceptionXml(const std::string& message, const std::string& type,
                         const std::string& source, const std::string& isRecoverable) {
  // The braces build a one-element vector, which selects the overload above and gives an exception
  // without causes.
  return exceptionXml({ReportLevel{message, type, source, isRecoverable}});
}

}  // namespace testsupport
