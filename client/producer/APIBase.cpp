/*
 * Turns producer calls into named commands for a servlet and guards them with the object's
 * connection state. A command passes from a public method through the sendCommand overloads, which
 * obtain a connection carrying the instance id, to sendCommandToServlet, and the XML answer is
 * then converted into a ResultSet. These steps share servletURL, connectionId and state, so the
 * URL must be set, by getProperties or reconnect, before a command can go out. reconnect skips
 * sendCommand and its state check, which is why it works on a closed object.
 */
#include <zaminfo/producer/APIBase.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <zaminfo/common/MsgCat.h>
#include <zaminfo/common/Properties.h>
#include <zaminfo/common/TELOException.h>
#include <zaminfo/response/XMLConverter.h>

namespace zam {
namespace info {

const APILogging APIBase::cat{"APIBase"};

namespace {

// The seconds of an interval as they appear in an error message.
std::string secondsText(double seconds) {
  char buffer[64];
  // Fifteen significant digits keep ordinary values plain, 3000000 stays "3000000", while very
  // large ones turn to exponent form, such as "1e+20".
  std::snprintf(buffer, sizeof buffer, "%.15g", seconds);
  return buffer;
}

// The leading integer of part, as atoi reads it, 0 for a missing part.
long partOf(const std::string& text, size_t position, size_t length) {
  // substr raises std::out_of_range for a position beyond the end, so short texts must be caught
  // before it is called.
  if (position >= text.size()) return 0;
  return std::atol(text.substr(position, length).c_str());
}

}  // namespace

APIBase::APIBase() : errors(cat) { cat.debug("APIBase constructor"); }

APIBase::~APIBase() {
  cat.debug("Entering destructor");
  // Derived parts are already destroyed here, so the virtual calls made by close reach APIBase's
  // own versions and not an override. close is noexcept, so no exception leaves the destructor.
  if (state == CONNECTED) close();
  cat.debug("Exiting destructor");
}

void APIBase::checkIfConnected() {
  switch (state) {
    case CONNECTED:
      return;
    case DISCONNECTED:
      throw TELOException(MsgCat::MSG47, exceptionType, MsgCat::SERVLET, false);
    case CLOSED:
      throw TELOException(MsgCat::MSG42, exceptionType, MsgCat::SERVLET, false);
    // state is a plain int that derived classes can write, so a value outside the three constants
    // is refused rather than taken as connected.
    default:
      throw TELOException("APIBase has invalid value for current state", exceptionType,
                          MsgCat::API, false);
  }
}

void APIBase::sendCommand(ResultSet& result, std::string command, ServletConnection connection) {
  cat.debug("Entering sendCommand %s", command.c_str());
  // Recorded before the exchange, so it names the command even when sending or converting fails.
  lastCommand = command;
  try {
    std::string response;
    // The exchange and the conversion both stand inside the try, so a report of a closed instance
    // is recognised below whichever of them raises it.
    sendCommandToServlet(command, connection, response);
    if (cat.debugEnabled()) {
      cat.debug("response from servlet " + servletURL + " was:\n" + response);
    }
    XMLConverter converter;
    converter.convertXMLResponse(result, response);
  } catch (const TELOException& failure) {
    // The servlet has ended the instance: nothing this object sends will be
    // accepted again, so it closes itself and says why.
    if (std::strncmp(failure.what(), MsgCat::MSG42.c_str(), MsgCat::MSG42.size()) == 0) {
      // Set before the throw, so later commands fail in checkIfConnected and the destructor does
      // not send "close".
      state = CLOSED;
      throw TELOException(MsgCat::MSG44, &failure, exceptionType, MsgCat::API, false);
    }
    // A bare throw passes on the same exception object, with its own type and message.
    throw;
  }
  cat.debug("Exiting sendCommand %s", command.c_str());
}

void APIBase::sendCommand(ResultSet& result, std::string command) {
  // getServletConnection runs while the arguments are evaluated, outside the try of the called
  // overload. Its state error therefore reaches the caller unchanged, and lastCommand keeps its
  // old value.
  sendCommand(result, std::move(command), getServletConnection());
}

void APIBase::sendCommand(ResultSet& result, std::string command, std::string name,
                          std::string value) {
  if (cat.debugEnabled()) {
    cat.debug("Entering sendCommand: " + command + " " + name + " " + value);
  }
  // This call also makes the state check, so setters that go through this overload need none of
  // their own.
  ServletConnection connection = getServletConnection();
  connection.addParameter(name, value);
  sendCommand(result, std::move(command), std::move(connection));
  cat.debug("Exiting sendCommand");
}

void APIBase::sendCommandToServlet(std::string& command, ServletConnection& connection,
                                   std::string& response) {
  cat.debug("Entering sendCommandToServlet %s", command.c_str());
  connection.connect(command, response);
  cat.debug("Exiting sendCommandToServlet");
}

ServletConnection APIBase::getServletConnection() {
  cat.debug("Entering getServletConnection");
  checkIfConnected();
  ServletConnection connection(servletURL);
  // The id is still 0 until an instance has been created or re-attached, so the request that
  // creates one carries 0.
  connection.addParameter("connectionId", connectionId);
  cat.debug("Exiting getServletConnection");
  return connection;
}

void APIBase::getProperties(std::string name) {
  cat.debug("Entering getProperties %s", name.c_str());
  Properties properties("telo");
  servletURL = properties.getProperty(name);
  cat.debug("Exiting getProperties %s", servletURL.c_str());
}

void APIBase::reconnect(ServletConnection connection) {
  cat.debug("Entering reconnect");
  std::string command = "reconnect";
  std::string response;
  sendCommandToServlet(command, connection, response);
  ResultSet result;
  XMLConverter converter;
  // Converted before the members below are assigned: if the answer raises an exception,
  // connectionId, servletURL and state stay as they were.
  converter.convertXMLResponse(result, response);
  connectionId = connection.getConnectionId();
  servletURL = connection.getServletURL();
  state = CONNECTED;
  if (cat.debugEnabled()) {
    // The answer is only logged: a malformed row must not turn the
    // reconnection that just succeeded into a failure.
    try {
      cat.debug(result.toString());
    } catch (const TELOException& failure) {
      cat.debug("%s %s", "cannot show the answer to reconnect:", failure.what());
    }
  }
  cat.debug("Exiting reconnect");
}

void APIBase::showSignOfLife() {
  cat.debug("Entering showSignOfLife");
  checkIfConnected();
  // The answer is dropped; the call succeeds when no exception is raised.
  ResultSet result;
  sendCommand(result, "showSignOfLife");
  cat.debug("Exiting showSignOfLife");
}

ResultSet APIBase::getStatus() {
  cat.debug("Entering getStatus");
  checkIfConnected();
  ResultSet result;
  sendCommand(result, "getStatus");
  cat.debug("Exiting getStatus");
  return result;
}

void APIBase::setTupleChecking(bool on) {
  cat.debug("Entering setTupleChecking");
  ResultSet result;
  sendCommand(result, "setTupleChecking", "TupleChecking", on ? "true" : "false");
  cat.debug("Exiting setTupleChecking");
}

bool APIBase::getTupleChecking() {
  cat.debug("Entering getTupleChecking");
  checkIfConnected();
  ResultSet result;
  sendCommand(result, "getTupleChecking");
  // next moves to the first row, and && keeps getString from running when there is none, so an
  // answer without rows gives false. The comparison is exact: "TRUE" gives false too.
  const bool on = result.next() && result.getString("TupleChecking") == "true";
  cat.debug("Exiting getTupleChecking");
  return on;
}

void APIBase::setTerminationInterval(TimeInterval interval) {
  cat.debug("Entering setTerminationInterval");
  checkIfConnected();
  const double milliseconds = interval.getBySeconds() * 1000.0;
  // Whole milliseconds must fit the signed 32-bit count the servlet takes;
  // the comparisons are false for NaN, which is refused as well.
  if (!(milliseconds > -2147483649.0 && milliseconds < 2147483648.0)) {
    throw TELOException(MsgCat::MSG149 + secondsText(interval.getBySeconds()), exceptionType,
                        MsgCat::API, false);
  }
  // The cast cuts towards zero, which is why the limits above lie one beyond the integer range:
  // 2147483647.9 passes and becomes 2147483647.
  const int32_t whole = static_cast<int32_t>(milliseconds);
  char text[1000];
  std::snprintf(text, sizeof text, "%ld", static_cast<long>(whole));
  cat.debug("%s %s", "terminationIntervals:", text);
  ResultSet result;
  sendCommand(result, "setTerminationInterval", "terminationInterval", text);
  cat.debug("Exiting setTerminationInterval");
}

TimeInterval APIBase::getTerminationInterval() {
  cat.debug("Entering getTerminationInterval");
  checkIfConnected();
  ResultSet result;
  sendCommand(result, "getTerminationInterval");
  // The return value is not needed: on an answer without rows getString raises a TELOException
  // instead of returning a default.
  result.next();
  const std::string text = result.getString("terminationInterval");
  // Text that is not a number gives 0; "1200000" gives an interval of 1200 seconds.
  const double milliseconds = std::strtod(text.c_str(), nullptr);
  TimeInterval interval(milliseconds / 1000.0);
  cat.debug("Got %f -- %s milliseconds", milliseconds, text.c_str());
  cat.debug("Exiting getTerminationInterval");
  return interval;
}

void APIBase::disconnect() {
  cat.debug("Entering disconnect");
  checkIfConnected();
  ResultSet result;
  sendCommand(result, "disconnect");
  // Reached only when the command succeeded. From here on the destructor sends no "close", so the
  // instance is left for a later reconnect.
  state = DISCONNECTED;
  cat.debug("Exiting disconnect");
}

void APIBase::close() noexcept {
  cat.debug("Entering close");
  try {
    // Inside the try, so closing an object that is already closed or disconnected sends nothing
    // and only logs the refusal.
    checkIfConnected();
    ResultSet result;
    sendCommand(result, "close");
  } catch (const TELOException& failure) {
    cat.debug("%s %s", "exception thrown when closing: ", failure.what());
  } catch (const std::exception& failure) {
    // Memory exhaustion while building the request: close must not raise.
    cat.debug("%s %s", "exception thrown when closing: ", failure.what());
  }
  // Stands after the handlers so that it runs on success and on a caught failure alike, also
  // turning a disconnected object into a closed one.
  state = CLOSED;
  cat.debug("Exiting close");
}

int APIBase::calcTerminationInterval(std::string text) const {
  cat.debug("%s %s", "Calculating Termination Interval String = ", text.c_str());
  // Positions past the end of a short text count 0, like non-numeric parts.
  const long days = partOf(text, 0, 4);
  const long hours = partOf(text, 4, 2);
  const long minutes = partOf(text, 6, 2);
  const long seconds = partOf(text, 8, 2);
  cat.debug("%s %li %s %li %s %li %s %li %s", "This will terminate after ", days, " Days, ",
            hours, " Hours, ", minutes, " Minutes, ", seconds, " seconds of inactivity");
  // Four-digit parts keep the sum far inside 64 bits.
  int64_t milliseconds = (((static_cast<int64_t>(days) * 24 + hours) * 60 + minutes) * 60 +
                          seconds) * 1000;
  // 24 days are 2073600000 and fit, 25 days are 2160000000 and are clamped. The lower limit
  // matters because atol accepts a minus sign: "-025" as days gives -2160000000.
  if (milliseconds > INT32_MAX || milliseconds < INT32_MIN) {
    cat.warn("Termination interval of %" PRId64 " milliseconds is out of range, clamped",
             milliseconds);
    milliseconds = milliseconds > INT32_MAX ? INT32_MAX : INT32_MIN;
  }
  cat.debug("%s %li", "Termination interval in milliseconds", static_cast<long>(milliseconds));
  return static_cast<int>(milliseconds);
}

}  // namespace info
}  // namespace zam
