/*
 * Sends INSERT statements and the retention, time stamp and archiver settings of an instance as
 * servlet commands. A single statement is wrapped in a list, so both insert forms share one path.
 * Setters turn their value into text, and getters read it back from the first row of the answer.
 * The requests go through APIBase's sendCommand, which raises servlet failures as exceptions.
 */
#include <zaminfo/producer/Insertable.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include <zaminfo/common/MsgCat.h>
#include <zaminfo/common/TELOException.h>

namespace zam {
namespace info {

const APILogging Insertable::cat{"Insertable"};

Insertable::Insertable() { cat.debug("Default constructor"); }

Insertable::Insertable(ServletConnection connection) {
  cat.debug("Entering constructor with a connection");
  // During construction the virtual call inside reconnect cannot reach an override in a class
  // derived from Insertable.
  reconnect(std::move(connection));
  cat.debug("Exiting constructor with a connection");
}

Insertable::~Insertable() = default;

void Insertable::insert(std::string statement) {
  cat.debug("Entering insert");
  checkIfConnected();
  insert(std::vector<std::string>{std::move(statement)});
  cat.debug("Exiting insert");
}

void Insertable::insert(std::vector<std::string> statements) {
  cat.debug("Entering insert of a list");
  checkIfConnected();
  // Obtained before the list is examined, so a connection error takes precedence over the error
  // for an empty list.
  ServletConnection connection = getServletConnection();
  if (statements.empty()) {
    cat.debug("no insert statements given");
    throw TELOException(MsgCat::MSG30, exceptionType, MsgCat::API, false);
  }
  try {
    // Adds one parameter named "insert" per statement, in list order.
    for (const std::string& statement : statements) connection.addParameter("insert", statement);
  } catch (const std::bad_alloc&) {
    cat.debug("can't cast sqlInsert as string");
    throw TELOException(MsgCat::MSG30, exceptionType, MsgCat::API, false);
  }
  ResultSet result;
  sendCommand(result, "insert", std::move(connection));
  cat.debug("Exiting insert of a list");
}

void Insertable::setMinRetentionPeriod(TimeInterval period) {
  cat.debug("Entering setMinRetentionPeriod");
  checkIfConnected();
  const double seconds = period.getBySeconds();
  // The fraction goes before the multiplication, and whole seconds times
  // 1000 must fit the signed 32-bit count the servlet takes (NaN fails both
  // comparisons and is refused too).
  if (!(seconds > -2147484.0 && seconds < 2147484.0)) {
    char text[64];
    std::snprintf(text, sizeof text, "%.15g", seconds);
    throw TELOException(MsgCat::MSG21 + text, exceptionType, MsgCat::API, false);
  }
  // The cast drops the fraction first: 2.9 seconds are sent as 2000. The largest accepted whole
  // value, 2147483, gives 2147483000, which still fits an int.
  const int milliseconds = static_cast<int>(seconds) * 1000;
  char text[100];
  std::snprintf(text, sizeof text, "%d", milliseconds);
  ResultSet result;
  sendCommand(result, "setMinRetentionPeriod", "minRetentionPeriod", text);
  cat.debug("Exiting setMinRetentionPeriod");
}

TimeInterval Insertable::getMinRetentionPeriod() {
  cat.debug("Entering getMinRetentionPeriod");
  ResultSet result;
  // The state check happens in here, through getServletConnection, before anything is sent.
  sendCommand(result, "getMinRetentionPeriod");
  result.next();
  // Text that is not a number counts as 0; "5000" becomes 5 seconds.
  const double milliseconds = std::strtod(result.getString("minRetentionPeriod").c_str(), nullptr);
  cat.debug("Exiting getMinRetentionPeriod");
  return TimeInterval(milliseconds / 1000.0);
}

void Insertable::setAutoInsertTimestamp(bool on) {
  cat.debug("Entering setAutoInsertTimestamp");
  ResultSet result;
  sendCommand(result, "setAutoInsertTimestamp", "AutoInsertTimestamp", on ? "true" : "false");
  cat.debug("Exiting setAutoInsertTimestamp");
}

bool Insertable::getAutoInsertTimestamp() {
  cat.debug("Entering getAutoInsertTimestamp");
  checkIfConnected();
  ResultSet result;
  sendCommand(result, "getAutoInsertTimestamp");
  // Only the exact text "true" counts as on; an answer without rows gives false.
  const bool on = result.next() && result.getString("AutoInsertTimestamp") == "true";
  cat.debug("Exiting getAutoInsertTimestamp");
  return on;
}

void Insertable::declareAsArchiver() {
  cat.debug("Entering declareAsArchiver");
  checkIfConnected();
  ResultSet result;
  sendCommand(result, "declareAsArchiver");
  cat.debug("Exiting declareAsArchiver");
}

}  // namespace info
}  // namespace zam
