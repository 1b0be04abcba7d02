#include "commands/CommandHandler.h"

#include <algorithm>
#include <climits>
#include <strings.h>

#include "commands/InsertParser.h"
#include "commands/PredicateParser.h"
#include "commands/ResponseWriter.h"
#include "common/ServiceText.h"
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

TELOException requestError(const std::string& message) {
  return TELOException(visible(message), kRequestType, MsgCat::SERVLET, false);
}

TELOException producerError(const std::string& message) {
  return TELOException(visible(message), kProducerType, MsgCat::SERVLET, false);
}

TELOException closedError(int id) { return producerError(MsgCat::MSG42 + std::to_string(id)); }

// An instance created by a client with a verified identity answers that
// identity only.
bool boundElsewhere(const ProducerInstance& p, const std::string& identity) {
  return !p.clientIdentity.empty() && p.clientIdentity != identity;
}

TELOException boundError(int id) {
  return producerError("Instance is bound to another client: " + std::to_string(id));
}

const std::string* findParam(const QueryString::Params& params, const char* name) {
  for (const auto& param : params) {
    if (param.first == name) return &param.second;
  }
  return nullptr;
}

const std::string& required(const QueryString::Params& params, const char* name) {
  const std::string* value = findParam(params, name);
  if (value == nullptr) throw requestError(MsgCat::MSG6 + name);
  return *value;
}

// A whole decimal integer (optional sign) that fits a long long; anything
// else, blanks and trailing text included, is refused.
long long integer(const QueryString::Params& params, const char* name) {
  const std::string& text = required(params, name);
  long long value = 0;
  if (!ServiceText::parseInteger(text, value)) throw requestError(MsgCat::MSG26 + name + "=" + text);
  return value;
}

int connectionId(const QueryString::Params& params) {
  const long long id = integer(params, "connectionId");
  if (id < INT_MIN || id > INT_MAX) {
    throw requestError(MsgCat::MSG26 + "connectionId=" + required(params, "connectionId"));
  }
  return static_cast<int>(id);
}

bool flag(const QueryString::Params& params, const char* name) {
  const std::string& text = required(params, name);
  if (text.size() == 4 && ::strncasecmp(text.c_str(), "true", 4) == 0) return true;
  if (text.size() == 5 && ::strncasecmp(text.c_str(), "false", 5) == 0) return false;
  throw requestError(MsgCat::MSG10 + name + "=" + text);
}

