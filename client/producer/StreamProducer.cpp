/*
 * Creates a stream producer instance on the configured servlet, or attaches to an existing one,
 * and handles its buffer size. Both constructors set exceptionType before the first step that may
 * raise, then read the servlet URL, and only then talk to the servlet.
 */
#include <zaminfo/producer/StreamProducer.h>

#include <cstdio>

#include <zaminfo/common/MsgCat.h>
#include <zaminfo/common/TELOException.h>
#include <zaminfo/response/ResultSet.h>

namespace zam {
namespace info {

const APILogging StreamProducer::cat{"StreamProducer"};

namespace {
const char* const kExceptionType = "StreamProducerException";
}

StreamProducer::StreamProducer() {
  cat.debug("Entering default constructor");
  StreamProducerInit();
  cat.debug("Exiting default constructor");
}

StreamProducer::StreamProducer(ServletConnection connection) {
  cat.debug("Entering constructor with a connection");
  exceptionType = kExceptionType;
  // The URL read here is replaced by the connection's; the configuration
  // must be readable all the same.
  getProperties("StreamProducer");
  reconnect(std::move(connection));
  cat.debug("Exiting constructor with a connection");
}

StreamProducer::~StreamProducer() { cat.debug("destructor"); }

void StreamProducer::StreamProducerInit() {
  cat.debug("Entering StreamProducerInit");
  exceptionType = kExceptionType;
  getProperties("StreamProducer");
  // Needs the URL read just above. The state check passes because state starts as CONNECTED,
  // before any instance exists.
  ServletConnection connection = getServletConnection();
  // 1200000 milliseconds, which is 20 minutes.
  connection.addParameter("terminationInterval", static_cast<long>(DEFAULT_TERMINATION_INTERVAL));
  ResultSet result;
  sendCommand(result, "createInstance", std::move(connection));
  result.next();
  // Replaces the initial 0, so connections made from now on name the new instance.
  connectionId = result.getInt("connectionId");
  cat.debug("Exiting StreamProducerInit with connection id %d", connectionId);
}

void StreamProducer::setMaxBufferSize(int size) {
  cat.debug("Entering setMaxBufferSize");
  if (size < 1) throw TELOException(MsgCat::MSG50, exceptionType, MsgCat::API, false);
  char text[100];
  std::snprintf(text, sizeof text, "%d", size);
  ResultSet result;
  sendCommand(result, "setMaxBufferSize", "maxBufferSize", text);
  cat.debug("Exiting setMaxBufferSize");
}

int StreamProducer::getMaxBufferSize() {
  cat.debug("Entering getMaxBufferSize");
  ResultSet result;
  sendCommand(result, "getMaxBufferSize");
  // The cursor must be moved onto the first row before getInt; without a row getInt raises.
  result.next();
  // getInt gives 0 for text without a number and clamps values beyond the int range.
  const int size = result.getInt("maxBufferSize");
  cat.debug("Exiting getMaxBufferSize");
  return size;
}

}  // namespace info
}  // namespace zam
