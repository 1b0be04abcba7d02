// The job table (tarnJobExOutMessage) of a service database as the views
// read it, whatever engine holds it: each engine gives its own reader
// (Engine::jobTable). Readers bind values, never write them into a
// statement, and never show a connection string's password.
//
// Thread-safe.
#pragma once

#include <string>
#include <vector>

namespace telod {

class JobTable {
 public:
  struct Record {
    std::string host;      // tarnDatabaseHost; NULL reads as empty
    std::string database;  // tarnDatabaseName
    std::string jobId;     // tarnJobId as text
    std::string group;     // paramGroup
    std::string name;      // paramName
    std::string value;     // paramValue
    long long time = 0;    // timeStamp, epoch seconds; 0 when NULL
    bool timed = false;    // timeStamp is not NULL
  };

  // The columns every reader selects, in this order, so that both engines
  // fill a Record alike.
  static constexpr const char* kSelect =
      "SELECT tarnDatabaseHost, tarnDatabaseName, tarnJobId, paramGroup, paramName, paramValue,"
      " timeStamp FROM tarnJobExOutMessage";

  // A record from a row of kSelect: text(column) reads one of the six text
  // columns the way the engine gives them.
  template <typename Text>
  static Record record(const Text& text, bool timed, long long time) {
    Record r;
    r.host = text(0);
    r.database = text(1);
    r.jobId = text(2);
    r.group = text(3);
    r.name = text(4);
    r.value = text(5);
    r.timed = timed;
    r.time = timed ? time : 0;
    return r;
  }

  virtual ~JobTable() = default;

  // Every record in storage order; with jobId, that job's only. Throws
  // TELOException when the database cannot be opened or read, or has no
  // job table.
  virtual std::vector<Record> read(const std::string& jobId = "") const = 0;
};

}  // namespace telod