// The client keeps intervals in signed 32-bit milliseconds.
long long requestedInterval(const QueryString::Params& params) {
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

CommandHandler::CommandHandler(Storage& storage, ProducerRegistry& registry, const Limits& limits,
                               ServiceLog* log)
    : storage_(storage),
      registry_(registry),
      limits_(limits),
      guesses_(limits.guessing, [log](const std::string& line) {
        if (log != nullptr && log->info()) log->line(line);
      }) {}

CommandHandler::CommandHandler(Storage& storage, ProducerRegistry& registry)
    : CommandHandler(storage, registry, Limits(), nullptr) {}

long long CommandHandler::terminationInterval(const Params& params) const {
  // A longer wish is kept as the ceiling, which getTerminationInterval
  // then answers: a client cannot hold an instance for longer.
  return std::min(requestedInterval(params), limits_.maxTerminationIntervalMs);
}

// One command's request as the handlers see it.
struct CommandHandler::Call {
  const Params& params;
  const std::string& identity;
  const std::string& key;  // the client's, for the caps and the guessing limit
  bool held = false;       // the client is held to its own instances
  bool missed = false;     // the command named an instance not live or not its own
  int id = 0;              // the instance named by connectionId, once read
  size_t storedRows = 0;
  // Not null: an insert leaves its checked rows here instead of storing.
  std::vector<Storage::Row>* deferred = nullptr;
};

struct CommandHandler::Command {
  const char* name;
  bool namesInstance;  // connectionId is read (and must be valid) before run
  std::string (*run)(CommandHandler& handler, Call& call);
};

// Every command, its name written once beside its handler. A name not in
// this table is answered "Unrecognised Servlet Path" and nothing else.
const CommandHandler::Command* CommandHandler::find(const std::string& name) {
  using H = CommandHandler;
  // A setter: validate the value first, then change the instance.
  static const Command kCommands[] = {
      {"createInstance", false, [](H& h, Call& c) { return h.createInstance(c); }},
      {"reconnect", true, [](H& h, Call& c) { return h.reconnect(c); }},
      {"close", true, [](H& h, Call& c) { return h.close(c); }},
      {"declareTable", true, [](H& h, Call& c) { return h.declareTable(c); }},
      {"undeclareTable", true, [](H& h, Call& c) { return h.undeclareTable(c); }},
      {"insert", true, [](H& h, Call& c) { return h.insert(c); }},
      {"getStatus", true, [](H& h, Call& c) { return h.status(c); }},
      {"setMinRetentionPeriod", true,
       [](H& h, Call& c) {
         const long long ms = integer(c.params, "minRetentionPeriod");
         if (ms < 0) throw requestError(MsgCat::MSG21 + std::to_string(ms));
         h.withConnected(c, [&](ProducerInstance& p) { p.minRetentionPeriodMs = ms; });
         return ResponseWriter::emptyResultSet();
       }},
      {"setTerminationInterval", true,
       [](H& h, Call& c) {
         const long long ms = h.terminationInterval(c.params);
         h.withConnected(c, [&](ProducerInstance& p) { p.terminationIntervalMs = ms; });
         return ResponseWriter::emptyResultSet();
       }},
      {"setAutoInsertTimestamp", true,
       [](H& h, Call& c) {
         const bool on = flag(c.params, "AutoInsertTimestamp");
         h.withConnected(c, [&](ProducerInstance& p) { p.autoInsertTimestamp = on; });
         return ResponseWriter::emptyResultSet();
       }},
      {"setTupleChecking", true,
       [](H& h, Call& c) {
         const bool on = flag(c.params, "TupleChecking");
         h.withConnected(c, [&](ProducerInstance& p) { p.tupleChecking = on; });
         return ResponseWriter::emptyResultSet();
       }},
      {"setMaxBufferSize", true,
       [](H& h, Call& c) {
         const std::string& raw = required(c.params, "maxBufferSize");
         const long long size = integer(c.params, "maxBufferSize");
         if (size < 1 || size > INT_MAX) throw requestError(MsgCat::MSG37 + raw);
         h.withConnected(c, [&](ProducerInstance& p) { p.maxBufferSize = static_cast<int>(size); });
         return ResponseWriter::emptyResultSet();
       }},
      {"declareAsArchiver", true,
       [](H& h, Call& c) {
         h.withConnected(c, [](ProducerInstance& p) { p.archiver = true; });
         return ResponseWriter::emptyResultSet();
       }},
      {"showSignOfLife", true,
       [](H& h, Call& c) {
         h.withConnected(c, [](ProducerInstance&) {});
         return ResponseWriter::emptyResultSet();
       }},
      {"disconnect", true,
       [](H& h, Call& c) {
         h.withConnected(c, [](ProducerInstance& p) { p.connected = false; });
         return ResponseWriter::emptyResultSet();
       }},
      // The getters: one row, one column.
      {"getMinRetentionPeriod", true,
       [](H& h, Call& c) {
         std::string value;
         h.withConnected(c, [&](ProducerInstance& p) { value = std::to_string(p.minRetentionPeriodMs); });
         return one("minRetentionPeriod", value);
       }},
      {"getTerminationInterval", true,
       [](H& h, Call& c) {
         std::string value;
         h.withConnected(c, [&](ProducerInstance& p) { value = std::to_string(p.terminationIntervalMs); });
         return one("terminationInterval", value);
       }},
      {"getAutoInsertTimestamp", true,
       [](H& h, Call& c) {
         std::string value;
         h.withConnected(c, [&](ProducerInstance& p) { value = text(p.autoInsertTimestamp); });
         return one("AutoInsertTimestamp", value);
       }},
      {"getTupleChecking", true,
       [](H& h, Call& c) {
         std::string value;
         h.withConnected(c, [&](ProducerInstance& p) { value = text(p.tupleChecking); });
         return one("TupleChecking", value);
       }},
      {"getMaxBufferSize", true,
       [](H& h, Call& c) {
         std::string value;
         h.withConnected(c, [&](ProducerInstance& p) { value = std::to_string(p.maxBufferSize); });
         return one("maxBufferSize", value);
       }},
  };
  for (const Command& command : kCommands) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

namespace {

// The last path element of a decoded path.
std::string commandName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

CommandHandler::Answer CommandHandler::handle(const std::string& target,
                                              const Client& client) noexcept {
  return run(target, client, false);
}

CommandHandler::Answer CommandHandler::prepare(const std::string& target,
                                               const Client& client) noexcept {
  return run(target, client, true);
}

namespace {

// The exception report of an exception, for a command's answer.
void report(CommandHandler::Answer& answer, std::exception_ptr error) noexcept {
  try {
    try {
      std::rethrow_exception(error);
    } catch (const TELOException& e) {
      answer.message = e.what();
      answer.body = ResponseWriter::exceptionReport(e.getType(), e.getSource(), e.isRecoverable(),
                                                    e.what());
    } catch (const std::bad_alloc&) {
      answer.message = MsgCat::MSG109;
      answer.body = ResponseWriter::exceptionReport(kRequestType, MsgCat::SERVLET, false,
                                                    MsgCat::MSG109);
    } catch (const std::exception& e) {
      answer.message = MsgCat::MSG36 + e.what();
      answer.body = ResponseWriter::exceptionReport(kRequestType, MsgCat::SERVLET, false,
                                                    answer.message);
    }
  } catch (...) {
    // Even the report could not be built (memory exhausted): an empty
    // answer, which the client takes for "No xml returned".
    answer.body.clear();
  }
  answer.failed = true;
}

}  // namespace

CommandHandler::Answer CommandHandler::finishInsert(Answer prepared,
                                                    std::exception_ptr storageError) noexcept {
  const size_t rows = prepared.unstoredRows;
  prepared.unstored.clear();
  if (storageError) {
    prepared.storedRows = 0;
    report(prepared, storageError);
    return prepared;
  }
  prepared.storedRows = rows;
  try {
    counted(prepared.instanceId, rows);
  } catch (...) {
    // The count is for getStatus only; the rows are stored.
  }
  return prepared;
}

void CommandHandler::counted(int id, size_t rows) {
  registry_.with(id, [&](ProducerInstance& p) { p.tuplesInserted += static_cast<long long>(rows); });
}

CommandHandler::Answer CommandHandler::run(const std::string& target, const Client& client,
                                           bool deferStorage) noexcept {
  Answer answer;
  std::string key;
  bool miss = false;
  try {
    try {
      key = client.key();
      std::string path;
      Params params;
      std::string bad;
      if (!QueryString::split(target, path, params, bad)) throw requestError(MsgCat::MSG6 + bad);
      const Command* command = find(commandName(path));
      // Unknown commands are told apart before the id is read, so that a
      // wrong path is reported as such.
      if (command == nullptr) throw requestError(MsgCat::MSG1 + path);
      answer.command = command->name;
      Call call{params, client.identity, key};
      if (deferStorage) call.deferred = &answer.unstored;
      if (command->namesInstance) {
        call.id = connectionId(params);
        answer.instanceId = call.id;
        call.held = guesses_.held(key, GuessLimiter::Clock::now());
      }
      try {
        answer.body = command->run(*this, call);
      } catch (...) {
        miss = call.missed;
        throw;
      }
      if (!command->namesInstance) answer.instanceId = call.id;
      answer.storedRows = call.storedRows;
      answer.unstoredRows = answer.unstored.size();
      return answer;
    } catch (...) {
      answer.unstored.clear();
      report(answer, std::current_exception());
    }
    if (miss) answer.logged = guesses_.missed(key, GuessLimiter::Clock::now());
  } catch (...) {
    answer.body.clear();
  }
  return answer;
}

zam::info::TELOException CommandHandler::missed(Call& call, bool bound) {
  call.missed = true;
  return bound ? boundError(call.id) : closedError(call.id);
}

void CommandHandler::checkDriveable(Call& call, const std::function<void(ProducerInstance&)>& work) {
  bool bound = false;
  bool foreign = false;
  // Set on every run: a shared registry may run this again on fresher state.
  const bool live = registry_.with(call.id, [&](ProducerInstance& instance) {
    // A client held for guessing learns nothing from other clients'
    // instances: they answer as if they were not live.
    foreign = call.held && instance.clientKey != call.key;
    bound = !foreign && boundElsewhere(instance, call.identity);
    if (!bound && !foreign && work) work(instance);
  });
  if (!live || foreign) throw missed(call, false);
  if (bound) throw missed(call, true);
}

void CommandHandler::withConnected(Call& call, const std::function<void(ProducerInstance&)>& work) {
  bool disconnected = false;
  checkDriveable(call, [&](ProducerInstance& instance) {
    disconnected = !instance.connected;
    if (!disconnected) work(instance);
  });
  if (disconnected) throw producerError(MsgCat::MSG47);
}

std::string CommandHandler::createInstance(Call& call) {
  ProducerRegistry::Creation creation;
  creation.terminationIntervalMs = terminationInterval(call.params);
  // Bound as it is made, so no other client can drive it first.
  creation.clientIdentity = call.identity;
  creation.clientKey = call.key;
  creation.maxPerClient = limits_.maxInstancesPerClient;
  call.id = registry_.create(creation);
  return one("connectionId", std::to_string(call.id));
}

std::string CommandHandler::reconnect(Call& call) {
  checkDriveable(call, [](ProducerInstance& p) { p.connected = true; });
  return ResponseWriter::emptyResultSet();
}

std::string CommandHandler::close(Call& call) {
  checkDriveable(call);
  if (!registry_.close(call.id)) throw missed(call, false);
  return ResponseWriter::emptyResultSet();
}

std::string CommandHandler::declareTable(Call& call) {
  const Params& params = call.params;
  const std::string& tableName = required(params, "tableName");
  const std::string& predicateText = required(params, "predicate");
  const std::string* description = findParam(params, "tableDesc");

  const TableSchema::Table* table = storage_.schema().find(tableName);
  if (table == nullptr) throw producerError(MsgCat::MSG2 + tableName);
  PredicateParser::Terms terms;
  if (!PredicateParser::parse(predicateText, terms)) throw producerError(MsgCat::MSG121 + predicateText);
  std::vector<std::pair<size_t, SqlValue>> bound;
  for (auto& term : terms) {
    const int column = table->columnIndex(term.first);
    if (column < 0) throw producerError(MsgCat::MSG121 + predicateText);
    bound.emplace_back(static_cast<size_t>(column), std::move(term.second));
  }
  ProducerInstance::Declaration declaration{Predicate(std::move(bound)), predicateText,
                                            description ? *description : std::string()};
  withConnected(call, [&](ProducerInstance& p) { p.declarations[table->name] = declaration; });
  return ResponseWriter::emptyResultSet();
}

std::string CommandHandler::undeclareTable(Call& call) {
  const std::string& tableName = required(call.params, "tableName");
  const TableSchema::Table* table = storage_.schema().find(tableName);
  if (table == nullptr) throw producerError(MsgCat::MSG2 + tableName);
  bool declared = false;
  withConnected(call, [&](ProducerInstance& p) { declared = p.declarations.erase(table->name) > 0; });
  if (!declared) throw producerError(MsgCat::MSG43 + tableName);
  return ResponseWriter::emptyResultSet();
}

std::string CommandHandler::insert(Call& call) {
  std::vector<const std::string*> statements;
  for (const auto& param : call.params) {
    if (param.first == "insert") statements.push_back(&param.second);
  }
  if (statements.empty()) throw producerError(MsgCat::MSG30);

  // The rows are made from the instance's state (its declarations, tuple
  // checking, binding) and the request alone. A shared registry may make
  // them more than once (first from its copy of the instance), so the
  // builder reads nothing else and changes nothing.
  const TableSchema& schema = storage_.schema();
  auto build = [&](const ProducerInstance& p) {
    // As checkDriveable decides, on the copy the rows are made from.
    if (call.held && p.clientKey != call.key) throw missed(call, false);
    if (boundElsewhere(p, call.identity)) throw missed(call, true);
    if (!p.connected) throw producerError(MsgCat::MSG47);
    std::vector<Storage::Row> rows;
    rows.reserve(statements.size());
    for (const std::string* text : statements) {
      InsertParser::Statement statement;
      if (!InsertParser::parse(*text, statement)) throw producerError(MsgCat::MSG30 + *text);
      const TableSchema::Table* table = schema.find(statement.table);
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
        std::vector<bool> seen(table->columns.size(), false);
        for (size_t i = 0; i < statement.columns.size(); ++i) {
          const int column = table->columnIndex(statement.columns[i]);
          if (column < 0) throw producerError(MsgCat::MSG53 + *text);
          if (seen[column]) throw producerError(MsgCat::MSG150 + statement.columns[i]);
          seen[column] = true;
          row.values[column] = std::move(statement.values[i]);
        }
      }
      if (p.tupleChecking && !declared->second.predicate.accepts(row.values)) {
        throw producerError(MsgCat::MSG19 + *text);
      }
      row.identity = p.clientIdentity;
      // Milliseconds asked for, kept in whole seconds rounded up.
      const long long ms = p.minRetentionPeriodMs;
      row.keepFor = ms > 0 ? ms / 1000 + (ms % 1000 != 0) : 0;
      rows.push_back(std::move(row));
    }
    return rows;
  };

  const std::string answer = ResponseWriter::emptyResultSet();
  if (call.deferred == nullptr || !registry_.inProcess()) {
    // Stored now, through the registry: the check that the instance is live
    // and current, its activity, the rows and their count (with a shared
    // database in one transaction).
    if (!registry_.insert(call.id, build, storage_)) throw missed(call, false);
    call.storedRows = statements.size();
    return answer;
  }

  // For the storage writer, in this process: a copy of what the rows need,
  // taken under the registry's lock, so that parsing runs without it.
  ProducerInstance snapshot;
  withConnected(call, [&](ProducerInstance& p) {
    snapshot.declarations = p.declarations;
    snapshot.tupleChecking = p.tupleChecking;
    snapshot.clientIdentity = p.clientIdentity;
    snapshot.minRetentionPeriodMs = p.minRetentionPeriodMs;
  });
  *call.deferred = build(snapshot);
  return answer;
}

std::string CommandHandler::status(Call& call) {
  ResponseWriter::Row row;
  withConnected(call, [&](ProducerInstance& p) {
    std::string tables;
    for (const auto& declaration : p.declarations) {
      tables += (tables.empty() ? "" : ",") + declaration.first;
    }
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
