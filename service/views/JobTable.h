// The job runs of a service database as the views read them, whatever engine
// holds them: each engine gives its own reader (Engine::jobTable), which
// runs the statements of RunSql through telod's own tables (see
// storage/JobRuns.h): every read goes through an index and returns one
// bounded page, never the whole table. Readers bind values, never write
// them into a statement, and never show a connection string's password.
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace telod {

class JobTable {
 public:
  // One run's summary.
  struct Run {
    long long id = 0;       // the reader's own; for paging only, never shown
    std::string key;        // stable: the run's URL and API key
    std::string site, database, jobId, identity;
    bool hasStart = false;  // the run has a start record (E_HOST)
    long long start = 0;    // its time stamp, else the first record's
    long long last = 0;     // the last record's time stamp
    std::string host, user, batch, returnCode, status;
    std::string endState;   // "" while no end record, else done/failed/signaled
    long long quietAfter = 0;  // a run without an end record is lost after this
    double elapsed = 0;     // seconds: ELAPSED where recorded, else last - start
    double cpuSeconds = -1; // user + system; -1: none recorded
    long long maxRssKb = -1;  // -1: none recorded
    long long intervalSeconds = 0, allocCpus = 0, allocMemKb = 0;  // 0: none recorded
    long long records = 0;

    // running / lost / done / failed / signaled, at time now.
    std::string state(long long now) const {
      if (!endState.empty()) return endState;
      return now <= quietAfter ? "running" : "lost";
    }
  };

  // One record of a run.
  struct Record {
    long long id = 0;  // for paging only
    long long time = 0;
    bool hasGroup = false, hasValue = false;
    std::string group, name, value;
  };

  enum class Sort { Start, Last, Elapsed, Cpu, Memory };

  // Whose runs a read returns: everyone's, or only those one identity
  // wrote (its runs' telod_run.ident; "" names the runs written without a
  // verified identity). JobsAccess decides which a client gets.
  struct Scope {
    bool everyone = true;
    std::string identity;  // with everyone false
    bool admits(const std::string& runIdentity) const { return everyone || runIdentity == identity; }
  };

  // Which runs a list shows. Empty texts filter nothing; state is one of
  // Run::state's words.
  struct Filter {
    std::string user, host, batch, state;
    bool hasSince = false, hasUntil = false;
    long long since = 0, until = 0;  // on the run's start: since <= start < until
    Scope scope;
  };

  // A keyset position: the rows after (before, with before) the one whose
  // sort value and id these are.
  struct Cursor {
    bool set = false;
    bool before = false;
    std::string value;  // the sort value as decimal text
    long long id = 0;
  };

  struct Query {
    Filter filter;
    Sort sort = Sort::Start;
    bool descending = false;
    size_t limit = 100;
    Cursor cursor;
    long long now = 0;  // epoch seconds, for running and lost
  };

  struct Counts {
    long long running = 0, lost = 0, done = 0, failed = 0, signaled = 0;

    // Adds n runs in the state named (as the counts' query names it); a
    // name of no state adds nothing.
    void add(const std::string& state, long long n) {
      static const std::pair<const char*, long long Counts::*> kStates[] = {
          {"running", &Counts::running}, {"lost", &Counts::lost},
          {"done", &Counts::done},       {"failed", &Counts::failed},
          {"signaled", &Counts::signaled}};
      for (const auto& [name, member] : kStates) {
        if (state == name) this->*member += n;
      }
    }
  };

  virtual ~JobTable() = default;

  // Up to limit + 1 runs in the query's order (the extra one tells there is
  // a next page), from the cursor on. Throws TELOException when the
  // database cannot be opened or read, or was never set up by telod.
  virtual std::vector<Run> runs(const Query& query) const = 0;
  // The run with that key; false when none.
  virtual bool run(const std::string& key, Run& out) const = 0;
  // Up to limit + 1 records of a run in time order (id among equal times),
  // from the cursor on (its value the time stamp); with group, that group's
  // only.
  virtual std::vector<Record> records(long long runId, const Cursor& cursor, size_t limit,
                                      const std::string& group = "") const = 0;
  // The runs in each state among those scope admits.
  virtual Counts counts(long long now, const Scope& scope) const = 0;
};

}  // namespace telod
