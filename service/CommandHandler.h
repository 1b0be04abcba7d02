// Answers one producer command: the request target ("<prefix>/<command>?
// <parameters>") in, the XML answer out.
//
// Every failure becomes an exception report with a catalogue text completed
// by the offending value; handle() itself never throws. Reports about a
// request (path, parameters) have the type "TELOException", reports about
// an instance, a table or a tuple "ProducerException"; the source is always
// "Servlet". An id that names no live instance is answered
// "Object has been closed: <id>", which tells the client to give the
// instance up.
#pragma once

#include <string>

#include "ProducerRegistry.h"
#include "QueryString.h"
#include "Storage.h"

namespace telod {

class CommandHandler {
 public:
  CommandHandler(Storage& storage, ProducerRegistry& registry)
      : storage_(storage), registry_(registry) {}

  std::string handle(const std::string& target) noexcept;

 private:
  using Params = QueryString::Params;

  std::string dispatch(const std::string& path, const Params& params);

  std::string createInstance(const Params& params);
  std::string reconnect(const Params& params);
  std::string close(const Params& params);
  std::string declareTable(int id, const Params& params);
  std::string undeclareTable(int id, const Params& params);
  std::string insert(int id, const Params& params);
  std::string status(int id);

  // Runs work on the live, connected instance, or throws the closed or the
  // disconnected report.
  void withConnected(int id, const std::function<void(ProducerInstance&)>& work);

  Storage& storage_;
  ProducerRegistry& registry_;
};

}  // namespace telod
