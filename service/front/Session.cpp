#include "front/Session.h"

#include <openssl/err.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <optional>
#include <stdexcept>

#include <boost/asio/post.hpp>

#include "commands/ResponseWriter.h"
#include "common/Metrics.h"
#include "common/ServiceText.h"
#include "front/ProxyHeader.h"
#include "registry/ClientKey.h"
#include <zaminfo/common/MsgCat.h>

namespace telod {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using zam::info::MsgCat;

namespace {

// After an answer to a request we did not read whole, what the client still
// sends is read and dropped for this long (and at most this much), so that
// closing does not reset the connection under the answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 4u << 20;

std::string requestReport(const std::string& message) {
  return ResponseWriter::exceptionReport("TELOException", MsgCat::SERVLET, false, message);
}

std::string endpointText(const tcp::endpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

// The address a peer is compared by: an IPv4-mapped IPv6 one (a dual-stack
// socket's) as its IPv4 address.
asio::ip::address plainAddress(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

}  // namespace

Session::Shared::Shared(Router& r, ServerTlsContext* t, ServiceLog& l, const FrontEndLimits& m)
    : router(r), tls(t), log(l), limits(m) {
  if (tls != nullptr) {
    // asio's context takes ownership of what it is given; it gets a
    // reference of its own.
    SSL_CTX_up_ref(tls->get());
    sslContext.reset(new asio::ssl::context(tls->get()));
  }
  for (const std::string& text : limits.trustedProxies) {
    beast::error_code ec;
    const asio::ip::address address = asio::ip::make_address(text, ec);
    if (ec) throw std::invalid_argument("not a numeric IP address: " + text);
    trusted.push_back(plainAddress(address));
  }
}

bool Session::Shared::trusts(const asio::ip::address& peer) const {
  return !trusted.empty() &&
         std::find(trusted.begin(), trusted.end(), plainAddress(peer)) != trusted.end();
}

void Session::Shared::logTlsRefusals(bool force) {
  std::string line;
  if (tls != nullptr && tls->refusalSummary(line, force) && log.info()) log.line(line);
}

Session::Session(Shared& shared, Loop& loop, tcp::socket socket, const tcp::endpoint& client)
    : shared_(shared),
      loop_(loop),
      buffer_(shared.limits.requestLineBytes + shared.limits.headerBytes + 4096),
      clientAddress_(client),
      meter_(shared.limits.requestLineBytes, shared.limits.fieldBytes, shared.limits.headerBytes) {
  if (shared_.sslContext) {
    tlsStream_.reset(new beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)),
                                                              *shared_.sslContext));
  } else {
    plainStream_.reset(new beast::tcp_stream(std::move(socket)));
  }
  // The meter refuses a head before the parser's own bound, which stays
  // as a second guard.
  parser_.header_limit(static_cast<std::uint32_t>(shared_.limits.requestLineBytes + 2 +
                                                  shared_.limits.headerBytes + 1024));
  parser_.body_limit(64 * 1024);
  loop_.byActivity.push_back(this);
  place_ = std::prev(loop_.byActivity.end());
  ++shared_.open;
  Metrics::process().connectionsOpen.add(1);
  loop_.sessions.fetch_add(1, std::memory_order_relaxed);
  loop_.sweep();
}

Session::~Session() {
  loop_.byActivity.erase(place_);
  --shared_.open;
  Metrics::process().connectionsOpen.add(-1);
  loop_.sessions.fetch_sub(1, std::memory_order_relaxed);
}

beast::tcp_stream& Session::lowest() {
  return tlsStream_ ? beast::get_lowest_layer(*tlsStream_) : *plainStream_;
}

void Session::heard() { loop_.byActivity.splice(loop_.byActivity.end(), loop_.byActivity, place_); }

void Session::close() {
  lowest().close();
  state_ = State::Closed;
}

void Session::closeIfPastTime(Clock::time_point now) {
  if (state_ == State::Closed || state_ == State::Working || now < expiry_) return;
  expired_ = true;
  close();
}

