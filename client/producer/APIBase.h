// The base of every producer object: one producer instance on a servlet of
// the monitoring service.
//
// Keeps the servlet URL and the connection id of the instance and the
// object's state: connected (2) after construction and after a successful
// reconnect, disconnected (1) after disconnect, closed (0) after close or
// when a servlet reports "Object has been closed: ". In the disconnected
// and closed states every command raises before anything is sent; reconnect
// is the one way back. Deleting a connected object closes its instance.
//
// Every command is one exchange with its own ServletConnection, whose first
// parameter is "connectionId" (except for "reconnect"). The answer fills the
// caller's ResultSet, or a servlet's exception report is raised as a
// TELOException. Producer objects are not copyable: a copy would close the
// same instance twice.
#pragma once

#include <zaminfo/common/Export.h>

#include <string>

#include <zaminfo/common/APILogging.h>
#include <zaminfo/common/CAPIErrors.h>
#include <zaminfo/producer/TimeInterval.h>
#include <zaminfo/response/ResultSet.h>
#include <zaminfo/transport/ServletConnection.h>

namespace zam {
namespace info {

class ZAMINFO_API APIBase {
 public:
  static const APILogging cat;
  // Milliseconds of inactivity after which a new instance is ended.
  static constexpr int DEFAULT_TERMINATION_INTERVAL = 1200000;

  static constexpr int CLOSED = 0;
  static constexpr int DISCONNECTED = 1;
  static constexpr int CONNECTED = 2;

  APIBase();
  APIBase(const APIBase&) = delete;
  APIBase& operator=(const APIBase&) = delete;
  virtual ~APIBase();

  // Sends "disconnect" and leaves the object disconnected.
  virtual void disconnect();
  // A connection to the servlet URL carrying "connectionId"; raises unless
  // connected or when the URL is not http(s).
  virtual ServletConnection getServletConnection();
  // The exchange itself: leaves the answer's body in response. Tests and
  // derived classes may replace it.
  virtual void sendCommandToServlet(std::string& command, ServletConnection& connection,
                                    std::string& response);

  // Returns when connected; raises "APIBase has been disconnected" or
  // "Object has been closed: " (source "Servlet") otherwise.
  void checkIfConnected();

  // Dispatch: sends command, converts the answer into result. A report of a
  // closed instance closes this object and raises "Servlet not accessible,
  // API has been closed" with the report as cause.
  void sendCommand(ResultSet& result, std::string command, ServletConnection connection);
  void sendCommand(ResultSet& result, std::string command);
  void sendCommand(ResultSet& result, std::string command, std::string name, std::string value);

  // Sets the servlet URL from the key name of the properties set "telo".
  void getProperties(std::string name);
  // Re-attaches to the instance that connection names, in any state.
  void reconnect(ServletConnection connection);

  void showSignOfLife();
  ResultSet getStatus();
  void setTupleChecking(bool on);
  bool getTupleChecking();
  // Sent in whole milliseconds; raises "Termination Interval is too large: "
  // when they do not fit a signed 32-bit integer.
  void setTerminationInterval(TimeInterval interval);
  TimeInterval getTerminationInterval();

  // Sends "close" when connected; a failure goes to the debug log only. The
  // object is closed afterwards in every case.
  void close() noexcept;

  // Milliseconds of a "DDDDHHMMSS" text; missing or non-numeric parts count
  // 0; a result beyond the signed 32-bit range is clamped with a warning.
  int calcTerminationInterval(std::string text) const;

 protected:
  std::string lastCommand;
  CAPIErrors errors;
  int state = CONNECTED;
  std::string servletURL;
  // The type of every exception raised from this object's own checks.
  std::string exceptionType;
  int connectionId = 0;
};

}  // namespace info
}  // namespace zam
