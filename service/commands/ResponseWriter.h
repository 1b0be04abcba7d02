// Writes the service's answers: XML documents of the response schema
// (namespace urn:tarnmin:telo:response:1, no prefixes), either a result set
// or an exception report.
//
// Text from requests comes back in reports (the offending statement, a
// table name), so every text is made safe for XML 1.0: markup characters
// are escaped, and bytes no XML document may carry (control characters,
// byte sequences that are not UTF-8) become U+FFFD.
#pragma once

#include <string>
#include <vector>

namespace telod {

class ResponseWriter {
 public:
  using Row = std::vector<std::string>;

  // A result set with the given columns and rows (each row as wide as the
  // columns); with no columns, the empty result set <resultSet/>.
  static std::string resultSet(const std::vector<std::string>& columns,
                               const std::vector<Row>& rows);
  static std::string emptyResultSet();
  // A result set of one row.
  static std::string singleRow(const std::vector<std::string>& columns, const Row& row);

  static std::string exceptionReport(const std::string& type, const std::string& source,
                                     bool recoverable, const std::string& message);

  // Text made fit for XML character data and attribute values.
  static std::string escape(const std::string& text);
};

}  // namespace telod
