// How telod tells the runs of a job apart and keeps a summary of each, beside
// the job table (tarnJobExOutMessage) that producers write. Both engines use
// these rules and this SQL, in the transaction that stores the records, so
// that a stored record is in its run's summary the moment it is stored.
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
// Nth later run of the same start second. Made from the run's content, so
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
    double cpuUser = -1, cpuSys = -1, cpuSeconds = -1, maxRssKb = -1, elapsedRecorded = -1,
           elapsed = 0;
  };

  // The columns of telod_run a record may change, as bits of a mask, in
  // the order of kSummaryColumns.
  enum Column : unsigned {
    kBegin, kLast, kRecords, kHost, kUser, kBatch, kRetCode, kStatus, kRetNum, kEnded,
    kEndState, kInterval, kAllocCpus, kAllocMemKb, kCpuUser, kCpuSys, kCpuSeconds, kMaxRssKb,
    kElapsedRecorded, kElapsed, kQuietAfter, kColumnCount
  };
  static const char* const kSummaryColumns[kColumnCount];

  // Where a column's value is in a summary: exactly one of the pointers is
  // set; isSet (text and number columns: null) says whether a nullable
  // number is present.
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

  // The UPDATE folding one record into its run's summary, then the one
  // deriving what the list sorts and filters on, returning the run's end
  // state. param(name) gives the dialect's text for a record field: "t"
  // (BIGINT), "name", "value" (TEXT), "num" (the value as a number, or
  // NULL), and "run" (the run's id).
  template <typename Param>
  static std::string foldSql(const Param& param);
  template <typename Param>
  static std::string deriveSql(const Param& param);

  // The value as a number, as the summary reads numbers: optional sign,
  // digits, optional fraction, blanks around. Else false.
  static bool number(const std::string& text, double& value);
  // The same test as a PostgreSQL regular expression.
  static constexpr const char* kNumberPattern = "^\\s*[-+]?[0-9]+(\\.[0-9]*)?\\s*$";

  // The progress interval assumed for a run that did not record one
  // (INTERVAL), and how many intervals a running job may be silent.
  static constexpr long long kDefaultIntervalSeconds = 300;
  static constexpr long long kSilentIntervals = 3;
};

template <typename Param>
std::string JobRuns::foldSql(const Param& p) {
  const std::string t = p("t"), name = p("name"), value = p("value"), num = p("num");
  auto text = [&](const char* column, const char* record) {
    return std::string(column) + " = CASE WHEN " + name + " = '" + record + "' THEN COALESCE(" +
           value + ", '') ELSE " + column + " END";
  };
  auto integer = [&](const char* column, const char* record) {
    return std::string(column) + " = CASE WHEN " + name + " = '" + record + "' AND " + num +
           " IS NOT NULL THEN CAST(" + num + " AS BIGINT) ELSE " + column + " END";
  };
  // Counters of a run only grow: the greatest value seen is the latest, in
  // whatever order samples and totals arrive.
  auto greatest = [&](const char* column, const std::string& names) {
    return std::string(column) + " = CASE WHEN " + name + " IN (" + names + ") AND " + num + " > " +
           column + " THEN " + num + " ELSE " + column + " END";
  };
  return "UPDATE telod_run SET "
         "last_t = CASE WHEN " + t + " > last_t THEN " + t + " ELSE last_t END, "
         "begin_t = CASE WHEN start_t IS NULL AND " + t + " < begin_t THEN " + t +
         " ELSE begin_t END, "
         "records = records + 1, " +
         text("exec_host", "E_HOST") + ", " + text("usr", "E_USR") + ", " +
         text("batch", "E_BATCH_ID") + ", " + text("ret_code", "RET_CODE") + ", " +
         text("status", "T_STAT") + ", " + integer("interval_s", "INTERVAL") + ", " +
         integer("alloc_cpus", "ALLOC_CPUS") + ", " + integer("alloc_mem_kb", "ALLOC_MEM_KB") +
         ", "
         "ret_num = CASE WHEN " + name + " = 'RET_CODE' THEN " + num + " ELSE ret_num END, "
         "ended = CASE WHEN " + name + " IN ('RET_CODE', 'T_STAT', 'T_STOP') THEN 1 ELSE ended END, " +
         greatest("cpu_user", "'CPU_USER'") + ", " + greatest("cpu_sys", "'CPU_SYS'") + ", " +
         greatest("max_rss_kb", "'RSS_KB', 'MAX_RSS_KB'") + ", " +
         greatest("elapsed_rec", "'ELAPSED'") + " WHERE id = " + p("run");
}

template <typename Param>
std::string JobRuns::deriveSql(const Param& p) {
  return std::string(
             "UPDATE telod_run SET "
             "cpu_s = CASE WHEN cpu_user < 0 AND cpu_sys < 0 THEN -1 ELSE "
             "(CASE WHEN cpu_user < 0 THEN 0 ELSE cpu_user END) + "
             "(CASE WHEN cpu_sys < 0 THEN 0 ELSE cpu_sys END) END, "
             "elapsed = CASE WHEN elapsed_rec >= 0 THEN elapsed_rec ELSE last_t - begin_t END, "
             "quiet_after = last_t + ") +
         std::to_string(kSilentIntervals) + " * CASE WHEN interval_s > 0 THEN interval_s ELSE " +
         std::to_string(kDefaultIntervalSeconds) +
         " END, "
         "end_state = CASE WHEN ended = 0 THEN '' "
         "WHEN upper(status) LIKE 'SIGNALED%' THEN 'signaled' "
         "WHEN upper(status) LIKE 'FAILED%' THEN 'failed' "
         "WHEN upper(status) LIKE 'DONE%' THEN 'done' "
         "WHEN ret_num IS NULL OR ret_num = 0 THEN 'done' ELSE 'failed' END "
         "WHERE id = " + p("run") + " RETURNING end_state";
}

}  // namespace telod