void Session::start() {
  deadline_ = Clock::now() + std::chrono::seconds(shared_.limits.requestSeconds);
  if (shared_.trusts(clientAddress_.address())) {
    // The whole header within one wait: a balancer sends it at once.
    state_ = State::ProxyHeader;
    expireAfter(std::chrono::seconds(shared_.limits.waitSeconds));
    return readProxyHeader();
  }
  begin();
}

void Session::readProxyHeader() {
  auto done = [self = shared_from_this()](beast::error_code ec, size_t bytes) {
    self->buffer_.commit(bytes);
    self->onProxyRead(ec, bytes);
  };
  lowest().async_read_some(buffer_.prepare(16384), std::move(done));
}

void Session::onProxyRead(beast::error_code ec, size_t bytes) {
  if (state_ == State::Closed) {
    if (expired_) {
      logClosed("PROXY header not received within " +
                std::to_string(shared_.limits.waitSeconds) + " s");
    }
    return;
  }
  if (bytes > 0) heard();
  const auto data = buffer_.data();
  const ProxyHeader header =
      buffer_.size() == 0 ? ProxyHeader{}
                          : ProxyHeader::parse(static_cast<const char*>(data.data()), data.size());
  if (header.status == ProxyHeader::Status::Bad) {
    logClosed(header.absent ? std::string(header.why)
                            : std::string("bad PROXY header: ") + header.why);
    return close();
  }
  if (header.status == ProxyHeader::Status::NeedMore) {
    // Gone before a whole header: silent when it sent nothing at all.
    if (ec && buffer_.size() > 0) logClosed("bad PROXY header: cut short");
    if (ec) return close();
    return readProxyHeader();
  }
  buffer_.consume(header.length);
  if (!header.local) clientAddress_ = header.source;
  begin();
}

void Session::begin() {
  if (tlsStream_) {
    state_ = State::Handshake;
    if (!shared_.tls->prepare(tlsStream_->native_handle())) {
      ERR_clear_error();
      return close();
    }
    expireAfter(std::chrono::seconds(shared_.limits.waitSeconds));
    if (buffer_.size() > 0) {
      // The client's first flight came with the header: the handshake
      // starts from it. Nothing follows it before the server's answer.
      tlsStream_->async_handshake(asio::ssl::stream_base::server, buffer_.data(),
                                  [self = shared_from_this()](beast::error_code ec, size_t) {
                                    self->buffer_.consume(self->buffer_.size());
                                    self->onHandshake(ec);
                                  });
      return;
    }
    tlsStream_->async_handshake(
        asio::ssl::stream_base::server,
        [self = shared_from_this()](beast::error_code ec) { self->onHandshake(ec); });
  } else if (buffer_.size() > 0) {
    onRead({}, buffer_.size());
  } else {
    read();
  }
}

void Session::onHandshake(beast::error_code ec) {
  if (ec) {
    // Refused by the TLS library (not a client gone or a connection
    // closed here): counted for the log.
    if (ec.category() == asio::error::get_ssl_category()) {
      shared_.tls->handshakeRefused(tlsStream_->native_handle(), static_cast<unsigned int>(ec.value()));
      shared_.logTlsRefusals(false);
    }
    // Refused certificates and wrong protocols leave errors behind.
    ERR_clear_error();
    close();
    return;
  }
  identity_ = shared_.tls->clientIdentity(tlsStream_->native_handle());
  Metrics::process().tlsHandshake(SSL_session_reused(tlsStream_->native_handle()) == 1);
  heard();
  read();
}

void Session::logClosed(const std::string& why) {
  if (shared_.log.info()) shared_.log.line(endpointText(clientAddress_) + " closed: " + why);
}

