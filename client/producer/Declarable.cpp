/*
 * Sends table declarations and their withdrawal to the servlet through APIBase. Both declareTable
 * forms end in the three-argument one, which alone builds the request.
 */
#include <zaminfo/producer/Declarable.h>

namespace zam {
namespace info {

const APILogging Declarable::cat{"Declarable"};

Declarable::Declarable() { cat.debug("default constructor"); }

Declarable::~Declarable() = default;

void Declarable::declareTable(std::string tableName, std::string predicate,
                              std::string tableDesc) {
  cat.debug("Entering declareTable");
  checkIfConnected();
  // Built here because the sendCommand overload taking a name and a value adds just one parameter,
  // and a declaration needs at least two.
  ServletConnection connection = getServletConnection();
  connection.addParameter("tableName", tableName);
  connection.addParameter("predicate", predicate);
  if (!tableDesc.empty()) connection.addParameter("tableDesc", tableDesc);
  ResultSet result;
  sendCommand(result, "declareTable", std::move(connection));
  cat.debug("Exiting declareTable");
}

void Declarable::declareTable(std::string tableName, std::string predicate) {
  cat.debug("Entering declareTable");
  checkIfConnected();
  declareTable(std::move(tableName), std::move(predicate), std::string());
  cat.debug("Exiting declareTable");
}

void Declarable::undeclareTable(std::string tableName) {
  cat.debug("Entering undeclareTable");
  checkIfConnected();
  // The answer is not read; a refusal by the servlet arrives as an exception from sendCommand.
  ResultSet result;
  sendCommand(result, "undeclareTable", "tableName", std::move(tableName));
  cat.debug("Exiting undeclareTable");
}

}  // namespace info
}  // namespace zam
