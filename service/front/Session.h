// One connection of the front end, from accept to close, on one loop:
// a balancer's PROXY header when its peer is trusted, the TLS handshake,
// the request read and measured as it arrives, the router's outcome sent,
// what the client still sends read and dropped, and the request's log
// line.
//
// A connection costs no thread while it waits: reads and writes are
// asynchronous, each wait for the client is bounded (waitSeconds) and the
// whole request must arrive within requestSeconds; the loop's sweep closes
// the connection past either. A request line longer than requestLineBytes
// is answered 414, a header section larger than headerBytes or one field
// longer than fieldBytes 431 (HeaderMeter), a body over 64 KiB 413, a
// method other than GET 405. A deferred outcome is finished back on the
// session's own loop.
//
// The handlers a session schedules own it (shared_ptr); it ends on its own
// loop and leaves the loop's list when it goes. Touched only by its loop's
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "common/ServiceLog.h"
#include "front/FrontEndLimits.h"
#include "front/HeaderMeter.h"
#include "front/Loop.h"
#include "front/Router.h"
#include "front/ServerTlsContext.h"

namespace telod {

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Clock = std::chrono::steady_clock;

  // What every session of one front end reads: set up once by the front
  // end, which outlives its sessions. Thread-safe but for construction.
  struct Shared {
    // Nothing is owned; tls may be null (plain HTTP). Throws
    // std::invalid_argument for a trusted proxy that is not a numeric
    // address.
    Shared(Router& router, ServerTlsContext* tls, ServiceLog& log, const FrontEndLimits& limits);

    // Whether a connection from peer begins with a PROXY header.
    bool trusts(const boost::asio::ip::address& peer) const;
    // The summary of refused TLS handshakes, at most once a second unless
    // forced.
    void logTlsRefusals(bool force);

    Router& router;
    ServerTlsContext* const tls;
    ServiceLog& log;
    const FrontEndLimits limits;
    std::vector<boost::asio::ip::address> trusted;  // balancers that send PROXY headers
    std::unique_ptr<boost::asio::ssl::context> sslContext;  // null: plain HTTP
    std::atomic<int> open{0};            // sessions open now, on every loop
    std::atomic<bool> stopping{false};   // the front end is draining
  };

  // Joins loop's list and arms its sweep. client: the socket's peer.
  // REQUIRES: on loop's thread.
  Session(Shared& shared, Loop& loop, boost::asio::ip::tcp::socket socket,
          const boost::asio::ip::tcp::endpoint& client);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Begins with the PROXY header or the TLS handshake or the request.
  void start();

  // Waiting for the client, with nothing of ours in progress: may be closed
  // to make room, or at a stop.
  bool idle() const {
    return state_ == State::ProxyHeader || state_ == State::Handshake || state_ == State::Reading;
  }

  // Closes the socket: the operations in progress end, cancelled.
  void close();

  // Called by the loop's sweep: closes the connection when its current
  // wait has passed its time. While a command is being worked on, the
  // connection waits for nothing from its client and has no time limit.
  void closeIfPastTime(Clock::time_point now);

 private:
  enum class State { ProxyHeader, Handshake, Reading, Working, Writing, Lingering, Closed };

  boost::beast::tcp_stream& lowest();
  // The client was heard from: the connection moves to the end of the
  // loop's list.
  void heard();
  // The current wait (for the client, or for it to take the answer) ends
  // at the latest after d; the loop's sweep closes the connection then.
  void expireAfter(Clock::duration d) { expiry_ = Clock::now() + d; }

  // A balancer's PROXY header comes first, before TLS; it is read (below
  // TLS) up to its end, and the bytes after it are the client's.
  void readProxyHeader();
  void onProxyRead(boost::beast::error_code ec, size_t bytes);
  // The TLS handshake or the request, with the bytes already read (after a
  // PROXY header) taken first.
  void begin();
  void onHandshake(boost::beast::error_code ec);
  // One read of whatever the client has sent, each wait bounded by the
  // wait limit and all of them by the request's deadline. The bytes are
  // measured and parsed here, read by read, so that a head too large is
  // refused as soon as it shows.
  void read();
  void onRead(boost::beast::error_code ec, size_t bytes);
  // Takes the newest bytes of the buffer into the meter; false when they
  // pass a limit of the head, answered here.
  bool measured(size_t bytes);
  void refuseHeaderFields();
  void onRequest();
  // Hands the request to the router; its outcome is answered now or, when
  // deferred, back on this loop.
  void route();
  void finish(Router::Outcome outcome);
  // A request refused before it was read whole.
  void refuse(boost::beast::http::status status, const std::string& what);
  // page: a job page, sent with the headers that keep its stored values inert.
  void answer(boost::beast::http::status status, std::string body, const char* type,
              const std::string& failure, bool page = false);
  void onWritten(boost::beast::error_code ec);
  // What the client still sends is read and dropped, below TLS.
  void linger();
  // The answer is out and the request was read whole: close now, without
  // waiting for the client's end (it has nothing more to send).
  void end();

  // A connection closed before its request, with the reason.
  void logClosed(const std::string& why);
  // The request's line: client, command, instance, identity, result, time.
  void logRequest(boost::beast::error_code ec);

  Shared& shared_;
  Loop& loop_;
  std::list<Session*>::iterator place_;  // in loop_.byActivity
  std::unique_ptr<boost::beast::tcp_stream> plainStream_;
  std::unique_ptr<boost::beast::ssl_stream<boost::beast::tcp_stream>> tlsStream_;
  boost::beast::flat_buffer buffer_;
  // The client: the socket's peer, or the one a trusted balancer's PROXY
  // header names. Whatever tells clients apart (the log, the commands)
  // takes it from here.
  boost::asio::ip::tcp::endpoint clientAddress_;
  HeaderMeter meter_;
  boost::beast::http::request_parser<boost::beast::http::string_body> parser_;
  std::unique_ptr<boost::beast::http::response<boost::beast::http::string_body>> response_;
  State state_ = State::Reading;
  Clock::time_point deadline_;  // the whole request must have arrived by then
  Clock::time_point expiry_ = Clock::time_point::max();  // of the current wait
  bool expired_ = false;  // closed by the sweep
  Clock::time_point started_ = Clock::now();
  std::string identity_;
  std::string target_;
  std::string command_;
  std::string failureText_;
  int instance_ = 0;
  size_t rows_ = 0;
  bool logged_ = true;  // the request gets its log line
  bool unread_ = false;
  size_t lingered_ = 0;
};

}  // namespace telod
