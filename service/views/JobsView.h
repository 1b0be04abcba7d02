// The job runs of a service database as `telod jobs`, the /jobs pages and
// the /api/jobs answers show them: one list of runs with filters, sorting
// and keyset paging (a page costs the same wherever it is), and a run's
// records in pages of the same kind, read through JobTable (from SQLite or
// PostgreSQL alike). The parameters are the same everywhere: state, user,
// host, batch, since, until (ISO 8601 UTC or epoch seconds), sort (start,
// last, elapsed, cpu, memory; "-" first for descending), limit (at most
// 100), and after / before (a page's cursor, "VALUE,ID").
//
// Throws TELOException when the database cannot be opened or read.
// Thread-safe.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "commands/QueryString.h"
#include "views/JobTable.h"

namespace telod {

class JobsView {
 public:
  using Run = JobTable::Run;
  using Record = JobTable::Record;

  static constexpr size_t kMaxPage = 100;

  // A list or record request read from its parameters.
  struct Request {
    JobTable::Query query;
    QueryString::Params kept;  // the parameters a page's links carry on (no cursor)
  };
  // False, with the reason in error, for an unknown parameter or a value
  // that cannot be read. now: the time the states are told at.
  static bool parse(const QueryString::Params& params, long long now, Request& request,
                    std::string& error);

  struct Page {
    std::vector<Run> runs;
    JobTable::Cursor next, previous;  // set: there is such a page
  };
  struct RecordPage {
    std::vector<Record> records;
    JobTable::Cursor next, previous;
  };

  // table must outlive the view.
  explicit JobsView(const JobTable& table) : table_(table) {}

  Page list(const JobTable::Query& query) const;
  JobTable::Counts counts(long long now, const JobTable::Scope& scope = JobTable::Scope()) const {
    return table_.counts(now, scope);
  }
  bool run(const std::string& key, Run& out) const { return table_.run(key, out); }
  // A page of the run's records; with group, that group's only.
  RecordPage records(const Run& run, const JobTable::Cursor& cursor, size_t limit,
                     const std::string& group = "") const;
  // The run's progress samples (its PROGRESS records, one sample from each
  // name's record up to the next record of a name already in it), oldest
  // first, at most kMaxSamples. Values not recorded are -1.
  struct Sample {
    long long time = 0;      // the first record's time stamp, epoch seconds
    double elapsed = 0;      // seconds since the start: ELAPSED, else time - start
    double cpuSeconds = -1;  // CPU_USER + CPU_SYS
    long long rssKb = -1, ioReadKb = -1, ioWriteKb = -1;
  };
  static constexpr size_t kMaxSamples = 2000;
  std::vector<Sample> samples(const Run& run) const;

  // Every run the query's filters and sort select, page by page, until
  // each(run) returns false.
  template <typename Each>
  void each(JobTable::Query query, const Each& each) const {
    query.limit = kMaxPage;
    for (;;) {
      Page page = list(query);
      for (const Run& r : page.runs) {
        if (!each(r)) return;
      }
      if (!page.next.set) return;
      query.cursor = page.next;
    }
  }

  // A link's query string: kept, then the cursor ("" when not set).
  static std::string link(const QueryString::Params& kept, const char* cursorName,
                          const JobTable::Cursor& cursor);
  static std::string cursorText(const JobTable::Cursor& cursor);

  // The list's cells for a run, in the order of kColumns, as text.
  static const std::vector<std::string>& columns();
  static std::vector<std::string> cells(const Run& run, long long now);
  // CPU efficiency (CPU time over elapsed x allocated CPUs) and peak memory
  // over the request, as percentages; empty where the allocation is not
  // known.
  static std::string cpuEfficiency(const Run& run);
  static std::string memoryShare(const Run& run);

  // Writes runs as aligned columns under a header line, tab-separated
  // (values' tabs and line ends shown as blanks), or as the API's JSON.
  enum class Format { Aligned, Tsv, Json };
  static void print(const std::vector<Run>& runs, Format format, long long now, std::ostream& out);

  // A run as the API's JSON object.
  static std::string json(const Run& run, long long now);
  static std::string json(const Record& record);
  // text as a JSON string, quotes included; bytes that are not UTF-8 (and
  // NUL) as U+FFFD.
  static std::string jsonString(const std::string& text);
  static std::string number(double value);

 private:
  const JobTable& table_;
};

}  // namespace telod
