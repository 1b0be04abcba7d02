// What both job monitors (tarnmin, tarnrun) write into the monitoring table:
// the site's constants, the declaration predicate of a job and the INSERT
// statement of one record. One home for them, so the rows of both programs
// are read back the same way.
#pragma once

#include <string>

namespace jobrecord {

// The site's monitoring database, named in the declaration predicate and in
// the first column of every record.
constexpr char kSiteDatabaseHost[] = "tarndb.example.org";
// The producing database's name, the second column of every record.
constexpr char kDatabaseName[] = "tarnDummyProducer";
constexpr char kTable[] = "tarnJobExOutMessage";

// text as the inside of an SQL string literal: every single quote doubled.
// Used for the values that come from outside the program.
inline std::string sqlLiteral(const char* text) {
  std::string literal;
  for (const char* p = text == nullptr ? "" : text; *p != '\0'; ++p) {
    literal += *p;
    if (*p == '\'') literal += '\'';
  }
  return literal;
}

// The WHERE clause a job's producer declares: it fixes the site database
// host, the producing database and the job id (decimal text).
inline std::string jobPredicate(const std::string& jobId) {
  return std::string("WHERE (tarnDatabaseHost='") + kSiteDatabaseHost + "' AND tarnDatabaseName='" +
         kDatabaseName + "' AND tarnJobId=" + jobId + ")";
}

// The INSERT of one record. group, name and value must already be in SQL
// literal form (a single quote written as two); jobId and timeStamp are
// decimal text.
inline std::string jobRecordInsert(const std::string& jobId, const std::string& group,
                                   const std::string& name, const std::string& value,
                                   const std::string& timeStamp) {
  return std::string("INSERT into ") + kTable + " VALUES ('" + kSiteDatabaseHost + "','" +
         kDatabaseName + "','" + jobId + "','" + group + "','" + name + "','" + value + "','" +
         timeStamp + "');";
}

}  // namespace jobrecord
