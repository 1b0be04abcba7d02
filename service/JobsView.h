// The jobs of a service database as `telod jobs` and the /jobs pages show
// them: the records of tarnJobExOutMessage grouped by job (site database
// host, producing database's name, job id), read through a read-only
// connection of its own.
//
// Each call opens the database afresh, so a view never holds a lock
// between calls. Throws TELOException when the database cannot be opened
// or read, or has no table tarnJobExOutMessage.
#pragma once

#include <string>
#include <vector>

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
  struct Record {
    std::string host;
    std::string database;
    std::string group;
    std::string name;
    std::string value;
    long long time = 0;
  };

  explicit JobsView(std::string databasePath) : path_(std::move(databasePath)) {}

  // Every job, oldest first record first; with jobId, that job's only.
  std::vector<Job> jobs(const std::string& jobId = "") const;
  // One job's records in storage order.
  std::vector<Record> records(const std::string& jobId) const;

  // Writes the jobs as aligned columns under a header line, or
  // tab-separated (values' tabs and line ends shown as blanks).
  static void print(const std::vector<Job>& jobs, bool tsv, std::ostream& out);

 private:
  std::string path_;
};

}  // namespace telod