void Session::read() {
  state_ = State::Reading;
  const auto now = Clock::now();
  if (now >= deadline_) return close();
  expiry_ = std::min<Clock::time_point>(now + std::chrono::seconds(shared_.limits.waitSeconds),
                                        deadline_);
  const size_t room = buffer_.max_size() - buffer_.size();
  if (room == 0) {
    return refuse(http::status::request_header_fields_too_large,
                  "header fields larger than the server accepts");
  }
  auto space = buffer_.prepare(std::min<size_t>(room, 16384));
  auto done = [self = shared_from_this()](beast::error_code ec, size_t bytes) {
    self->buffer_.commit(bytes);
    self->onRead(ec, bytes);
  };
  if (tlsStream_) {
    tlsStream_->async_read_some(space, std::move(done));
  } else {
    plainStream_->async_read_some(space, std::move(done));
  }
}

void Session::onRead(beast::error_code ec, size_t bytes) {
  if (state_ == State::Closed) return;
  if (bytes > 0) {
    heard();
    if (!measured(bytes)) return;
    beast::error_code parsed;
    while (buffer_.size() > 0 && !parser_.is_done()) {
      const size_t used = parser_.put(buffer_.data(), parsed);
      buffer_.consume(used);
      if (parsed || used == 0) break;
    }
    if (parsed == http::error::need_more) parsed = {};
    if (parsed == http::error::header_limit) return refuseHeaderFields();
    if (parsed == http::error::body_limit) {
      return refuse(http::status::payload_too_large, "request body larger than the server accepts");
    }
    if (parsed) return refuse(http::status::bad_request, "malformed HTTP request");
    if (parser_.is_done()) return onRequest();
  }
  if (ec) {
    // Gone, silent past its time, or a broken TLS record: nobody to
    // answer, or nothing sound to answer.
    return close();
  }
  if (shared_.stopping && !parser_.got_some()) return close();
  read();
}

bool Session::measured(size_t bytes) {
  const auto data = buffer_.data();
  const char* newest = static_cast<const char*>(data.data()) + data.size() - bytes;
  switch (meter_.take(newest, bytes)) {
    case HeaderMeter::Verdict::LineTooLong:
      refuse(http::status::uri_too_long, "request line longer than the server accepts");
      return false;
    case HeaderMeter::Verdict::FieldTooLong:
    case HeaderMeter::Verdict::SectionTooLarge:
      refuseHeaderFields();
      return false;
    case HeaderMeter::Verdict::Reading:
    case HeaderMeter::Verdict::Done:
      break;
  }
  return true;
}

void Session::refuseHeaderFields() {
  refuse(http::status::request_header_fields_too_large,
         "header fields larger than the server accepts");
}

void Session::onRequest() {
  started_ = Clock::now();
  const auto& request = parser_.get();
  target_ = std::string(request.target());
  if (request.method() != http::verb::get) {
    command_ = std::string(request.method_string());
    return answer(http::status::method_not_allowed,
                  requestReport(MsgCat::MSG1 + std::string(request.method_string()) + " " +
                                target_.substr(0, target_.find('?'))),
                  Router::kXml, MsgCat::MSG1 + command_);
  }
  route();
}

void Session::route() {
  state_ = State::Working;
  // The guard keeps the loop running while the answer is deferred (a stop
  // waits for it).
  auto later = [self = shared_from_this(),
                guard = asio::make_work_guard(loop_.io)](Router::Finish rest) mutable {
    Session* session = self.get();
    // The handler takes the last reference of this thread, so that the
    // session always ends on its own loop.
    asio::post(session->loop_.io, [self = std::move(self), rest = std::move(rest)] {
      self->finish(rest());
    });
    guard.reset();
  };
  std::optional<Router::Outcome> now = shared_.router.route(
      target_, Client{identity_, clientAddress_.address().to_string()}, std::move(later));
  if (now) finish(std::move(*now));
}

void Session::finish(Router::Outcome outcome) {
  command_ = std::move(outcome.command);
  instance_ = outcome.instance;
  rows_ = outcome.rows;
  Metrics::process().storedRows.add(static_cast<int64_t>(rows_));
  logged_ = outcome.logged;
  answer(static_cast<http::status>(outcome.status), std::move(outcome.body), outcome.type,
         outcome.failure, outcome.page);
}

void Session::refuse(http::status status, const std::string& what) {
  started_ = Clock::now();
  command_ = "-";
  unread_ = true;
  answer(status, requestReport(MsgCat::MSG6 + what), Router::kXml, MsgCat::MSG6 + what);
}

