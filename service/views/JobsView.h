// The jobs of a service database as `telod jobs` and the /jobs pages show
// them: the records of tarnJobExOutMessage (read through JobTable, from
// SQLite or PostgreSQL alike) grouped by job (site database host,
// producing database's name, job id). The grouping is done here, not in
// either engine's SQL, so that both show the same jobs in the same order.
//
// Throws TELOException when the database cannot be opened or read, or has
// no table tarnJobExOutMessage. Thread-safe.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "views/JobTable.h"

namespace telod {

class JobsView {
 public:
  struct Job {
    std::string host;          // tarnDatabaseHost
    std::string database;      // tarnDatabaseName
    std::string jobId;
    std::string user;          // the E_USR record; empty when none
    long long first = 0;       // time stamps, epoch seconds
    long long last = 0;
    long long counters = 0;    // counter records
    std::string returnCode;    // RET_CODE; empty when none yet
    std::string status;        // T_STAT; empty when none yet
  };
  using Record = JobTable::Record;

  // table must outlive the view.
  explicit JobsView(const JobTable& table) : table_(table) {}

  // Every job, oldest first record first.
  std::vector<Job> jobs() const;
  // One job's records in storage order.
  std::vector<Record> records(const std::string& jobId) const { return table_.read(jobId); }

  // Writes the jobs as aligned columns under a header line, or
  // tab-separated (values' tabs and line ends shown as blanks).
  static void print(const std::vector<Job>& jobs, bool tsv, std::ostream& out);

 private:
  const JobTable& table_;
};

}  // namespace telod
