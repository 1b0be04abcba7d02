/*
 * Summarises and lists job records by running one SQL statement per call on a database opened for
 * that call. The grouping by job is done in SQL, so each row stepped through becomes one finished
 * entry. The loops stop at the first result that is not a row, and that last code must then be
 * checked, or a read failing midway would pass for a shorter list. Printing is separate: it takes
 * jobs already read and needs no database.
 */
#include "JobsView.h"

#include <algorithm>
#include <ostream>

#include "ServiceText.h"
#include "SqliteHandles.h"
#include "TableDump.h"
#include <zaminfo/common/MsgCat.h>
#include <zaminfo/common/TELOException.h>

namespace telod {

using zam::info::MsgCat;
using zam::info::TELOException;

namespace {

// The text is fetched before its length because that call may convert the value, and the byte
// count must describe the converted form. It is copied at once, since the next step invalidates
// SQLite's pointer.
std::string column(sqlite3_stmt* statement, int at) {
  const unsigned char* text = sqlite3_column_text(statement, at);
  if (text == nullptr) return "";
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(statement, at)));
}

void bindText(sqlite3* db, sqlite3_stmt* statement, int at, const std::string& value) {
  if (sqlite3_bind_text(statement, at, value.data(), static_cast<int>(value.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    throw TELOException(MsgCat::MSG36 + sqlite3_errmsg(db));
  }
}

void finished(sqlite3* db, int rc) {
  if (rc != SQLITE_DONE) throw TELOException(MsgCat::MSG36 + sqlite3_errmsg(db));
}

}  // namespace

std::vector<JobsView::Job> JobsView::jobs(const std::string& jobId) const {
  SqliteDatabase db = openReadOnly(path_);
  // Each MAX(CASE ...) sees NULL for records of other names, so it picks the named value, or the
  // greatest if there are several. The SUM adds 1 per counter record: names counter, counter,
  // RET_CODE give 2.
  std::string sql =
      "SELECT tarnDatabaseHost, tarnDatabaseName, tarnJobId,"
      " MAX(CASE WHEN paramName = 'E_USR' THEN paramValue END),"
      " MIN(timeStamp), MAX(timeStamp), SUM(paramName = 'counter'),"
      " MAX(CASE WHEN paramName = 'RET_CODE' THEN paramValue END),"
      " MAX(CASE WHEN paramName = 'T_STAT' THEN paramValue END)"
      " FROM tarnJobExOutMessage";
  if (!jobId.empty()) sql += " WHERE tarnJobId = ?1";
  // The numbers are the first three selected columns, so reordering the SELECT changes the
  // grouping. They also break ties between jobs that start at the same time.
  sql += " GROUP BY 1, 2, 3 ORDER BY MIN(timeStamp), 1, 2, 3";
  SqliteStatement statement = prepareStatement(db.get(), sql);
  if (!jobId.empty()) bindText(db.get(), statement.get(), 1, jobId);
  std::vector<Job> out;
  int rc;
  while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
    sqlite3_stmt* s = statement.get();
    Job job;
    job.host = column(s, 0);
    job.database = column(s, 1);
    job.jobId = column(s, 2);
    job.user = column(s, 3);
    job.first = sqlite3_column_int64(s, 4);
    job.last = sqlite3_column_int64(s, 5);
    job.counters = sqlite3_column_int64(s, 6);
    job.returnCode = column(s, 7);
    job.status = column(s, 8);
    out.push_back(std::move(job));
  }
  finished(db.get(), rc);
  return out;
}

// Unlike in the job summary, an empty id is bound too and matches only records whose id is empty.
// Jobs of different hosts or databases may share an id, hence both columns in each record.
std::vector<JobsView::Record> JobsView::records(const std::string& jobId) const {
  SqliteDatabase db = openReadOnly(path_);
  SqliteStatement statement = prepareStatement(
      db.get(),
      "SELECT tarnDatabaseHost, tarnDatabaseName, paramGroup, paramName, paramValue, timeStamp"
      " FROM tarnJobExOutMessage WHERE tarnJobId = ?1 ORDER BY rowid");
  bindText(db.get(), statement.get(), 1, jobId);
  std::vector<Record> out;
  int rc;
  while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
    sqlite3_stmt* s = statement.get();
    out.push_back(Record{column(s, 0), column(s, 1), column(s, 2), column(s, 3), column(s, 4),
                         sqlite3_column_int64(s, 5)});
  }
  finished(db.get(), rc);
  return out;
}

void JobsView::print(const std::vector<Job>& jobs, bool tsv, std::ostream& out) {
  std::vector<std::vector<std::string>> lines;
  lines.push_back({"HOST", "DATABASE", "JOB", "USER", "FIRST (UTC)", "LAST (UTC)", "DURATION",
                   "COUNTERS", "RETURN", "STATUS"});
  for (const Job& job : jobs) {
    // Times 100 and 160 give a duration of 60s; a job with a single time stamp gives 0s.
    lines.push_back({job.host, job.database, job.jobId, job.user, ServiceText::utc(job.first),
                     ServiceText::utc(job.last), std::to_string(job.last - job.first) + "s",
                     std::to_string(job.counters), job.returnCode, job.status});
  }
  // Runs before the layouts part, so both get the same cleaned cells.
  for (auto& line : lines) {
    for (std::string& cell : line) cell = TableDump::printable(cell);
  }
  if (tsv) {
    for (const auto& line : lines) {
      for (size_t c = 0; c < line.size(); ++c) out << (c ? "\t" : "") << line[c];
      out << '\n';
    }
    return;
  }
  TableDump::aligned(lines, out);
}

}  // namespace telod