void Session::answer(http::status status, std::string body, const char* type,
                     const std::string& failure, bool page) {
  state_ = State::Writing;
  failureText_ = failure;
  response_.reset(new http::response<http::string_body>(status, 11));
  response_->set(http::field::server, "telod");
  response_->set(http::field::content_type, type);
  if (status == http::status::method_not_allowed) response_->set(http::field::allow, "GET");
  if (page) {
    // The pages show stored values, which anyone producing can choose:
    // no script, no outside resource, no guessing of the type.
    response_->set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
    response_->set("X-Content-Type-Options", "nosniff");
    response_->set(http::field::cache_control, "no-store");
  }
  response_->keep_alive(false);
  response_->body() = std::move(body);
  response_->prepare_payload();
  expireAfter(std::chrono::seconds(shared_.limits.requestSeconds));
  auto done = [self = shared_from_this()](beast::error_code ec, size_t) { self->onWritten(ec); };
  if (tlsStream_) {
    http::async_write(*tlsStream_, *response_, std::move(done));
  } else {
    http::async_write(*plainStream_, *response_, std::move(done));
  }
}

void Session::onWritten(beast::error_code ec) {
  Metrics::process().request(command_, response_->result_int(), !logged_,
                             ec || !failureText_.empty(), Clock::now() - started_);
  logRequest(ec);
  if (ec) return close();
  beast::error_code ignored;
  if (!unread_ && buffer_.size() == 0 && lowest().socket().available(ignored) == 0) {
    return end();
  }
  // The client is still sending: stop writing, swallow what comes for a
  // while, then close (see kLingerTime).
  state_ = State::Lingering;
  lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
  expireAfter(kLingerTime);
  linger();
}

void Session::linger() {
  buffer_.consume(buffer_.size());
  auto done = [self = shared_from_this()](beast::error_code ec, size_t bytes) {
    self->lingered_ += bytes;
    if (ec || self->lingered_ > kLingerBytes) return self->close();
    self->linger();
  };
  // Below TLS: the records do not matter any more.
  lowest().async_read_some(buffer_.prepare(16384), std::move(done));
}

void Session::end() {
  if (tlsStream_) {
    state_ = State::Lingering;
    expireAfter(std::chrono::seconds(1));
    tlsStream_->async_shutdown([self = shared_from_this()](beast::error_code) {
      ERR_clear_error();
      self->close();
    });
    return;
  }
  close();
}

void Session::logRequest(beast::error_code ec) {
  if (!shared_.log.info() || !logged_) return;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
  std::string line = endpointText(clientAddress_) + " " + (command_.empty() ? "-" : command_) +
                     " " + (instance_ != 0 ? ServiceText::shortHash(instance_) : "-");
  if (!identity_.empty()) line += " client=\"" + identity_ + "\"";
  if (ec) {
    // Cut off by the sweep, the write reports only its cancelling.
    const beast::error_code why = expired_ ? beast::error_code(beast::error::timeout) : ec;
    line += " failed: answer not sent: " + why.message();
  } else if (!failureText_.empty()) {
    std::string shown = failureText_;
    // A report's message ends with the offending value: a record, a
    // statement, an instance id. Below debug only the catalogue's text
    // before it is logged.
    const size_t value = shown.find(": ");
    if (!shared_.log.debug() && value != std::string::npos && value + 2 < shown.size()) {
      shown = shown.substr(0, value + 2) + "[...]";
    }
    // One line per request, whatever the message holds.
    for (char& c : shown) {
      if (c == '\n' || c == '\r' || c == '\0') c = ' ';
    }
    line += " failed: " + shown;
  } else if (command_ == "insert") {
    line += " stored " + std::to_string(rows_);
  } else {
    line += " ok";
  }
  char duration[32];
  std::snprintf(duration, sizeof duration, " %.3fms", ms);
  line += duration;
  if (shared_.log.debug()) line += " target=" + target_;
  shared_.log.line(line);
}

}  // namespace telod
