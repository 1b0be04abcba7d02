/*
 * Turns a request target into a producer command on one instance and the XML text that answers it.
 * handle() splits the target, dispatch() picks the command by the last path segment, and values
 * are checked before the registry is asked for the instance. The code reports problems by throwing
 * from wherever they are found; handle() is the one place that turns exceptions into reports.
 * Instance state is touched only inside callables given to the registry, which may run them more
 * than once, so they must give the right result when repeated.
 */
#include "CommandHandler.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <strings.h>

#include "InsertParser.h"
#include "PredicateParser.h"
#include "ResponseWriter.h"
#include <zaminfo/common/MsgCat.h>
#include <zaminfo/common/TELOException.h>

namespace telod {

using zam::info::MsgCat;
using zam::info::TELOException;

namespace {

const char* const kRequestType = "TELOException";
const char* const kProducerType = "ProducerException";

// A report's text travels through what(), which ends at a zero byte, and
// request values may hold zero bytes (%00). They are shown as U+FFFD, as the
// answer shows every byte XML cannot carry, so that the rest of the value
// still reaches the client.
std::string visible(const std::string& message) {
  // Each zero byte grows from one byte to three, so "a", zero, "b" goes in as 3 bytes and comes
  // out as 5; the reserved size is only a first estimate.
  std::string out;
  out.reserve(message.size());
  for (char c : message) {
    if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  return out;
}

// The type and source set here are read back by handle() when it writes the report, so a throw
// site chooses between this and producerError() and supplies just the text.
TELOException requestError(const std::string& message) {
  return TELOException(visible(message), kRequestType, MsgCat::SERVLET, false);
}

TELOException producerError(const std::string& message) {
  return TELOException(visible(message), kProducerType, MsgCat::SERVLET, false);
}

TELOException closedError(int id) { return producerError(MsgCat::MSG42 + std::to_string(id)); }

// The first match wins when a name is repeated. The pointer leads into params and is valid only as
// long as they are; a parameter that is present but empty gives a pointer to an empty string, not
// null.
const std::string* find(const QueryString::Params& params, const char* name) {
  for (const auto& param : params) {
    if (param.first == name) return &param.second;
  }
  return nullptr;
}

// Only a missing parameter is refused here. An empty value passes, and the caller has to judge it.
const std::string& required(const QueryString::Params& params, const char* name) {
  const std::string* value = find(params, name);
  if (value == nullptr) throw requestError(MsgCat::MSG6 + name);
  return *value;
}

// A whole decimal integer (optional sign) that fits a long long; anything
// else, blanks and trailing text included, is refused.
long long integer(const QueryString::Params& params, const char* name) {
  const std::string& text = required(params, name);
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would make a good number look out of range.
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  // strtoll skips leading blanks by itself, so the first character is tested separately: " 12" is
  // refused here although strtoll would read 12.
  const bool digitsOnly = !text.empty() && (std::isdigit(static_cast<unsigned char>(text[0])) ||
                                            text[0] == '-' || text[0] == '+');
  // Comparing end with the full size catches trailing text and also an embedded zero byte, where
  // strtoll stops early. A lone "-" leaves end at begin, and 99999999999999999999 sets errno; both
  // are refused.
  if (!digitsOnly || errno != 0 || end == begin || end != begin + text.size()) {
    throw requestError(MsgCat::MSG26 + name + "=" + text);
  }
  return value;
}

int connectionId(const QueryString::Params& params) {
  const long long id = integer(params, "connectionId");
  // Checked before narrowing, because an id such as 4294967297 could otherwise wrap to 1 and reach
  // a different instance. Negative ids within range pass and are left to the registry lookup.
  if (id < INT_MIN || id > INT_MAX) {
    throw requestError(MsgCat::MSG26 + "connectionId=" + required(params, "connectionId"));
  }
  return static_cast<int>(id);
}

bool flag(const QueryString::Params& params, const char* name) {
  const std::string& text = required(params, name);
  // The length is compared as well because strncasecmp looks at four characters only: "TRUE" is
  // accepted, "trueish" is not. Other spellings, such as "1" or "yes", are refused.
  if (text.size() == 4 && ::strncasecmp(text.c_str(), "true", 4) == 0) return true;
  if (text.size() == 5 && ::strncasecmp(text.c_str(), "false", 5) == 0) return false;
  throw requestError(MsgCat::MSG10 + name + "=" + text);
}

// The client keeps intervals in signed 32-bit milliseconds.
long long terminationInterval(const QueryString::Params& params) {
  // Accepts 1 to 2147483647. Both createInstance() and setTerminationInterval go through here, so
  // the two cannot drift apart.
  const long long ms = integer(params, "terminationInterval");
  if (ms <= 0) throw requestError(MsgCat::MSG65 + std::to_string(ms));
  if (ms > INT_MAX) throw requestError(MsgCat::MSG149 + std::to_string(ms));
  return ms;
}

const char* text(bool value) { return value ? "true" : "false"; }

std::string one(const char* column, const std::string& value) {
  return ResponseWriter::singleRow({column}, {value});
}

}  // namespace

std::string CommandHandler::handle(const std::string& target) noexcept {
  try {
    try {
      // The inner handlers allocate memory while building their reports, and an exception thrown
      // inside a handler is not caught by its siblings. The outer try is there for that case;
      // without it the exception would leave a noexcept function and end the process.
      std::string path;
      Params params;
      std::string bad;
      if (!QueryString::split(target, path, params, bad)) throw requestError(MsgCat::MSG6 + bad);
      return dispatch(path, params);
    } catch (const TELOException& e) {
      return ResponseWriter::exceptionReport(e.getType(), e.getSource(), e.isRecoverable(),
                                             e.what());
    } catch (const std::bad_alloc&) {
      // Must stay ahead of the std::exception handler, which would also match bad_alloc and give
      // it the general text.
      return ResponseWriter::exceptionReport(kRequestType, MsgCat::SERVLET, false,
                                             MsgCat::MSG109);
    } catch (const std::exception& e) {
      return ResponseWriter::exceptionReport(kRequestType, MsgCat::SERVLET, false,
                                             MsgCat::MSG36 + e.what());
    }
  } catch (...) {
    // Even the report could not be built (memory exhausted): an empty
    // answer, which the client takes for "No xml returned".
    return std::string();
  }
}

// Work should assign its results rather than add to them, since a second run must replace what the
// first one left. The reports are thrown after the registry call has returned, not from inside the
// callable.
void CommandHandler::withConnected(int id, const std::function<void(ProducerInstance&)>& work) {
  bool disconnected = false;
  // Set on every run: the registry may run this again on fresher state.
  const bool live = registry_.with(id, [&](ProducerInstance& instance) {
    disconnected = !instance.connected;
    if (!disconnected) work(instance);
  });
  if (!live) throw closedError(id);
  if (disconnected) throw producerError(MsgCat::MSG47);
}

std::string CommandHandler::dispatch(const std::string& path, const Params& params) {
  const size_t slash = path.rfind('/');
  // "/any/prefix/insert" gives "insert", and a path without a slash is taken whole. A trailing
  // slash gives an empty command, which is reported as unknown.
  const std::string command = slash == std::string::npos ? path : path.substr(slash + 1);

  // These three do not go through withConnected(): createInstance has no id yet, and reconnect and
  // close must also work on a disconnected instance.
  if (command == "createInstance") return createInstance(params);
  if (command == "reconnect") return reconnect(params);
  if (command == "close") return close(params);

  // Every other command names a live instance. Unknown commands are told
  // apart before the id is read, so that a wrong path is reported as such.
  static const char* const kKnown[] = {
      "declareTable",          "undeclareTable",         "insert",
      "setMinRetentionPeriod", "getMinRetentionPeriod",  "setTerminationInterval",
      "getTerminationInterval", "setAutoInsertTimestamp", "getAutoInsertTimestamp",
      "setTupleChecking",      "getTupleChecking",       "setMaxBufferSize",
      "getMaxBufferSize",      "declareAsArchiver",      "showSignOfLife",
      "getStatus",             "disconnect"};
  // A new command needs both an entry in this list and a branch below. A name that is only listed
  // would fall through to the getters and be answered as maxBufferSize.
  bool known = false;
  for (const char* name : kKnown) known = known || command == name;
  if (!known) throw requestError(MsgCat::MSG1 + path);

  const int id = connectionId(params);
  if (command == "declareTable") return declareTable(id, params);
  if (command == "undeclareTable") return undeclareTable(id, params);
  if (command == "insert") return insert(id, params);
  if (command == "getStatus") return status(id);

  // The setters validate their value before touching the instance.
  if (command == "setMinRetentionPeriod") {
    const long long ms = integer(params, "minRetentionPeriod");
    // Zero is allowed here, unlike for the termination interval, and there is no upper limit
    // beyond that of long long.
    if (ms < 0) throw requestError(MsgCat::MSG21 + std::to_string(ms));
    withConnected(id, [&](ProducerInstance& p) { p.minRetentionPeriodMs = ms; });
  } else if (command == "setTerminationInterval") {
    const long long ms = terminationInterval(params);
    withConnected(id, [&](ProducerInstance& p) { p.terminationIntervalMs = ms; });
  } else if (command == "setAutoInsertTimestamp") {
    const bool on = flag(params, "AutoInsertTimestamp");
    withConnected(id, [&](ProducerInstance& p) { p.autoInsertTimestamp = on; });
  } else if (command == "setTupleChecking") {
    const bool on = flag(params, "TupleChecking");
    withConnected(id, [&](ProducerInstance& p) { p.tupleChecking = on; });
  } else if (command == "setMaxBufferSize") {
    const std::string& raw = required(params, "maxBufferSize");
    const long long size = integer(params, "maxBufferSize");
    // The upper bound keeps the cast to int below from changing the value.
    if (size < 1 || size > INT_MAX) throw requestError(MsgCat::MSG37 + raw);
    withConnected(id, [&](ProducerInstance& p) { p.maxBufferSize = static_cast<int>(size); });
  } else if (command == "declareAsArchiver") {
    withConnected(id, [&](ProducerInstance& p) { p.archiver = true; });
  } else if (command == "showSignOfLife") {
    // The work is empty on purpose: the registry lookup is all that happens, and a closed or
    // disconnected instance is still reported.
    withConnected(id, [](ProducerInstance&) {});
  } else if (command == "disconnect") {
    // Only the flag changes; declarations and settings stay for a later reconnect. A second
    // disconnect is refused as already disconnected.
    withConnected(id, [](ProducerInstance& p) { p.connected = false; });
  } else {
    // The getters: one row, one column.
    std::string column;
    std::string value;
    // The value is copied out as text inside the callable, so nothing refers to the instance once
    // the registry call is over.
    withConnected(id, [&](ProducerInstance& p) {
      if (command == "getMinRetentionPeriod") {
        column = "minRetentionPeriod";
        value = std::to_string(p.minRetentionPeriodMs);
      } else if (command == "getTerminationInterval") {
        column = "terminationInterval";
        value = std::to_string(p.terminationIntervalMs);
      } else if (command == "getAutoInsertTimestamp") {
        column = "AutoInsertTimestamp";
        value = text(p.autoInsertTimestamp);
      } else if (command == "getTupleChecking") {
        column = "TupleChecking";
        value = text(p.tupleChecking);
      } else {
        column = "maxBufferSize";
        value = std::to_string(p.maxBufferSize);
      }
    });
    return one(column.c_str(), value);
  }
  return ResponseWriter::emptyResultSet();
}

std::string CommandHandler::createInstance(const Params& params) {
  // Checked first, so that a refused interval creates no instance.
  const long long ms = terminationInterval(params);
  return one("connectionId", std::to_string(registry_.create(ms)));
}

std::string CommandHandler::reconnect(const Params& params) {
  const int id = connectionId(params);
  if (!registry_.with(id, [](ProducerInstance& p) { p.connected = true; })) throw closedError(id);
  return ResponseWriter::emptyResultSet();
}

std::string CommandHandler::close(const Params& params) {
  const int id = connectionId(params);
  if (!registry_.close(id)) throw closedError(id);
  return ResponseWriter::emptyResultSet();
}

std::string CommandHandler::declareTable(int id, const Params& params) {
  const std::string& tableName = required(params, "tableName");
  const std::string& predicateText = required(params, "predicate");
  const std::string* description = find(params, "tableDesc");

  const TableSchema::Table* table = storage_.schema().find(tableName);
  if (table == nullptr) throw producerError(MsgCat::MSG2 + tableName);
  PredicateParser::Terms terms;
  if (!PredicateParser::parse(predicateText, terms)) throw producerError(MsgCat::MSG121 + predicateText);
  std::vector<std::pair<size_t, SqlValue>> bound;
  for (auto& term : terms) {
    const int column = table->columnIndex(term.first);
    // A predicate that parses but names an unknown column gets the same report as one that does
    // not parse.
    if (column < 0) throw producerError(MsgCat::MSG121 + predicateText);
    bound.emplace_back(static_cast<size_t>(column), std::move(term.second));
  }
  ProducerInstance::Declaration declaration{Predicate(std::move(bound)), predicateText,
                                            description ? *description : std::string()};
  // Keyed by the schema's own table name, not the request's spelling, because insert() and
  // undeclareTable() look it up that way. Declaring a table again replaces the earlier
  // declaration. It is copied, not moved, since a second run needs it intact.
  withConnected(id, [&](ProducerInstance& p) { p.declarations[table->name] = declaration; });
  return ResponseWriter::emptyResultSet();
}

std::string CommandHandler::undeclareTable(int id, const Params& params) {
  const std::string& tableName = required(params, "tableName");
  const TableSchema::Table* table = storage_.schema().find(tableName);
  if (table == nullptr) throw producerError(MsgCat::MSG2 + tableName);
  bool declared = false;
  // The outcome is carried out in a flag, so the last run decides whether the table counts as
  // declared.
  withConnected(id, [&](ProducerInstance& p) { declared = p.declarations.erase(table->name) > 0; });
  if (!declared) throw producerError(MsgCat::MSG43 + tableName);
  return ResponseWriter::emptyResultSet();
}

std::string CommandHandler::insert(int id, const Params& params) {
  std::vector<const std::string*> statements;
  for (const auto& param : params) {
    // A request may carry several insert parameters; they are kept in request order. The pointers
    // lead into params, which outlive the registry call below.
    if (param.first == "insert") statements.push_back(&param.second);
  }
  if (statements.empty()) throw producerError(MsgCat::MSG30);

  // The rows are made from the instance's declarations by the registry,
  // which may do so more than once (on a shared database, first from its
  // copy of the instance), so this only reads the instance and the request.
  const TableSchema& schema = storage_.schema();
  auto build = [&](const ProducerInstance& p) {
    // Tested here because insert() bypasses withConnected(). A throw anywhere in build means no
    // rows are returned, so one bad statement refuses the whole request.
    if (!p.connected) throw producerError(MsgCat::MSG47);
    std::vector<Storage::Row> rows;
    rows.reserve(statements.size());
    for (const std::string* text : statements) {
      // Parsed afresh on each run, which is what allows the values to be moved out below while the
      // request text stays untouched.
      InsertParser::Statement statement;
      if (!InsertParser::parse(*text, statement)) throw producerError(MsgCat::MSG30 + *text);
      const TableSchema::Table* table = schema.find(statement.table);
      // An unknown table is treated as an undeclared one, so both give the same report.
      auto declared = table ? p.declarations.find(table->name) : p.declarations.end();
      if (declared == p.declarations.end()) throw producerError(MsgCat::MSG43 + statement.table);

      // Place each value in its column; columns the statement leaves out are NULL.
      Storage::Row row{table, std::vector<SqlValue>(table->columns.size())};
      if (statement.columns.empty()) {
        if (statement.values.size() != table->columns.size()) {
          throw producerError(MsgCat::MSG131 + *text);
        }
        row.values = std::move(statement.values);
      } else {
        if (statement.values.size() != statement.columns.size()) {
          throw producerError(MsgCat::MSG131 + *text);
        }
        // Duplicates are tracked by column index, so two spellings that resolve to one column are
        // caught too. For a table (a, b, c), columns (b, a) with values (1, 2) give the row (2, 1,
        // NULL).
        std::vector<bool> seen(table->columns.size(), false);
        for (size_t i = 0; i < statement.columns.size(); ++i) {
          const int column = table->columnIndex(statement.columns[i]);
          if (column < 0) throw producerError(MsgCat::MSG53 + *text);
          if (seen[column]) throw producerError(MsgCat::MSG150 + statement.columns[i]);
          seen[column] = true;
          row.values[column] = std::move(statement.values[i]);
        }
      }
      // Runs after placement because the predicate addresses values by table column, NULLs
      // included. Switching tuple checking off skips only this test; the table must still be
      // declared.
      if (p.tupleChecking && !declared->second.predicate.accepts(row.values)) {
        throw producerError(MsgCat::MSG19 + *text);
      }
      rows.push_back(std::move(row));
    }
    return rows;
  };
  if (!registry_.insert(id, build, storage_)) throw closedError(id);
  return ResponseWriter::emptyResultSet();
}

std::string CommandHandler::status(int id) {
  ResponseWriter::Row row;
  withConnected(id, [&](ProducerInstance& p) {
    std::string tables;
    for (const auto& declaration : p.declarations) {
      tables += (tables.empty() ? "" : ",") + declaration.first;
    }
    // The row is assigned whole and tables starts empty inside the callable, so a second run does
    // not double anything. The order must match the column names below, which pair with these
    // values by position.
    row = {std::to_string(p.id),
           "OK",
           std::to_string(p.terminationIntervalMs),
           std::to_string(p.minRetentionPeriodMs),
           std::to_string(p.maxBufferSize),
           text(p.tupleChecking),
           text(p.autoInsertTimestamp),
           text(p.archiver),
           tables,
           std::to_string(p.tuplesInserted)};
  });
  return ResponseWriter::singleRow({"connectionId", "status", "terminationInterval",
                                    "minRetentionPeriod", "maxBufferSize", "TupleChecking",
                                    "AutoInsertTimestamp", "archiver", "declaredTables",
                                    "tuplesInserted"},
                                   row);
}

}  // namespace telod
