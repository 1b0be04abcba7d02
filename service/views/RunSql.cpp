#include "views/RunSql.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace telod {

const char* const RunSql::kRunColumns =
    "id, run_key, site, db, job, ident, start_t, begin_t, last_t, exec_host, usr, batch, "
    "ret_code, status, end_state, quiet_after, elapsed, cpu_s, max_rss_kb, interval_s, "
    "alloc_cpus, alloc_mem_kb, records";

long long runSqlInteger(const std::string& text) {
  // A REAL column may come back as "12.0": read the number, then truncate.
  // A value out of range (none the summary writes now, but a database of
  // an earlier telod may hold one) saturates, as SQLite's own conversion
  // does, rather than be undefined.
  const double value = std::strtod(text.c_str(), nullptr);
  if (std::isnan(value)) return 0;
  if (value >= 9223372036854775807.0) return std::numeric_limits<long long>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<long long>::min();
  return static_cast<long long>(value);
}

double runSqlReal(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

namespace {

using Kind = RunSql::Param::Kind;

struct Builder {
  RunSql::Statement statement;
  const RunSql::Mark& mark;
  std::string where;

  std::string add(Kind kind, const std::string& text) {
    statement.params.push_back(RunSql::Param{kind, text});
    return mark(statement.params.size());
  }
  void condition(const std::string& text) { where += (where.empty() ? " WHERE " : " AND ") + text; }
};

// The cursor's value as the sort column holds it.
Kind kindOf(JobTable::Sort sort) {
  return sort == JobTable::Sort::Elapsed || sort == JobTable::Sort::Cpu ? Kind::Real : Kind::Integer;
}

}  // namespace

const char* RunSql::column(JobTable::Sort sort) {
  switch (sort) {
    case JobTable::Sort::Last: return "last_t";
    case JobTable::Sort::Elapsed: return "elapsed";
    case JobTable::Sort::Cpu: return "cpu_s";
    case JobTable::Sort::Memory: return "max_rss_kb";
    case JobTable::Sort::Start: break;
  }
  return "begin_t";
}

RunSql::Statement RunSql::runs(const JobTable::Query& q, const Mark& mark) {
  Builder b{{}, mark, {}};
  const JobTable::Filter& f = q.filter;
  if (!f.scope.everyone) {
    // "ident <> ''" lets the partial identity indexes serve (see JobRuns).
    b.condition("ident = " + b.add(Kind::Text, f.scope.identity) +
                (f.scope.identity.empty() ? "" : " AND ident <> ''"));
  }
  if (!f.user.empty()) b.condition("usr = " + b.add(Kind::Text, f.user));
  if (!f.host.empty()) b.condition("exec_host = " + b.add(Kind::Text, f.host));
  if (!f.batch.empty()) b.condition("batch = " + b.add(Kind::Text, f.batch));
  if (f.hasSince) b.condition("begin_t >= " + b.add(Kind::Integer, std::to_string(f.since)));
  if (f.hasUntil) b.condition("begin_t < " + b.add(Kind::Integer, std::to_string(f.until)));
  if (f.state == "running" || f.state == "lost") {
    b.condition(std::string("end_state = '' AND quiet_after ") + (f.state == "running" ? ">= " : "< ") +
                b.add(Kind::Integer, std::to_string(q.now)));
  } else if (!f.state.empty()) {
    b.condition("end_state = " + b.add(Kind::Text, f.state));
  }
  const std::string column = RunSql::column(q.sort);
  // Walking backwards (a previous page) reads the other way, and the
  // caller turns the page round.
  const bool down = q.descending != (q.cursor.set && q.cursor.before);
  if (q.cursor.set) {
    b.condition("(" + column + ", id) " + (down ? "< " : "> ") + "(" +
                b.add(kindOf(q.sort), q.cursor.value) + ", " +
                b.add(Kind::Integer, std::to_string(q.cursor.id)) + ")");
  }
  const char* order = down ? " DESC" : "";
  b.statement.sql = std::string("SELECT ") + kRunColumns + " FROM telod_run" + b.where +
                    " ORDER BY " + column + order + ", id" + order + " LIMIT " +
                    std::to_string(q.limit + 1);
  return b.statement;
}

RunSql::Statement RunSql::run(const std::string& key, const Mark& mark) {
  Builder b{{}, mark, {}};
  b.statement.sql = std::string("SELECT ") + kRunColumns + " FROM telod_run WHERE run_key = " +
                    b.add(Kind::Text, key);
  return b.statement;
}

RunSql::Statement RunSql::records(long long runId, const JobTable::Cursor& cursor, size_t limit,
                                  const std::string& group, const Mark& mark) {
  Builder b{{}, mark, {}};
  b.condition("run = " + b.add(Kind::Integer, std::to_string(runId)));
  if (!group.empty()) b.condition("grp = " + b.add(Kind::Text, group));
  const bool down = cursor.set && cursor.before;
  if (cursor.set) {
    b.condition(std::string("(t, id) ") + (down ? "< " : "> ") + "(" +
                b.add(Kind::Integer, cursor.value) + ", " +
                b.add(Kind::Integer, std::to_string(cursor.id)) + ")");
  }
  const char* order = down ? " DESC" : "";
  b.statement.sql = "SELECT id, t, grp, name, value FROM telod_record" + b.where + " ORDER BY t" +
                    order + ", id" + order + " LIMIT " + std::to_string(limit + 1);
  return b.statement;
}

RunSql::Statement RunSql::counts(long long now, const JobTable::Scope& scope, const Mark& mark) {
  Builder b{{}, mark, {}};
  if (scope.everyone) {
    const std::string at = b.add(Kind::Integer, std::to_string(now));
    const std::string again = b.add(Kind::Integer, std::to_string(now));
    b.statement.sql =
        "SELECT state, n FROM telod_run_count UNION ALL "
        "SELECT 'running', count(*) FROM telod_run WHERE end_state = '' AND quiet_after >= " + at +
        " UNION ALL SELECT 'lost', count(*) FROM telod_run WHERE end_state = '' AND quiet_after < " +
        again;
    return b.statement;
  }
  // One identity's runs (telod_run_count holds everyone's only): the ended
  // ones counted by state within telod_run_ident_state alone, the open
  // ones told running or lost by their quiet_after, each count read from
  // that index without a sort. "ident <> ''" lets the partial identity
  // indexes serve (see JobRuns).
  auto mine = [&] {
    return "ident = " + b.add(Kind::Text, scope.identity) +
           (scope.identity.empty() ? "" : " AND ident <> ''");
  };
  const std::string ended = mine();
  const std::string running = mine();
  const std::string runningAt = b.add(Kind::Integer, std::to_string(now));
  const std::string lost = mine();
  const std::string lostAt = b.add(Kind::Integer, std::to_string(now));
  b.statement.sql =
      "SELECT end_state, count(*) FROM telod_run WHERE " + ended +
      " AND end_state <> '' GROUP BY end_state UNION ALL "
      "SELECT 'running', count(*) FROM telod_run WHERE " + running +
      " AND end_state = '' AND quiet_after >= " + runningAt +
      " UNION ALL SELECT 'lost', count(*) FROM telod_run WHERE " + lost +
      " AND end_state = '' AND quiet_after < " + lostAt;
  return b.statement;
}

}  // namespace telod
