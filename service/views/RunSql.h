// The statements the engines' JobTable readers run, written once in the SQL
// both engines take; each reader gives its own parameter marks (?N or $N)
// and binds the parameters, which carry every value.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "views/JobTable.h"

namespace telod {

class RunSql {
 public:
  struct Param {
    enum class Kind { Text, Integer, Real } kind = Kind::Text;
    std::string text;  // decimal text for numbers
  };
  struct Statement {
    std::string sql;
    std::vector<Param> params;
  };
  using Mark = std::function<std::string(size_t number)>;  // 1-based

  // The columns of telod_run every run read selects, in this order.
  static const char* const kRunColumns;

  static Statement runs(const JobTable::Query& query, const Mark& mark);
  static Statement run(const std::string& key, const Mark& mark);
  static Statement records(long long runId, const JobTable::Cursor& cursor, size_t limit,
                           const std::string& group, const Mark& mark);
  // Rows of (state, n): the ended runs' counts, then "running" and "lost".
  static Statement counts(long long now, const JobTable::Scope& scope, const Mark& mark);

  // A Run from a row of kRunColumns: text(column), null(column).
  template <typename Text, typename Null>
  static JobTable::Run runFrom(const Text& text, const Null& null);
  // A Record from a row of id, t, grp, name, value.
  template <typename Text, typename Null>
  static JobTable::Record recordFrom(const Text& text, const Null& null);

  // The column a sort reads.
  static const char* column(JobTable::Sort sort);
};

long long runSqlInteger(const std::string& text);
double runSqlReal(const std::string& text);

template <typename Text, typename Null>
JobTable::Run RunSql::runFrom(const Text& text, const Null& null) {
  JobTable::Run r;
  r.id = runSqlInteger(text(0));
  r.key = text(1);
  r.site = text(2);
  r.database = text(3);
  r.jobId = text(4);
  r.identity = text(5);
  r.hasStart = !null(6);
  r.start = runSqlInteger(text(7));
  r.last = runSqlInteger(text(8));
  r.host = text(9);
  r.user = text(10);
  r.batch = text(11);
  r.returnCode = text(12);
  r.status = text(13);
  r.endState = text(14);
  r.quietAfter = runSqlInteger(text(15));
  r.elapsed = runSqlReal(text(16));
  r.cpuSeconds = runSqlReal(text(17));
  r.maxRssKb = runSqlInteger(text(18));
  r.intervalSeconds = runSqlInteger(text(19));
  r.allocCpus = runSqlInteger(text(20));
  r.allocMemKb = runSqlInteger(text(21));
  r.records = runSqlInteger(text(22));
  return r;
}

template <typename Text, typename Null>
JobTable::Record RunSql::recordFrom(const Text& text, const Null& null) {
  JobTable::Record r;
  r.id = runSqlInteger(text(0));
  r.time = runSqlInteger(text(1));
  r.hasGroup = !null(2);
  r.group = text(2);
  r.name = text(3);
  r.hasValue = !null(4);
  r.value = text(4);
  return r;
}

}  // namespace telod
