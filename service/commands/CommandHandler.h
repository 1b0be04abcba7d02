// Answers one producer command: the request target ("<prefix>/<command>?
// <parameters>") and the client's verified identity in, the XML answer and
// what the log line needs out.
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
// Thread-safe: any number of threads may call handle() at once. With a
// shared registry every command waits for the database (see
// waitsForDatabase()).
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "registry/ProducerRegistry.h"
#include "commands/QueryString.h"
#include "storage/Storage.h"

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
  };

  CommandHandler(Storage& storage, ProducerRegistry& registry)
      : storage_(storage), registry_(registry) {}

  // clientIdentity: the subject of the client's verified certificate (its
  // owner's for a grid proxy); empty when the connection has none.
  Answer handle(const std::string& target, const std::string& clientIdentity = "") noexcept;

  // As handle(), but without waiting for storage: an insert's checked rows
  // come back in unstored, and finishInsert() gives the command's answer
  // once they are stored (storageError null) or refused. Every other
  // command is answered whole.
  Answer prepare(const std::string& target, const std::string& clientIdentity = "") noexcept;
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
  Answer run(const std::string& target, const std::string& clientIdentity, bool deferStorage) noexcept;
  // The instance's count of stored tuples.
  void counted(int id, size_t rows);

  std::string createInstance(Call& call);
  std::string reconnect(Call& call);
  std::string close(Call& call);
  std::string declareTable(Call& call);
  std::string undeclareTable(Call& call);
  std::string insert(Call& call);
  std::string status(Call& call);

  // Runs work on the live, connected instance of the call that its client
  // may drive, or throws the closed, the bound or the disconnected report.
  void withConnected(Call& call, const std::function<void(ProducerInstance&)>& work);
  // Runs work (when given) on the live instance of the call that its
  // client may drive, or throws the closed or the bound report; without
  // work the instance stays as it is.
  void checkDriveable(Call& call, const std::function<void(ProducerInstance&)>& work = nullptr);

  Storage& storage_;
  ProducerRegistry& registry_;
};

}  // namespace telod
