// Answers one producer command: the request target ("<prefix>/<command>?
// <parameters>") and the client (its verified identity, its address) in,
// the XML answer and what the log line needs out.
//
// Every failure becomes an exception report with a catalogue text completed
// by the offending value; handle() itself never throws. Reports about a
// request (path, parameters) have the type "TELOException", reports about
// an instance, a table or a tuple "ProducerException"; the source is always
// "Servlet". An id that names no live instance is answered
// "Object has been closed: <id>", which tells the client to give the
// instance up. An instance created by a client with a verified identity is
// bound to it: commands for it from any other identity (or none) get
// "Instance is bound to another client: <id>" and change nothing.
//
// Limits::maxInstancesPerClient caps the live instances of one client
// (Client::key()); the registry's kMaxInstances caps them all. A
// termination interval longer than Limits::maxTerminationIntervalMs is
// kept as that ceiling. A client whose commands keep naming instances that
// are not live or not its own is held to its own instances (GuessLimiter).
//
// Thread-safe: any number of threads may call handle() at once. With a
// shared registry every command waits for the database (see
// waitsForDatabase()).
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "registry/ClientKey.h"
#include "commands/GuessLimiter.h"
#include "registry/ProducerRegistry.h"
#include "commands/QueryString.h"
#include "common/ServiceLog.h"
#include "storage/Storage.h"
#include <zaminfo/common/TELOException.h>

namespace telod {

class CommandHandler {
 public:
  struct Answer {
    std::string body;        // the XML document
    std::string command;     // the command's name; empty when none was recognised
    int instanceId = 0;      // the instance named or created; 0 when none
    bool failed = false;     // the body is an exception report
    std::string message;     // the report's message when failed
    size_t storedRows = 0;   // rows stored by this command
    // From prepare(): the checked rows of an insert, not yet stored, and
    // how many they are (kept when the rows are moved out to be stored).
    std::vector<Storage::Row> unstored;
    size_t unstoredRows = 0;
    // False for a miss of a client past its allowance: the guessing
    // summary counts it instead of a request log line.
    bool logged = true;
  };

  struct Limits {
    size_t maxInstancesPerClient = 10000;
    long long maxTerminationIntervalMs = 86400000;
    GuessLimiter::Settings guessing;
  };

  // log (may be null) gets the guessing summaries; it must outlive the
  // handler.
  CommandHandler(Storage& storage, ProducerRegistry& registry, const Limits& limits,
                 ServiceLog* log);
  // With the default limits and no log.
  CommandHandler(Storage& storage, ProducerRegistry& registry);

  Answer handle(const std::string& target, const Client& client = Client()) noexcept;

  // As handle(), but without waiting for storage: an insert's checked rows
  // come back in unstored, and finishInsert() gives the command's answer
  // once they are stored (storageError null) or refused. Every other
  // command is answered whole.
  Answer prepare(const std::string& target, const Client& client = Client()) noexcept;
  Answer finishInsert(Answer prepared, std::exception_ptr storageError) noexcept;

  // True when commands make round trips to a database server (a shared
  // registry): then handle() blocks for them, and prepare() is of no use
  // since inserts store through the registry. False with instances in this
  // process, whose commands wait for nothing but the storing of rows.
  bool waitsForDatabase() const { return !registry_.inProcess(); }

 private:
  using Params = QueryString::Params;
  struct Call;
  struct Command;
  static const Command* find(const std::string& name);
  Answer run(const std::string& target, const Client& client, bool deferStorage) noexcept;
  // The instance's count of stored tuples.
  void counted(int id, size_t rows);

  std::string createInstance(Call& call);
  std::string reconnect(Call& call);
  std::string close(Call& call);
  std::string declareTable(Call& call);
  std::string undeclareTable(Call& call);
  std::string insert(Call& call);
  std::string status(Call& call);

  // The report of a miss (the instance is not live, or not the client's
  // to drive), counted as one.
  static zam::info::TELOException missed(Call& call, bool bound);

  // Runs work on the live, connected instance of the call that its client
  // may drive, or throws the closed, the bound or the disconnected report.
  void withConnected(Call& call, const std::function<void(ProducerInstance&)>& work);
  // Runs work (when given) on the live instance of the call that its
  // client may drive, or throws the closed or the bound report; without
  // work the instance stays as it is.
  void checkDriveable(Call& call, const std::function<void(ProducerInstance&)>& work = nullptr);

  // The interval a request asked for, within the ceiling.
  long long terminationInterval(const Params& params) const;

  Storage& storage_;
  ProducerRegistry& registry_;
  const Limits limits_;
  GuessLimiter guesses_;
};

}  // namespace telod
