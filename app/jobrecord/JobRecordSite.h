// What both job monitors (tarnmin, tarnrun) write into the monitoring table:
// the site's columns, the declaration predicate of a job and the INSERT
// statement of one record. One home for them, so the rows of both programs
// are read back the same way.
#pragma once

#include <string>

namespace jobrecord {

// The site's monitoring database by default, named in the declaration
// predicate and in the first column of every record. tarnmin always uses
// it; tarnrun unless its options or telo.props name another.
constexpr char kSiteDatabaseHost[] = "tarndb.example.org";
// The producing database's name by default, the second column of every
// record.
constexpr char kDatabaseName[] = "tarnDummyProducer";
constexpr char kTable[] = "tarnJobExOutMessage";

// The first two columns of a job's rows, as they are (not in SQL literal
// form). Sites or clusters that share one service tell their jobs apart by
// them: a batch system's job id alone repeats across clusters.
struct Site {
  std::string databaseHost = kSiteDatabaseHost;
  std::string databaseName = kDatabaseName;

  bool operator==(const Site& other) const {
    return databaseHost == other.databaseHost && databaseName == other.databaseName;
  }
  bool operator!=(const Site& other) const { return !(*this == other); }
};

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

inline std::string sqlLiteral(const std::string& text) { return sqlLiteral(text.c_str()); }

// The WHERE clause a job's producer declares: it fixes the site database
// host, the producing database and the job id (decimal text).
inline std::string jobPredicate(const Site& site, const std::string& jobId) {
  return "WHERE (tarnDatabaseHost='" + sqlLiteral(site.databaseHost) + "' AND tarnDatabaseName='" +
         sqlLiteral(site.databaseName) + "' AND tarnJobId=" + jobId + ")";
}
inline std::string jobPredicate(const std::string& jobId) { return jobPredicate(Site(), jobId); }

// The INSERT of one record. group, name and value must already be in SQL
// literal form (a single quote written as two); jobId and timeStamp are
// decimal text.
inline std::string jobRecordInsert(const Site& site, const std::string& jobId,
                                   const std::string& group, const std::string& name,
                                   const std::string& value, const std::string& timeStamp) {
  return std::string("INSERT into ") + kTable + " VALUES ('" + sqlLiteral(site.databaseHost) +
         "','" + sqlLiteral(site.databaseName) + "','" + jobId + "','" + group + "','" + name +
         "','" + value + "','" + timeStamp + "');";
}
inline std::string jobRecordInsert(const std::string& jobId, const std::string& group,
                                   const std::string& name, const std::string& value,
                                   const std::string& timeStamp) {
  return jobRecordInsert(Site(), jobId, group, name, value, timeStamp);
}

}  // namespace jobrecord
