// Servlet answer documents for tests: compact, valid against the project's
// response schema, text and attributes escaped.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// The namespace of every answer document.
extern const char* const kResponseNamespace;

// A result set answer. No columns gives the empty result set
// (<resultSet/>, no rowMetaData, rows ignored). Each row is written with the
// cells it is given, whatever the number of columns.
std::string resultSetXml(const std::vector<std::string>& columns,
                         const std::vector<std::vector<std::string>>& rows);

// One level of an exception report. An empty type, source or isRecoverable
// leaves that attribute out.
struct ReportLevel {
  std::string message;
  std::string type;
  std::string source;
  std::string isRecoverable;
};

// An exception report: levels[0] is the outermost, each further level the
// cause of the one before. At least one level is needed.
std::string exceptionXml(const std::vector<ReportLevel>& levels);
// A report of one level.
std::string exceptionXml(const std::string& message, const std::string& type,
                         const std::string& source, const std::string& isRecoverable = "false");

// Escapes &, <, > (and in attributes also quotes and line ends).
std::string escapeText(const std::string& text);
std::string escapeAttribute(const std::string& text);

}  // namespace testsupport
