// How telod tells the runs of a job apart and keeps a summary of each, beside
// the job table (tarnJobExOutMessage) that producers write. Both engines use
// these rules and tables, in the transaction that stores the records, so
// that a stored record is in its run's summary the moment it is stored.
//
// The summary is folded in C++ (fold, below) on SQLite, and by the same
// rules in PL/pgSQL on PostgreSQL (PostgresRuns), where the run's row is
// read and written by the server itself.
//
// A run is the records of one (site host, database, job id) and one client
// identity (empty without client checking) from one start record (E_HOST,
// which every producer writes first) up to the next, in time-stamp order as
// the records arrive: a record joins the run of the same job and identity
// whose start is the latest at or before its time stamp (the latest one
// created, when two started in the same second); a record older than every
// start joins the job's run without a start record (a job written without
// one). A record is never moved to another run once stored.
//
// telod's own tables, created at start on any database (and filled from the
// job table once, on a database made before them):
//   telod_run        one row per run: its key, identity, start, summary
//   telod_record     each run's records (time, group, name, value): the
//                    job table has no column saying who wrote a record, and
//                    neither engine's row address survives a VACUUM, so a
//                    run keeps its own compact copy of what its page shows
//   telod_run_count  how many ended runs are in each end state
//   telod_meta       what telod has set up (runs = 1: built)
//
// A run's key: the first 16 hexadecimal digits of the SHA-256 of its site
// host, database, job id, identity and start time stamp ("-" without a
// start record), joined by the unit separator (0x1F); "-N" appended for the
// Nth later run of the same start second (N one past the greatest of that
// second's runs still kept). Made from the run's content, so
// it is the same on every engine and after every VACUUM.
#pragma once

#include <string>
#include <vector>

#include "storage/SqlValue.h"
#include "storage/TableSchema.h"

namespace telod {

class JobRuns {
 public:
  // The table whose rows make runs, and its columns by name.
  static constexpr const char* kTable = "tarnJobExOutMessage";

  // Where the job table's columns are in a row; valid false when the table
  // is not the job table or lacks one of them.
  struct Columns {
    bool valid = false;
    int site = -1, database = -1, job = -1, group = -1, name = -1, value = -1, time = -1;
  };
  static Columns locate(const TableSchema::Table& table);

  // One record as the runs take it.
  struct Record {
    std::string identity;
    std::string site, database, job;  // NULL reads as empty; the job id as its number's text
    bool hasGroup = false, hasValue = false;
    std::string group, name, value;
    long long time = 0;  // 0 when NULL
    // When telod stored it (epoch seconds, telod's clock; 0: unknown, as
    // for records built from the job table, whose time stamp stands in),
    // and how long its producer asked for it to be kept (seconds).
    long long arrived = 0;
    long long keepFor = 0;
  };
  static Record fromRow(const Columns& columns, const std::vector<SqlValue>& values,
                        const std::string& identity);

  // The key of a run (see above); start: the start record's time stamp, or
  // nullptr for the run without one; later: its ordinal among runs of the
  // same start second.
  static std::string key(const Record& record, const long long* start, long long later);

  // The SQL dialect's differences, for the statements below.
  struct Dialect {
    const char* id;        // the surrogate key column's definition
    const char* real;      // a floating-point type
    bool postgres;
  };
  static const Dialect kSqlite;
  static const Dialect kPostgres;

  // Statements creating telod's own tables and indexes (IF NOT EXISTS: safe
  // to run again), separated by ';'.
  static std::string tablesSql(const Dialect& dialect);
  // Statements adding the retention columns (arrived, keep_until) to a
  // telod_run made before them: an old run arrived at its last time stamp.
  // REQUIRES: the columns are missing.
  static std::string retentionColumnsSql();
  // The retention's look-up of runs past their time. Made by the first
  // retention pass (IF NOT EXISTS), not with the tables: arrived changes
  // with nearly every stored record, so a site without retention would
  // pay for this index on each of them for nothing.
  static constexpr const char* kArrivedIndexSql =
      "CREATE INDEX IF NOT EXISTS telod_run_arrived ON telod_run (arrived, id)";

  // A run's summary as telod_run holds it: what a stored record changes.
  struct Summary {
    long long id = 0;
    bool hasStart = false;
    long long start = 0, ord = 0;
    long long begin = 0, last = 0, records = 0;
    std::string host, user, batch, retCode, status, endState;
    bool hasRetNum = false;
    double retNum = 0;
    long long ended = 0, interval = 0, allocCpus = 0, allocMemKb = 0, quietAfter = 0;
    // Retention: the latest arrival of a record, and the time until which
    // a producer of the run asked for it to be kept (see Retention).
    long long arrived = 0, keepUntil = 0;
    double cpuUser = -1, cpuSys = -1, cpuSeconds = -1, maxRssKb = -1, elapsedRecorded = -1,
           elapsed = 0;
  };

  // The columns of telod_run a record may change, as bits of a mask, in
  // the order of kSummaryColumns.
  enum Column : unsigned {
    kBegin, kLast, kRecords, kHost, kUser, kBatch, kRetCode, kStatus, kRetNum, kEnded,
    kEndState, kInterval, kAllocCpus, kAllocMemKb, kCpuUser, kCpuSys, kCpuSeconds, kMaxRssKb,
    kElapsedRecorded, kElapsed, kQuietAfter, kArrived, kKeepUntil, kColumnCount
  };
  static const char* const kSummaryColumns[kColumnCount];

  // Where a column's value is in a summary: one of integer, real and text;
  // isSet too for the one column that may be NULL (ret_num: a return code
  // that is no number).
  struct Field {
    long long* integer = nullptr;
    double* real = nullptr;
    std::string* text = nullptr;
    bool* isSet = nullptr;
  };
  static Field field(Summary& summary, Column column);

  // A new run's summary: nothing folded in yet, begun and last heard of at
  // time.
  static Summary started(long long id, bool hasStart, long long time, long long ord);

  // Folds record into summary and brings what the list sorts and filters
  // on up to date; returns the mask of the columns whose value changed
  // (records always does).
  static unsigned fold(Summary& summary, const Record& record);

  // The value as a number, as the summary reads numbers: optional sign,
  // at most kMostDigits digits, optional fraction, blanks around, and a
  // magnitude of at most kLargestValue. Else false.
  static bool number(const std::string& text, double& value);
  // The same form as a PostgreSQL regular expression (the magnitude is
  // checked after the cast, which the digits' bound keeps from failing).
  static constexpr const char* kNumberPattern = "^\\s*[-+]?[0-9]{1,255}(\\.[0-9]*)?\\s*$";
  static constexpr size_t kMostDigits = 255;
  // The largest magnitude of a number or time stamp the summary takes,
  // 2^53 - 1, which every client and browser reads exactly. A record may
  // hold any text: beyond this its value is no number to the summary and
  // its time stamp reads as unknown (0), so that no sum the summary makes
  // (elapsed time, quiet time), no cast to an integer and no page cursor
  // can overflow on either engine, and both engines agree. The record
  // itself is stored as sent.
  static constexpr long long kLargestValue = 9007199254740991LL;

  // The progress interval assumed for a run that did not record one
  // (INTERVAL), and how many intervals a running job may be silent.
  static constexpr long long kDefaultIntervalSeconds = 300;
  static constexpr long long kSilentIntervals = 3;
};

}  // namespace telod
