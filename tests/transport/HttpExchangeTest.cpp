/*
 * Drives ServletConnection::connect() against loopback peers and checks the bytes sent, the text
 * returned or the TELOException thrown, and the descriptors left open. LoopbackServer serves
 * ordinary exchanges, while Peer hands a test the raw socket so that it can reset, stall or flood
 * the connection. Proxy, time-out and log settings travel through environment variables, so tests
 * change the process environment, and the fixture clears http_proxy before each one. Cases that
 * need their own log level, address-space limit or host table run the transport_exchange probe in
 * a child process. Where a Peer is running, descriptors are counted again only after stop(),
 * because its sockets belong to this process too.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include <zaminfo/common/TELOException.h>
#include "support/Descriptors.h"
#include "support/Loopback.h"
#include "support/LoopbackServer.h"
#include "support/TempDir.h"
#include <zaminfo/transport/ServletConnection.h>

namespace {

using testsupport::LoopbackServer;
using testsupport::openDescriptors;
using testsupport::TempDir;
using zam::info::ServletConnection;
using zam::info::TELOException;

// A host name that fails to resolve without asking any name server: a label
// longer than 63 characters cannot be put into a query.
const std::string kUnresolvable = std::string(64, 'a') + ".invalid";

// Builds the whole expected request. It is compared for equality, so the order and spelling of the
// headers count. The target is a path for a direct request and the absolute URL for one sent
// through a proxy.
std::string requestText(const std::string& target, const std::string& hostPort) {
  return "GET " + target + " HTTP/1.1\r\nCache-Control: no-cache\r\nHost: " + hostPort +
         "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
}

// Returns what arrived up to the blank line, plus anything that came in the same read. End of
// stream or a read error ends it early with a partial, possibly empty, request.
std::string readRequest(int fd) {
  std::string request;
  char buffer[4096];
  // The whole text is searched each time because the four-byte terminator may be split between two
  // reads.
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    request.append(buffer, static_cast<size_t>(n));
  }
  return request;
}

// Declared ahead so that resetOnClose() can have the signature of Peer::Handler and be used
// directly as a handler.
class Peer;

// Closing after this sends a reset instead of an orderly end.
void resetOnClose(Peer&, int fd) {
  // Lingering switched on with zero seconds makes close() drop unsent data and reset the
  // connection.
  const linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

// A listener on 127.0.0.1 whose connections are handed, one after another,
// to `handle` on a thread of its own and closed afterwards. stop() handles
// every connection already made before it returns, so counts are exact.
class Peer {
 public:
  using Handler = std::function<void(Peer&, int)>;

  // On 127.0.0.1, or on ::1 with ipv6.
  explicit Peer(Handler handle, uint16_t port = 0, bool ipv6 = false)
      : handle_(std::move(handle)) {
    testsupport::Listening how;
    how.port = port;
    how.ipv6 = ipv6;
    // run() accepts until accept4() fails. On a blocking listener that last call would wait for
    // another client, and the join in stop() would wait with it.
    how.nonBlocking = true;
    how.reuseAddress = true;
    listener_ = testsupport::loopbackSocket(how);
    port_ = testsupport::localPort(listener_);
    // Started last, since run() uses listener_ straight away. If creating the socket throws, no
    // thread exists yet, which matters because the destructor does not run for a half-built
    // object.
    thread_ = std::thread([this] { run(); });
  }
  // The thread has to end before the listener is closed; otherwise it could poll a closed
  // descriptor, or a new one that was given the same number.
  ~Peer() {
    stop();
    ::close(listener_);
  }
  // The thread holds this and the object owns listener_, so a copy would close the same descriptor
  // twice.
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // May be called more than once: after the first join the thread is no longer joinable, so the
  // destructor's call does nothing further. It waits for a handler that is still running.
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return port_; }
  int connections() const { return connections_; }
  // Returns a copy made under the lock, because the peer's thread may be appending at the same
  // time.
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  void record(const std::string& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
  }

 private:
  void run() {
    for (;;) {
      // The flag is read before the queue is emptied. A stop() that arrives during a round
      // therefore causes one more full round, which picks up connections made before the call.
      // Reading it after the accept loop could lose one that came in between.
      const bool last = stopping_;
      pollfd waiting{listener_, POLLIN, 0};
      ::poll(&waiting, 1, last ? 0 : 50);
      int client;
      // Close-on-exec keeps accepted sockets out of child processes, where an inherited copy would
      // hold the connection open after the peer closed its own.
      while ((client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
        // Counted before the handler runs, so a handler that does nothing still leaves a trace.
        ++connections_;
        handle_(*this, client);
        ::close(client);
      }
      if (last) return;
    }
  }

  Handler handle_;
  int listener_ = -1;
  uint16_t port_ = 0;
  // Set by the test's thread and read by the peer's, hence atomic.
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  // Mutable so that the const requests() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Reads the request, keeps it in requests() and answers body with 200 OK.
Peer::Handler answeringPeer(std::string body) {
  // The body is captured by value because the handler outlives this call.
  return [body](Peer& self, int fd) {
    // Recorded before the answer goes out, so a test whose connect() has returned with that answer
    // finds the request in requests() without calling stop() first.
    self.record(readRequest(fd));
    const std::string answer = LoopbackServer::ok(body);
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  };
}

// Runs the action and returns the text of its TELOException, checking on the way that source and
// type are empty and the error is not recoverable. Without an exception it records a failure and
// returns an empty string; exceptions of other types pass through to the caller.
std::string messageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const TELOException& e) {
    EXPECT_EQ(e.getSource(), "");
    EXPECT_EQ(e.getType(), "");
    EXPECT_FALSE(e.isRecoverable());
    return e.what();
  }
  ADD_FAILURE() << "no TELOException";
  return std::string();
}

class HttpExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TELO_PROPS set: no site set-up scripts run, so http_proxy is the test's.
    ::setenv("TELO_PROPS", props_.path().c_str(), 1);
    ::unsetenv("http_proxy");
  }

  // Its path is exported as TELO_PROPS by SetUp() and passed on by the tests that build an
  // environment for a child.
  TempDir props_;
};

TEST_F(HttpExchangeTest, SendsOneByteExactGetAndEmptiesTheParameters) {
  LoopbackServer server([](const std::string&) { return LoopbackServer::ok("<answer/>"); });
  const std::string servlet = server.url("/telo/StreamProducer");
  ServletConnection connection(servlet, 17);
  connection.addParameter("insert", std::string("a b"));
  // Taken before connect() empties the parameters of the original, to show that the two objects
  // share no parameter storage.
  ServletConnection copy(connection);

  // Starts non-empty to show that connect() replaces the text instead of appending to it.
  std::string response = "left over";
  connection.connect("insert", response);
  EXPECT_EQ(response, "<answer/>");
  // The connection id is dropped together with the added parameters: only the servlet URL remains.
  EXPECT_EQ(connection.toString(), servlet);
  // The copy keeps its own parameters.
  EXPECT_EQ(copy.toString(), servlet + "?connectionId=17&insert=a%20b");

  // With neither an id nor parameters the target must end at the operation, without a question
  // mark.
  ServletConnection bare(servlet);
  bare.connect("close", response);
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[0],
            requestText("/telo/StreamProducer/insert?connectionId=17&insert=a%20b", host));
  EXPECT_EQ(server.requests()[1], requestText("/telo/StreamProducer/close", host));
}

TEST_F(HttpExchangeTest, ProxyIsUsedExceptForLocalhost) {
  LoopbackServer server([](const std::string&) { return LoopbackServer::ok("direct"); });
  LoopbackServer proxy([](const std::string&) { return LoopbackServer::ok("proxy"); });
  const std::string serverPort = std::to_string(server.port());
  const std::string proxyHost = "127.0.0.1:" + std::to_string(proxy.port());
  enum Setting { kUnset, kEmpty, kURL, kBare };
  struct Case {
    std::string servlet;
    Setting setting;
    bool viaProxy;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + serverPort + "/telo", kUnset, false},
      {"http://127.0.0.1:" + serverPort + "/telo", kEmpty, false},
      {"http://127.0.0.1:" + serverPort + "/telo", kURL, true},
      {"http://127.0.0.1:" + serverPort + "/telo", kBare, true},
      {"http://localhost:" + serverPort + "/telo", kURL, false},
      // Only the exact name "localhost" bypasses the proxy.
      {"http://LOCALHOST:" + serverPort + "/telo", kURL, true},
      {"HTTP://Localhost:" + serverPort + "/telo", kURL, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.servlet + " setting " + std::to_string(c.setting));
    if (c.setting == kUnset) ::unsetenv("http_proxy");
    if (c.setting == kEmpty) ::setenv("http_proxy", "", 1);
    if (c.setting == kURL) ::setenv("http_proxy", ("http://" + proxyHost).c_str(), 1);
    if (c.setting == kBare) ::setenv("http_proxy", proxyHost.c_str(), 1);
    // Both servers live through all the cases, so each case compares against the counts from
    // before its own exchange.
    const size_t directBefore = server.requests().size();
    const size_t proxiedBefore = proxy.requests().size();

    ServletConnection connection(c.servlet, 3);
    std::string response;
    connection.connect("ping", response);

    // A proxy gets the absolute URL as the target, with scheme and host in the capitals the caller
    // used, and a Host header that names the proxy rather than the servlet's host.
    const std::string requestURL = c.servlet + "/ping?connectionId=3";
    if (c.viaProxy) {
      EXPECT_EQ(response, "proxy");
      ASSERT_EQ(proxy.requests().size(), proxiedBefore + 1);
      EXPECT_EQ(server.requests().size(), directBefore);
      EXPECT_EQ(proxy.requests().back(), requestText(requestURL, proxyHost));
    } else {
      EXPECT_EQ(response, "direct");
      ASSERT_EQ(server.requests().size(), directBefore + 1);
      EXPECT_EQ(proxy.requests().size(), proxiedBefore);
      const std::string host = c.servlet.substr(7, c.servlet.find('/', 7) - 7);
      EXPECT_EQ(server.requests().back(), requestText("/telo/ping?connectionId=3", host));
    }
  }
}

TEST_F(HttpExchangeTest, HttpsNeverUsesTheProxy) {
  LoopbackServer proxy([](const std::string&) { return LoopbackServer::ok("proxy"); });
  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  // The empty handler makes the peer close each connection at once, so the TLS handshake cannot
  // complete.
  Peer server([](Peer&, int) {});
  ServletConnection connection("https://127.0.0.1:" + std::to_string(server.port()) + "/telo", 1);
  std::string response;
  // Whatever the TLS side makes of a peer that hangs up, the connection
  // went to the server itself.
  EXPECT_THROW(connection.connect("ping", response), TELOException);
  // Must come before the count, which is final only when the peer's thread has ended. At least one
  // is expected, as the number of attempts is not what is tested here.
  server.stop();
  EXPECT_GE(server.connections(), 1);
  EXPECT_TRUE(proxy.requests().empty());
  // The id is gone although connect() threw: parameters are emptied on failure as well.
  EXPECT_EQ(connection.toString(), "https://127.0.0.1:" + std::to_string(server.port()) + "/telo");
}

TEST_F(HttpExchangeTest, HostHeaderAlwaysCarriesThePort) {
  // The default port (the URL names none) and a port above 32767, which a
  // signed 16-bit port would write as a negative number.
  std::vector<uint16_t> wanted = {80};
  // Candidates run from 65535 down to 61001, and the first that can be bound is used. As a signed
  // 16-bit number 65535 would read -1.
  for (uint16_t port = 65535; port > 61000; --port) wanted.push_back(port);
  bool highDone = false;
  for (const uint16_t port : wanted) {
    // Port 80 stands first in the list, so stopping after one high port does not skip it.
    if (port != 80 && highDone) break;
    std::unique_ptr<Peer> peer;
    try {
      peer = std::make_unique<Peer>(answeringPeer("ok"), port);
    } catch (const std::runtime_error&) {
      continue;  // taken: port 80 is then left untested, a high one tries the next
    }
    SCOPED_TRACE(port);
    const std::string servlet =
        port == 80 ? "http://127.0.0.1/telo" : "http://127.0.0.1:" + std::to_string(port) + "/telo";
    ServletConnection connection(servlet);
    std::string response;
    connection.connect("ping", response);
    EXPECT_EQ(response, "ok");
    peer->stop();
    ASSERT_EQ(peer->requests().size(), 1u);
    EXPECT_EQ(peer->requests()[0], requestText("/telo/ping", "127.0.0.1:" + std::to_string(port)));
    if (port != 80) highDone = true;
  }
  // Fails the test if none of the high ports could be bound, instead of passing without having
  // checked one.
  EXPECT_TRUE(highDone);
}

TEST_F(HttpExchangeTest, AnswersAreReturnedAsTheirBody) {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += static_cast<char>('a' + i % 26);
  struct Case {
    const char* name;
    std::string answer;
    std::string response;
  };
  // The chunk sizes are hexadecimal: 1f40 is 8000 and 2ee0 is 12000, together the 20000 letters of
  // big. Changing the length of big means changing the second size too. An answer without a body
  // is expected as the words "no text", not as an empty string.
  const Case cases[] = {
      {"closed without answering", "", "no text"},
      {"empty body", "HTTP/1.1 200 OK\r\n\r\n", "no text"},
      {"no blank line: whole answer", "HTTP/1.1 200 OK\r\nX: y", "HTTP/1.1 200 OK\r\nX: y"},
      {"body longer than one read", LoopbackServer::ok(big), big},
      {"chunked over several reads",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1f40\r\n" + big.substr(0, 8000) +
           "\r\n2ee0\r\n" + big.substr(8000) + "\r\n0\r\n\r\n",
       big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Capturing c by reference works because the cases array outlives the server.
    LoopbackServer server([&c](const std::string&) { return c.answer; });
    ServletConnection connection(server.url("/telo"));
    std::string response;
    connection.connect("ping", response);
    EXPECT_EQ(response, c.response);
  }
}

TEST_F(HttpExchangeTest, LongRequestArrivesWhole) {
  LoopbackServer server([](const std::string&) { return LoopbackServer::ok("ok"); });
  // One statement has 30 characters, so the loop stops at 200 copies, exactly 6000 characters
  // before escaping.
  std::string statements;
  while (statements.size() < 6000) statements += "INSERT INTO t VALUES (1, 'x');";
  std::string escaped;
  {
    // A second connection supplies the escaped form: toString() minus the servlet URL leaves the
    // query string. The test therefore checks that connect() sends what toString() shows, while
    // the escaping itself is pinned by the exact-GET test above.
    ServletConnection escaping(server.url("/telo"));
    escaping.addParameter("insert", statements);
    escaped = escaping.toString().substr(server.url("/telo").size());
  }
  ServletConnection connection(server.url("/telo"));
  connection.addParameter("insert", statements);
  std::string response;
  connection.connect("insert", response);
  EXPECT_EQ(response, "ok");
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string expected =
      requestText("/telo/insert" + escaped, "127.0.0.1:" + std::to_string(server.port()));
  // Guards the test's own purpose: a much shorter request would not show that a long one arrives
  // whole.
  EXPECT_GT(expected.size(), 5000u);
  EXPECT_EQ(server.requests()[0], expected);
}

TEST_F(HttpExchangeTest, PeerGoneFailsWithoutSignalOrLeak) {
  // The library must not rely on SIGPIPE being ignored.
  std::signal(SIGPIPE, SIG_DFL);
  struct Case {
    const char* name;
    Peer::Handler peer;
    size_t requestSize;
    const char* message;
  };
  // The first request carries 32 MiB and fails while being written. The second carries 10
  // characters and is read by the peer before the reset, so the failure shows up when the client
  // reads the answer.
  const Case cases[] = {
      // Far more than the socket buffers hold, so the write meets the reset.
      {"hangs up before reading", resetOnClose, 32u << 20, "Write failed"},
      {"resets after reading",
       [](Peer& self, int fd) {
         readRequest(fd);
         resetOnClose(self, fd);
       },
       10, "Read failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(c.peer);
    const std::string servlet = "http://127.0.0.1:" + std::to_string(peer.port()) + "/telo";
    ServletConnection connection(servlet);
    connection.addParameter("insert", std::string(c.requestSize, 'a'));
    // Taken with the peer already running, so its listener is part of both counts.
    const int before = openDescriptors();
    std::string response;
    EXPECT_EQ(messageOf([&] { connection.connect("insert", response); }), c.message);
    EXPECT_EQ(connection.toString(), servlet);
    // The peer may still hold the accepted socket when connect() throws; stop() makes sure it is
    // closed before the second count.
    peer.stop();
    EXPECT_EQ(openDescriptors(), before);
  }
}

TEST_F(HttpExchangeTest, ConnectionFailuresNameTheirCause) {
  // Bound but not listening: connecting is refused, and no other program
  // can take the port meanwhile.
  testsupport::Listening boundOnly;
  boundOnly.listen = false;
  // Kept open until the end of the test, since the port stays reserved only as long as this socket
  // is bound. Being open before the first count, it does not disturb the comparison.
  const int holder = testsupport::loopbackSocket(boundOnly);
  ASSERT_GE(holder, 0);
  const std::string refused = "http://127.0.0.1:" + std::to_string(testsupport::localPort(holder));

  struct Case {
    std::string servlet;
    const char* proxy;
    std::string message;
  };
  const Case cases[] = {
      {refused + "/telo", nullptr, "Cannot open connection to servlet: Connection refused"},
      {"http://" + kUnresolvable + "/telo", nullptr,
       "Cannot translate hostname while trying to connect to servlet: " + kUnresolvable},
      // Through a proxy, the proxy is what is looked up.
      {"http://server.example/telo", kUnresolvable.c_str(),
       "Cannot translate hostname while trying to connect to servlet: " + kUnresolvable},
  };
  const int before = openDescriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.servlet);
    if (c.proxy != nullptr) {
      ::setenv("http_proxy", c.proxy, 1);
    } else {
      ::unsetenv("http_proxy");
    }
    ServletConnection connection(c.servlet, 4);
    // Filled in advance to show that a failed connect() clears the caller's string instead of
    // leaving old text in it.
    std::string response = "left over";
    EXPECT_EQ(messageOf([&] { connection.connect("ping", response); }), c.message);
    EXPECT_EQ(connection.toString(), c.servlet);
    EXPECT_EQ(response, "");
  }
  EXPECT_EQ(openDescriptors(), before);
  ::close(holder);
}

// The log level is settled once per process, so these run the exchange in a
// child with logging switched on.
TEST_F(HttpExchangeTest, EmptyAnswerIsReportedAtInformationLevel) {
  // An empty string makes the server close without sending anything.
  LoopbackServer server([](const std::string&) { return std::string(); });
  std::vector<std::string> env = testsupport::baseEnvironment();
  env.push_back("TELO_API_LOGGING=info");
  env.push_back("TELO_PROPS=" + props_.path());
  const testsupport::ChildResult result = testsupport::runChild(
      testsupport::probePath("transport_exchange"), {server.url("/telo"), "ping"}, env);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(result.out, "no text");
  EXPECT_NE(result.err.find("INFO ServletConnection : No response received - will return "
                            "\"no text\"\n"),
            std::string::npos)
      << result.err;
  // Choosing the information level must leave the more detailed debug lines out.
  EXPECT_EQ(result.err.find("DEBUG"), std::string::npos);
}

TEST_F(HttpExchangeTest, ProxyCredentialsStayOutOfTheLog) {
  std::vector<std::string> env = testsupport::baseEnvironment();
  env.push_back("TELO_API_LOGGING=debug");
  env.push_back("TELO_PROPS=" + props_.path());
  // The part before the @ holds the user name and password. The log is expected to show three
  // asterisks in its place and to leave the proxy's host and port readable.
  env.push_back("http_proxy=http://" + kUnresolvable + ":s3cret@proxy.example:3128/");
  const testsupport::ChildResult result = testsupport::runChild(
      testsupport::probePath("transport_exchange"), {"http://server.example/telo", "ping"}, env);
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_NE(result.err.find("DEBUG ServletConnection : Proxy cache string is "
                            "http://***@proxy.example:3128/\n"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("DEBUG ServletConnection : Using proxy cache "
                            "http://***@proxy.example:3128/\n"),
            std::string::npos)
      << result.err;
  // Environment's own trace of the variable is its business; none of this
  // class's lines may show the password.
  size_t start = 0;
  while (start < result.err.size()) {
    const size_t end = result.err.find('\n', start);
    // For a last line without a newline, end is npos. The length is then larger than what remains,
    // and substr() simply takes the rest.
    const std::string line = result.err.substr(start, end - start);
    if (line.rfind("DEBUG ServletConnection", 0) == 0 ||
        line.rfind("INFO ServletConnection", 0) == 0) {
      EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    }
    // Needed before the increment: npos + 1 wraps to 0, and the scan would start again from the
    // top.
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

}  // namespace

namespace {

// Sends header, then the filler for ever, until the client goes.
Peer::Handler endlessPeer(std::string header, char filler) {
  // The loop has no end of its own; it stops when send() fails because the client has closed.
  // MSG_NOSIGNAL turns that into an error return, where SIGPIPE at its default setting would kill
  // the test process.
  return [header, filler](Peer&, int fd) {
    readRequest(fd);
    const std::string chunk(1 << 16, filler);
    if (!header.empty() && ::send(fd, header.data(), header.size(), MSG_NOSIGNAL) < 0) return;
    while (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
  };
}

// 16777216 bytes are 16 MiB, and the header limit below, 65536, is 64 KiB. The tests compare the
// full text, so a change to either limit in the library has to be repeated here.
const char kAnswerTooLarge[] = "Read failed: answer larger than 16777216 bytes";
const char kHeaderTooLarge[] = "Read failed: header section larger than 65536 bytes";

TEST_F(HttpExchangeTest, EndlessAnswerOrHeaderIsRefusedUnderAnAddressSpaceLimit) {
  struct Case {
    const char* name;
    Peer::Handler peer;
    const char* message;
  };
  // The chunk size ffffffff announces 4294967295 bytes, far above the limit. The answer must be
  // refused while that chunk is still arriving, not once it is complete.
  const Case cases[] = {
      {"endless body", endlessPeer("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 'x'),
       kAnswerTooLarge},
      {"endless chunked body",
       endlessPeer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffff\r\n", 'x'),
       kAnswerTooLarge},
      {"endless header section", endlessPeer("HTTP/1.1 200 OK\r\nX-Filler: ", 'h'),
       kHeaderTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The child may hold only 64 MiB more than it holds at start.
      Peer endless(c.peer);
      const std::string servlet = "http://127.0.0.1:" + std::to_string(endless.port()) + "/telo";
      std::vector<std::string> env = testsupport::baseEnvironment();
      env.push_back("TELO_PROPS=" + props_.path());
      env.push_back("PROBE_ADDRESS_SPACE_MB=64");
      const testsupport::ChildResult limited = testsupport::runChild(
          testsupport::probePath("transport_exchange"), {servlet, "ping"}, env);
      // A probe that prints only "skipped" is not judged; the check in this process below still
      // runs for the case.
      if (limited.out != "skipped\n") {
        EXPECT_EQ(limited.status, 1) << limited.err;
        EXPECT_EQ(limited.out, std::string("TELOException: ") + c.message);
      }
    }
    // In this process too (also under the sanitizers), through a proxy. A
    // peer of its own, so that no connection of the child's is open while
    // the descriptors are counted.
    Peer endless(c.peer);
    ::setenv("http_proxy", ("127.0.0.1:" + std::to_string(endless.port())).c_str(), 1);
    // This host is not contacted: http_proxy sends the exchange to the endless peer.
    ServletConnection connection("http://server.example/telo");
    std::string response;
    const int before = openDescriptors();
    EXPECT_EQ(messageOf([&] { connection.connect("ping", response); }), c.message);
    endless.stop();  // the peer's end of the connection is closed too
    EXPECT_EQ(openDescriptors(), before);
    ::unsetenv("http_proxy");
  }
}

// Reads until the client closes (or 20 s pass), answering nothing more.
void waitForClose(int fd) {
  // The 20 seconds start anew after each read. Giving up matters because Peer::stop() joins the
  // thread that runs this handler and would otherwise hang with a client that stays open.
  pollfd readable{fd, POLLIN, 0};
  char buffer[4096];
  while (::poll(&readable, 1, 20000) > 0 && ::read(fd, buffer, sizeof buffer) > 0) {
  }
}

// Uses the steady clock, so an adjustment of the system time during a test cannot distort the
// result.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A listener whose accept queue is full: a connect to it is never answered.
class FullBacklog {
 public:
  FullBacklog() {
    testsupport::Listening how;
    // Asks for the shortest queue, so that a few fillers are enough. This class does not accept
    // anything, so what enters the queue stays there.
    how.backlog = 0;
    listener_ = testsupport::loopbackSocket(how);
    port_ = testsupport::localPort(listener_);
    // Fill the queue: connections that complete until one stays pending.
    for (int i = 0; i < 8; ++i) {
      bool pending = false;
      const int fd = testsupport::startConnecting(port_, pending);
      // Stored before the outcome is known, so that the destructor closes each filler, whether it
      // completed or stayed pending.
      fillers_.push_back(fd);
      if (pending) {
        pollfd writable{fd, POLLOUT, 0};
        // A pending connect turns writable when it completes or fails. Still not writable after
        // 200 ms means that it is going unanswered; otherwise the next of up to eight fillers is
        // tried.
        if (::poll(&writable, 1, 200) == 0) {
          full_ = true;  // pending: the queue is full
          return;
        }
      }
    }
  }
  // False when this system answered every filler: a connect would succeed.
  bool full() const { return full_; }
  ~FullBacklog() {
    for (const int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  bool full_ = false;
  std::vector<int> fillers_;
};

TEST_F(HttpExchangeTest, TimeOutBoundsEachStepWithItsMessage) {
  // The same second that TELO_TIMEOUT sets, kept as a number for the comparisons below; the two
  // must change together.
  const double kBound = 1.0;
  ::setenv("TELO_TIMEOUT", "1", 1);
  struct Case {
    const char* name;
    Peer::Handler peer;
    size_t requestSize;
    const char* message;
    // Beyond the bound: a second, and for the 64 MiB request the time it
    // takes to form and copy it before the send begins (seconds under the
    // sanitizers on a busy machine; the bound covers the send itself).
    double slack;
  };
  // The truncated answer announces 100 bytes and sends 8, so the client goes on waiting for the
  // other 92. The 64 MiB request cannot fit into the socket buffers, so with a peer that reads
  // nothing the send itself stalls.
  const Case cases[] = {
      {"accepts and stays silent",
       [](Peer&, int fd) { waitForClose(fd); }, 10, "Read failed: Connection timed out", 1.0},
      {"stops in the middle of the answer",
       [](Peer&, int fd) {
         readRequest(fd);
         const std::string part = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n<answer>";
         ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
         waitForClose(fd);
       },
       10, "Read failed: Connection timed out", 1.0},
      {"never reads the request",
       // The client's end never arrives behind the unread request: the
       // peer just waits longer than the bound.
       [](Peer&, int) { std::this_thread::sleep_for(std::chrono::seconds(3)); },
       64u << 20, "Write failed: Connection timed out", 4.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(c.peer);
    ServletConnection connection("http://127.0.0.1:" + std::to_string(peer.port()) + "/telo");
    connection.addParameter("insert", std::string(c.requestSize, 'a'));
    std::string response;
    const int before = openDescriptors();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(messageOf([&] { connection.connect("insert", response); }), c.message);
    const double took = secondsSince(start);
    // The lower limit of 0.9 s shows that the client really waited. The upper one is 2 s, or 5 s
    // for the large request.
    EXPECT_GE(took, kBound * 0.9);
    EXPECT_LT(took, kBound + c.slack);
    // Joins the handler, which in the last case may still be sleeping out its three seconds.
    peer.stop();
    EXPECT_EQ(openDescriptors(), before);
  }

  // Connecting needs a listener of its own kind, because a Peer accepts and would let this step
  // succeed.
  FullBacklog unanswered;
  if (!unanswered.full()) GTEST_SKIP() << "cannot make a connect that stays unanswered here";
  ServletConnection connection("http://127.0.0.1:" + std::to_string(unanswered.port()) + "/telo");
  std::string response;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(messageOf([&] { connection.connect("ping", response); }),
            "Cannot open connection to servlet: Connection timed out");
  EXPECT_LT(secondsSince(start), kBound + 1.0);
  ::unsetenv("TELO_TIMEOUT");
}

TEST_F(HttpExchangeTest, SlowButFiniteAnswerArrivesWithoutTimeOut) {
  // Slower than the time-out the second round sets by code: the first
  // round, with no time-out at all, waits; the second gives up.
  Peer slow([](Peer&, int fd) {
    readRequest(fd);
    const std::string header = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    ::send(fd, header.data(), header.size(), MSG_NOSIGNAL);
    // The pause of 1.5 s lies between the two time-outs used below: longer than 0.5 s, shorter
    // than 5 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ::send(fd, "<answer/>", 9, MSG_NOSIGNAL);
  });
  const std::string servlet = "http://127.0.0.1:" + std::to_string(slow.port()) + "/telo";
  ::unsetenv("TELO_TIMEOUT");
  {
    ServletConnection connection(servlet);
    std::string response;
    connection.connect("ping", response);
    EXPECT_EQ(response, "<answer/>");
  }
  // A static setting that applies to the whole process, which is why the end of the test puts it
  // back to 0.
  ServletConnection::setDefaultTimeout(0.5);
  {
    ServletConnection connection(servlet);
    std::string response;
    EXPECT_EQ(messageOf([&] { connection.connect("ping", response); }),
              "Read failed: Connection timed out");
  }
  // TELO_TIMEOUT, when readable, wins over the default.
  ::setenv("TELO_TIMEOUT", "5", 1);
  {
    // The peer serves one connection at a time and is still asleep for the round that gave up, so
    // this one waits about 1 s for its turn and then 1.5 s for the body. That still fits into the
    // 5 s.
    ServletConnection connection(servlet);
    std::string response;
    connection.connect("ping", response);
    EXPECT_EQ(response, "<answer/>");
  }
  ServletConnection::setDefaultTimeout(0);
  ::unsetenv("TELO_TIMEOUT");
}

TEST_F(HttpExchangeTest, UnreadableTimeOutIsIgnoredWithOneWarning) {
  LoopbackServer server([](const std::string&) { return LoopbackServer::ok("ok"); });
  std::vector<std::string> env = testsupport::baseEnvironment();
  env.push_back("TELO_API_LOGGING=warn");
  env.push_back("TELO_PROPS=" + props_.path());
  env.push_back("TELO_TIMEOUT=10s");
  // With --twice the probe makes two exchanges in one process, as the doubled "okok" shows. The
  // error output is compared as a whole, so a second warning would fail the test.
  const testsupport::ChildResult result = testsupport::runChild(
      testsupport::probePath("transport_exchange"), {server.url("/telo"), "ping", "--twice"}, env);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(result.out, "okok");
  EXPECT_EQ(result.err, "WARN ServletConnection : Ignoring TELO_TIMEOUT=10s: not a positive "
                        "number of seconds\n");
}

TEST_F(HttpExchangeTest, IPv6LiteralServletAndProxy) {
  // Port 0 and true: a port of the system's choice on ::1. The same peer plays the servlet's host
  // in the first case and the proxy in the second.
  Peer server(answeringPeer("over IPv6"), 0, true);
  // An IPv6 address stands in brackets in URLs and in the Host header, so that its colons are not
  // taken for the one before the port.
  const std::string hostPort = "[::1]:" + std::to_string(server.port());
  struct Case {
    const char* name;
    std::string servlet;
    const char* proxy;
    std::string target;
  };
  // Both cases end at the same host and port and so expect the same Host header; what differs is
  // the target, a path when direct and the absolute URL through the proxy.
  const Case cases[] = {
      {"direct", "http://" + hostPort + "/telo", nullptr, "/telo/ping"},
      {"through a proxy named by its IPv6 literal", "http://server.example/telo",
       "http://[::1]", "http://server.example/telo/ping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.proxy != nullptr) {
      ::setenv("http_proxy", (c.proxy + std::string(":") + std::to_string(server.port())).c_str(), 1);
    }
    ServletConnection connection(c.servlet);
    std::string response;
    connection.connect("ping", response);
    EXPECT_EQ(response, "over IPv6");
    // Stops the test before back() is called on an empty vector.
    ASSERT_FALSE(server.requests().empty());
    EXPECT_EQ(server.requests().back(), requestText(c.target, hostPort));
    ::unsetenv("http_proxy");
  }
}

TEST_F(HttpExchangeTest, HostNameIsTriedOverIPv4FirstThenIPv6) {
  // A peer on ::1 only: the IPv4 addresses of the name are refused first.
  Peer server(answeringPeer("found"), 0, true);
  // The names are tried in turn until one has an IPv6 address here; machines differ in which of
  // them they define.
  for (const char* name : {"localhost", "ip6-localhost", "localhost6"}) {
    addrinfo hints{};
    // The family stays unspecified so that both kinds of address are returned; fixing the socket
    // type avoids one entry per type for the same address.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0) continue;
    bool hasIPv6 = false;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) hasIPv6 |= a->ai_family == AF_INET6;
    freeaddrinfo(found);
    if (!hasIPv6) continue;
    SCOPED_TRACE(name);
    ServletConnection connection("http://" + std::string(name) + ":" +
                                 std::to_string(server.port()) + "/telo");
    std::string response;
    connection.connect("ping", response);
    EXPECT_EQ(response, "found");
    // One usable name is enough. Reaching the end of the loop means there was none, and the test
    // is skipped.
    return;
  }
  GTEST_SKIP() << "no host name of this machine resolves to ::1";
}

// The same with names of the test's own: in a mount namespace of its own
// (root, unshare), /etc/hosts gives "dual.test" an IPv4 and an IPv6 address
// and "v6only.test" only an IPv6 one; the peer listens on ::1 alone.
TEST_F(HttpExchangeTest, NamesWithIPv6AddressesReachAPeerOnIPv6Only) {
  const std::string unshare = "/usr/bin/unshare";
  // Being root may not be enough, for instance in a container, so a trial run of /bin/true shows
  // whether a mount namespace can really be created.
  if (::geteuid() != 0 || ::access(unshare.c_str(), X_OK) != 0 ||
      testsupport::runChild(unshare, {"--mount", "/bin/true"}, testsupport::baseEnvironment())
              .status != 0) {
    GTEST_SKIP() << "needs root and unshare --mount for a private /etc/hosts";
  }
  Peer server(answeringPeer("found"), 0, true);
  const std::string hosts =
      props_.write("hosts", "127.0.0.1 localhost dual.test\n::1 dual.test v6only.test\n");
  std::vector<std::string> env = testsupport::baseEnvironment();
  env.push_back("TELO_PROPS=" + props_.path());
  for (const char* name : {"dual.test", "v6only.test"}) {
    SCOPED_TRACE(name);
    const std::string url =
        "http://" + std::string(name) + ":" + std::to_string(server.port()) + "/telo";
    // The bind mount is private to the namespace, which ends with the probe.
    const testsupport::ChildResult run = testsupport::runChild(
        unshare,
        {"--mount", "/bin/sh", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$1\" \"$2\" ping",
         hosts, testsupport::probePath("transport_exchange"), url},
        env);
    // The shell receives the hosts file, the probe and the URL as $0, $1 and $2. Since exec puts
    // the probe in the shell's place, this status is the probe's own; a failed mount stops at the
    // && and gives a non-zero status instead.
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "found");
  }
  // One request per name, both from child processes, counted by the peer in this one.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(HttpExchangeTest, NoProxyListsHostsReachedDirectly) {
  LoopbackServer server([](const std::string&) { return LoopbackServer::ok("direct"); });
  LoopbackServer proxy([](const std::string&) { return LoopbackServer::ok("proxy"); });
  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  const std::string servlet = server.url("/telo");
  struct Case {
    const char* no_proxy;  // null: unset
    const char* NO_PROXY;
    const char* answer;
  };
  // In the fifth case no_proxy lists another address and NO_PROXY the right one, yet the proxy is
  // used: the two lists are not merged. The third case also shows that a space after the comma is
  // accepted.
  const Case cases[] = {
      {nullptr, nullptr, "proxy"},
      {"127.0.0.1", nullptr, "direct"},
      {nullptr, "other.example, 127.0.0.1", "direct"},
      {"*", nullptr, "direct"},
      {"127.0.0.2", "127.0.0.1", "proxy"},  // no_proxy, when set, is the one read
      {"127.0.0.1:" , nullptr, "proxy"},    // ports are not understood
  };
  for (const Case& c : cases) {
    // A null is shown as a dash, because a std::string must not be built from a null pointer.
    SCOPED_TRACE(std::string(c.no_proxy ? c.no_proxy : "-") + " / " + (c.NO_PROXY ? c.NO_PROXY : "-"));
    // Both variables are set or removed in each round, so that no case inherits a value from the
    // one before it.
    if (c.no_proxy) ::setenv("no_proxy", c.no_proxy, 1); else ::unsetenv("no_proxy");
    if (c.NO_PROXY) ::setenv("NO_PROXY", c.NO_PROXY, 1); else ::unsetenv("NO_PROXY");
    ServletConnection connection(servlet);
    std::string response;
    connection.connect("ping", response);
    EXPECT_EQ(response, c.answer);
  }
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
}

}  // namespace
