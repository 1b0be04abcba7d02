#include "front/HttpFrontEnd.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "commands/ResponseWriter.h"
#include "common/ServiceText.h"
#include <zaminfo/common/MsgCat.h>

namespace telod {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using zam::info::MsgCat;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kXml = "text/xml; charset=UTF-8";
// After an answer to a request we did not read whole, what the client still
// sends is read and dropped for this long (and at most this much), so that
// closing does not reset the connection under the answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 4u << 20;

// How often a loop with connections looks for the ones past their time.
// One periodic check per loop replaces a timer per connection and wait,
// whose every setting and cancelling reprogrammed the loop's kernel timer
// when it was the earliest (two system calls per request at low load); a
// time-out now ends up to this much late.
constexpr auto kSweepPeriod = std::chrono::milliseconds(100);

std::string requestReport(const std::string& message) {
  return ResponseWriter::exceptionReport("TELOException", MsgCat::SERVLET, false, message);
}

std::string endpointText(const tcp::endpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

// The head of a request measured byte by byte as it arrives, so that its
// limits hold whatever the reads' boundaries (the parser consumes the head
// in steps that depend on them, and cannot say how long a line was).
// Lengths leave out the line's CRLF (a bare LF ends a line too); a field
// continued on further lines (obsolete folding) counts them all. The
// section counts every byte after the request line, blank line included.
class HeaderMeter {
 public:
  enum class Verdict { Reading, Done, LineTooLong, FieldTooLong, SectionTooLarge };

  HeaderMeter(size_t lineLimit, size_t fieldLimit, size_t sectionLimit)
      : lineLimit_(lineLimit), fieldLimit_(fieldLimit), sectionLimit_(sectionLimit) {}

  // Takes the connection's next bytes. Returns Reading until the head is
  // whole (Done: what follows is the body) or passes a limit; after either,
  // further bytes are not looked at.
  Verdict take(const char* data, size_t size) {
    for (size_t i = 0; i < size && verdict_ == Verdict::Reading; ++i) step(data[i]);
    return verdict_;
  }

 private:
  void step(char c) {
    if (inFields_ && ++section_ > sectionLimit_) {
      verdict_ = Verdict::SectionTooLarge;
      return;
    }
    if (c == '\n') {
      const size_t content = lineBytes_ - (lastWasCr_ ? 1 : 0);
      item_ -= lastWasCr_ ? 1 : 0;
      if (!inFields_) {
        if (item_ > lineLimit_) verdict_ = Verdict::LineTooLong;
        inFields_ = true;
        item_ = 0;
      } else if (content == 0) {
        verdict_ = Verdict::Done;
      } else if (item_ > fieldLimit_) {
        verdict_ = Verdict::FieldTooLong;
      }
      lineBytes_ = 0;
      lastWasCr_ = false;
      return;
    }
    // A field line that does not begin with a blank begins a new field.
    if (inFields_ && lineBytes_ == 0 && c != ' ' && c != '\t') item_ = 0;
    ++lineBytes_;
    ++item_;
    lastWasCr_ = c == '\r';
    // Over the limit now, unless this is the CR of a CRLF just at it.
    const size_t limit = inFields_ ? fieldLimit_ : lineLimit_;
    if (item_ > limit + 1 || (item_ == limit + 1 && !lastWasCr_)) {
      verdict_ = inFields_ ? Verdict::FieldTooLong : Verdict::LineTooLong;
    }
  }

  const size_t lineLimit_;
  const size_t fieldLimit_;
  const size_t sectionLimit_;
  Verdict verdict_ = Verdict::Reading;
  bool inFields_ = false;  // past the request line
  size_t lineBytes_ = 0;   // of the current line, before its LF
  bool lastWasCr_ = false;
  size_t item_ = 0;        // the request line's or the current field's length so far
  size_t section_ = 0;
};

// The PROXY protocol header a balancer puts before the client's bytes:
// version 1, one text line of at most 107 bytes ("PROXY TCP4 SRC DST
// SPORT DPORT\r\n", TCP6, or UNKNOWN), or version 2, a 16-byte binary
// header and its length of addresses and TLVs (skipped).
struct ProxyHeader {
  enum class Status { NeedMore, Done, Bad };
  Status status = Status::NeedMore;
  size_t length = 0;       // Done: the header's bytes
  bool local = false;      // Done: no client named (a balancer's own check)
  bool absent = false;     // Bad: the bytes are not a PROXY header at all
  tcp::endpoint source;    // Done and not local: the client
  const char* why = "";    // Bad: for the log
};

constexpr size_t kProxyV1Max = 107;
// The addresses and TLVs of a version 2 header, at most: the addresses
// take 216 bytes at most (AF_UNIX), the TLVs a balancer adds a few hundred.
constexpr size_t kProxyV2MaxLength = 2048;
const char kProxyV1Signature[] = "PROXY ";
const unsigned char kProxyV2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                             0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

ProxyHeader proxyBad(const char* why) {
  ProxyHeader header;
  header.status = ProxyHeader::Status::Bad;
  header.why = why;
  return header;
}

// A port of a version 1 line: 1 to 5 digits, at most 65535.
bool proxyPort(const std::string& text, unsigned short& port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value > 65535) return false;
  port = static_cast<unsigned short>(value);
  return true;
}

ProxyHeader parseProxyV1(const char* data, size_t size) {
  const size_t end = std::string_view(data, std::min(size, kProxyV1Max)).find('\n');
  if (end == std::string_view::npos) {
    return size >= kProxyV1Max ? proxyBad("version 1 line longer than 107 bytes") : ProxyHeader{};
  }
  if (end == 0 || data[end - 1] != '\r') return proxyBad("version 1 line not ended by CRLF");
  const std::string line(data + 6, end - 1 - 6);
  std::vector<std::string> words;
  for (size_t start = 0;;) {
    const size_t space = line.find(' ', start);
    words.push_back(line.substr(start, space - start));
    if (space == std::string::npos) break;
    start = space + 1;
  }
  ProxyHeader header;
  header.status = ProxyHeader::Status::Done;
  header.length = end + 1;
  // UNKNOWN may be followed by anything; the connection's own address stands.
  if (words[0] == "UNKNOWN") {
    header.local = true;
    return header;
  }
  if (words[0] != "TCP4" && words[0] != "TCP6") return proxyBad("unknown protocol");
  if (words.size() != 5) return proxyBad("version 1 line not of five fields");
  const bool v4 = words[0] == "TCP4";
  beast::error_code ec;
  asio::ip::address source;
  for (int i = 1; i <= 2; ++i) {
    // No zone ("%eth0"): a client's address is global or on the balancer's link.
    if (words[i].find('%') != std::string::npos) return proxyBad("bad address");
    const asio::ip::address address =
        v4 ? asio::ip::address(asio::ip::make_address_v4(words[i], ec))
           : asio::ip::address(asio::ip::make_address_v6(words[i], ec));
    if (ec) return proxyBad("bad address");
    if (i == 1) source = address;
  }
  unsigned short sourcePort = 0;
  unsigned short destinationPort = 0;
  if (!proxyPort(words[3], sourcePort) || !proxyPort(words[4], destinationPort)) {
    return proxyBad("bad port");
  }
  header.source = tcp::endpoint(source, sourcePort);
  return header;
}

ProxyHeader parseProxyV2(const unsigned char* data, size_t size) {
  if (size < 16) return {};
  if ((data[12] >> 4) != 2) return proxyBad("version 2 signature with another version");
  const int command = data[12] & 0x0F;
  if (command > 1) return proxyBad("unknown command");
  const size_t length = (static_cast<size_t>(data[14]) << 8) | data[15];
  if (length > kProxyV2MaxLength) return proxyBad("version 2 header longer than 2064 bytes");
  if (size < 16 + length) return {};
  ProxyHeader header;
  header.status = ProxyHeader::Status::Done;
  header.length = 16 + length;
  const unsigned char family = data[13];
  // LOCAL (a balancer's own connection, its checks) and an unspecified
  // family name no client: the connection's own address stands.
  if (command == 0 || family == 0x00) {
    header.local = true;
    return header;
  }
  const unsigned char* at = data + 16;
  if (family == 0x11) {  // TCP over IPv4: source, destination, their ports
    if (length < 12) return proxyBad("addresses shorter than their family needs");
    asio::ip::address_v4::bytes_type source;
    std::copy(at, at + 4, source.begin());
    header.source = tcp::endpoint(asio::ip::address_v4(source),
                                  static_cast<unsigned short>((at[8] << 8) | at[9]));
    return header;
  }
  if (family == 0x21) {  // TCP over IPv6
    if (length < 36) return proxyBad("addresses shorter than their family needs");
    asio::ip::address_v6::bytes_type source;
    std::copy(at, at + 16, source.begin());
    header.source = tcp::endpoint(asio::ip::address_v6(source),
                                  static_cast<unsigned short>((at[32] << 8) | at[33]));
    return header;
  }
  return proxyBad("a connection other than TCP");
}

// The header at the start of data (size bytes so far). NeedMore while what
// came is the beginning of one, which is bounded: both versions are
// decided within 16 + kProxyV2MaxLength bytes.
ProxyHeader parseProxyHeader(const char* data, size_t size) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  const size_t v1 = std::min<size_t>(size, 6);
  const size_t v2 = std::min<size_t>(size, sizeof kProxyV2Signature);
  if (std::memcmp(data, kProxyV1Signature, v1) == 0) {
    return size < 6 ? ProxyHeader{} : parseProxyV1(data, size);
  }
  if (std::memcmp(bytes, kProxyV2Signature, v2) == 0) {
    return size < sizeof kProxyV2Signature ? ProxyHeader{} : parseProxyV2(bytes, size);
  }
  ProxyHeader absent = proxyBad("no PROXY header");
  absent.absent = true;
  return absent;
}

}  // namespace

struct Session;

namespace {

// Events of one kind that are logged as one line with their count, at most
// once a second, however many come.
struct Tally {
  std::atomic<long> count{0};
  std::atomic<long long> lastLog{0};  // steady clock, ms
};

// The address a peer is compared by: an IPv4-mapped IPv6 one (a dual-stack
// socket's) as its IPv4 address.
asio::ip::address plainAddress(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

}  // namespace

// One event loop: its thread's io_context, its own descriptor of the shared
// listening socket, and its connections by the time they last heard from
// their client (oldest first). Touched only by its own thread, but for
// `sessions` and `role`, which accepting loops read.
//
// Only the loops that hold an accepting role (a few: maxRoles) have
// their descriptor in their reactor (`acceptor` open); the others keep
// theirs parked. A listening socket in every loop's epoll set would wake
// every idle loop for each new connection, to have all but one of them
// find nothing to accept: at one connection at a time that herd cost more
// CPU than the request itself. A role moves to a less busy loop instead
// (see Impl::rebalance), so the connections still spread over all loops,
// each served where it was accepted.
//
// Each loop also checks its connections' time limits itself, every
// kSweepPeriod while it has any (`sweeping`).
struct Loop {
  ~Loop() {
    if (parked >= 0) ::close(parked);
  }
  // Before io: sessions still queued at the end are destroyed with io, and
  // take themselves off these.
  std::list<Session*> byActivity;
  std::atomic<int> sessions{0};  // open connections of this loop
  asio::io_context io{1};
  tcp::acceptor acceptor{io};   // open while this loop accepts
  int parked = -1;              // the listening descriptor while it does not
  tcp::endpoint peer;           // the pending accept's client address
  // Whether this loop holds (or has been handed and is about to take) one
  // of the accepting roles; set by whoever hands the role over.
  std::atomic<bool> role{false};
  asio::steady_timer sweeper{io};
  bool sweeping = false;  // sweeper is armed
  // Keeps the loop running while it waits for the role; dropped at a stop,
  // after which the loop ends with its last connection.
  asio::executor_work_guard<asio::io_context::executor_type> serving{io.get_executor()};
  std::thread thread;
};

struct HttpFrontEnd::Impl {
  Impl(CommandHandler& h, Storage& s, StorageWriter& w, JobsPage* j, ServerTlsContext* t,
       ServiceLog& l, const Limits& m)
      : handler(h), storage(s), writer(w), jobs(j), tls(t), log(l), limits(m), pool(4) {
    if (tls != nullptr) {
      // asio's context takes ownership of what it is given; it gets a
      // reference of its own.
      SSL_CTX_up_ref(tls->get());
      sslContext.reset(new asio::ssl::context(tls->get()));
    }
    if (handler.waitsForDatabase()) {
      const int workers = std::max(1, limits.databaseWorkers);
      commandPool.reset(new asio::thread_pool(static_cast<size_t>(workers)));
    }
    for (const std::string& text : limits.trustedProxies) {
      beast::error_code ec;
      const asio::ip::address address = asio::ip::make_address(text, ec);
      if (ec) throw std::invalid_argument("not a numeric IP address: " + text);
      trusted.push_back(plainAddress(address));
    }
    for (int i = 0; i < limits.threads; ++i) loops.emplace_back(new Loop);
    tick.reset(new asio::steady_timer(loops[0]->io));
  }

  // Whether a connection from peer begins with a PROXY header.
  bool trusts(const asio::ip::address& peer) const {
    return !trusted.empty() &&
           std::find(trusted.begin(), trusted.end(), plainAddress(peer)) != trusted.end();
  }

  // REQUIRES (all three): on loop's thread.
  void accept(Loop& loop);
  void onAccepted(Loop& loop, tcp::socket socket);
  // After each accept: a loop with at least kKeepRole connections gives
  // the loop without a role that has the fewest (if fewer than its own) a
  // role of its own, or, at the most roles, its own; a loop with fewer
  // drops its role while roles are not fewer than open
  // connections. Returns whether loop gave its role up. REQUIRES: loop
  // holds a role, no accept pending.
  bool rebalance(Loop& loop);
  // Takes loop's descriptor out of its reactor. REQUIRES: loop holds a role.
  void park(Loop& loop);
  void takeRole(Loop& loop);
  // Arms loop's check of time limits unless it is armed. REQUIRES: on
  // loop's thread.
  void sweep(Loop& loop);
  // Logs the connections refused, and those closed to make room, since
  // their last lines, unless a line of the kind went out less than a second
  // ago (force: whenever).
  void logConnectionBound(bool force);
  void summarise(Tally& tally, bool force, const std::string& verb, const std::string& noun,
                 const std::string& tail);
  // The summary of refused TLS handshakes, at most once a second unless
  // forced.
  void logTlsRefusals(bool force) {
    std::string line;
    if (tls != nullptr && tls->refusalSummary(line, force) && log.info()) log.line(line);
  }
  void drain(Loop& loop);
  void scheduleTick() {
    if (stopping) return;
    tick->expires_after(std::chrono::seconds(1));
    tick->async_wait([this](beast::error_code ec) {
      if (ec || stopping) return;
      logConnectionBound(false);
      logTlsRefusals(false);
      scheduleTick();
    });
  }

  CommandHandler& handler;
  Storage& storage;
  StorageWriter& writer;
  JobsPage* jobs;
  ServerTlsContext* tls;
  ServiceLog& log;
  const Limits limits;
  std::vector<asio::ip::address> trusted;  // balancers that send PROXY headers
  std::unique_ptr<asio::ssl::context> sslContext;
  tcp protocol = tcp::v4();  // the listening socket's
  // Before the loops: the sessions destroyed with them count themselves off.
  std::atomic<int> open{0};
  std::vector<std::unique_ptr<Loop>> loops;
  std::unique_ptr<asio::steady_timer> tick;  // on the first loop
  // Blocking work other than storing: the page queries, and the health
  // check of a database server.
  asio::thread_pool pool;
  // The commands of a shared database (null with instances in process).
  std::unique_ptr<asio::thread_pool> commandPool;

  std::atomic<int> roles{0};  // accepting roles held or on their way
  Tally refused;  // new connections closed at once at the bound
  Tally evicted;  // idle connections closed to make room for new ones
  std::atomic<bool> stopping{false};
  std::mutex endMutex;
  std::condition_variable ended;
  int running = 0;  // loops still running; guarded by endMutex
};

// One connection, from accept to close, on one loop. The handlers it
// schedules own it (shared_ptr); it leaves its loop's list when it goes.
struct Session : std::enable_shared_from_this<Session> {
  Session(HttpFrontEnd::Impl& impl, Loop& loop, tcp::socket socket, const tcp::endpoint& client)
      : impl(impl),
        loop(loop),
        buffer(impl.limits.requestLineBytes + impl.limits.headerBytes + 4096),
        clientAddress(client),
        meter(impl.limits.requestLineBytes, impl.limits.fieldBytes, impl.limits.headerBytes) {
    if (impl.sslContext) {
      tlsStream.reset(new beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)),
                                                               *impl.sslContext));
    } else {
      plainStream.reset(new beast::tcp_stream(std::move(socket)));
    }
    // The meter refuses a head before the parser's own bound, which stays
    // as a second guard.
    parser.header_limit(static_cast<std::uint32_t>(impl.limits.requestLineBytes + 2 +
                                                   impl.limits.headerBytes + 1024));
    parser.body_limit(64 * 1024);
    loop.byActivity.push_back(this);
    place = std::prev(loop.byActivity.end());
    ++impl.open;
    loop.sessions.fetch_add(1, std::memory_order_relaxed);
    impl.sweep(loop);
  }

  ~Session() {
    loop.byActivity.erase(place);
    --impl.open;
    loop.sessions.fetch_sub(1, std::memory_order_relaxed);
  }

  beast::tcp_stream& lowest() { return tlsStream ? beast::get_lowest_layer(*tlsStream) : *plainStream; }

  // Waiting for the client, with nothing of ours in progress: may be closed
  // to make room, or at a stop.
  bool idle() const {
    return state == State::ProxyHeader || state == State::Handshake || state == State::Reading;
  }

  void heard() {
    loop.byActivity.splice(loop.byActivity.end(), loop.byActivity, place);
  }

  void close() {
    lowest().close();
    state = State::Closed;
  }

  // The current wait (for the client, or for it to take the answer) ends
  // at the latest after d; the loop's sweep closes the connection then.
  void expireAfter(Clock::duration d) { expiry = Clock::now() + d; }

  // Called by the loop's sweep. While a command is being worked on, the
  // connection waits for nothing from its client and has no time limit.
  void closeIfPastTime(Clock::time_point now) {
    if (state == State::Closed || state == State::Working || now < expiry) return;
    expired = true;
    close();
  }

  void start() {
    deadline = Clock::now() + std::chrono::seconds(impl.limits.requestSeconds);
    if (impl.trusts(clientAddress.address())) {
      // The whole header within one wait: a balancer sends it at once.
      state = State::ProxyHeader;
      expireAfter(std::chrono::seconds(impl.limits.waitSeconds));
      return readProxyHeader();
    }
    begin();
  }

  // A balancer's PROXY header comes first, before TLS; it is read (below
  // TLS) up to its end, and the bytes after it are the client's.
  void readProxyHeader() {
    auto done = [self = shared_from_this()](beast::error_code ec, size_t bytes) {
      self->buffer.commit(bytes);
      self->onProxyRead(ec, bytes);
    };
    lowest().async_read_some(buffer.prepare(16384), std::move(done));
  }

  void onProxyRead(beast::error_code ec, size_t bytes) {
    if (state == State::Closed) {
      if (expired) {
        logClosed("PROXY header not received within " +
                  std::to_string(impl.limits.waitSeconds) + " s");
      }
      return;
    }
    if (bytes > 0) heard();
    const auto data = buffer.data();
    const ProxyHeader header =
        buffer.size() == 0 ? ProxyHeader{}
                           : parseProxyHeader(static_cast<const char*>(data.data()), data.size());
    if (header.status == ProxyHeader::Status::Bad) {
      logClosed(header.absent ? std::string(header.why)
                              : std::string("bad PROXY header: ") + header.why);
      return close();
    }
    if (header.status == ProxyHeader::Status::NeedMore) {
      // Gone before a whole header: silent when it sent nothing at all.
      if (ec && buffer.size() > 0) logClosed("bad PROXY header: cut short");
      if (ec) return close();
      return readProxyHeader();
    }
    buffer.consume(header.length);
    if (!header.local) clientAddress = header.source;
    begin();
  }

  // The TLS handshake or the request, with the bytes already read (after a
  // PROXY header) taken first.
  void begin() {
    if (tlsStream) {
      state = State::Handshake;
      if (!impl.tls->prepare(tlsStream->native_handle())) {
        ERR_clear_error();
        return close();
      }
      expireAfter(std::chrono::seconds(impl.limits.waitSeconds));
      if (buffer.size() > 0) {
        // The client's first flight came with the header: the handshake
        // starts from it. Nothing follows it before the server's answer.
        tlsStream->async_handshake(asio::ssl::stream_base::server, buffer.data(),
                                   [self = shared_from_this()](beast::error_code ec, size_t) {
                                     self->buffer.consume(self->buffer.size());
                                     self->onHandshake(ec);
                                   });
        return;
      }
      tlsStream->async_handshake(
          asio::ssl::stream_base::server,
          [self = shared_from_this()](beast::error_code ec) { self->onHandshake(ec); });
    } else if (buffer.size() > 0) {
      onRead({}, buffer.size());
    } else {
      read();
    }
  }

  void onHandshake(beast::error_code ec) {
    if (ec) {
      // Refused by the TLS library (not a client gone or a connection
      // closed here): counted for the log.
      if (ec.category() == asio::error::get_ssl_category()) {
        impl.tls->handshakeRefused(tlsStream->native_handle(), static_cast<unsigned int>(ec.value()));
        impl.logTlsRefusals(false);
      }
      // Refused certificates and wrong protocols leave errors behind.
      ERR_clear_error();
      close();
      return;
    }
    identity = impl.tls->clientIdentity(tlsStream->native_handle());
    heard();
    read();
  }

  // A connection closed before its request, with the reason.
  void logClosed(const std::string& why) {
    if (impl.log.info()) impl.log.line(endpointText(clientAddress) + " closed: " + why);
  }

  // One read of whatever the client has sent, each wait bounded by the
  // wait limit and all of them by the request's deadline. The bytes are
  // measured and parsed here, read by read, so that a head too large is
  // refused as soon as it shows.
  void read() {
    state = State::Reading;
    const auto now = Clock::now();
    if (now >= deadline) return close();
    expiry = std::min<Clock::time_point>(now + std::chrono::seconds(impl.limits.waitSeconds), deadline);
    const size_t room = buffer.max_size() - buffer.size();
    if (room == 0) {
      return refuse(http::status::request_header_fields_too_large,
                    "header fields larger than the server accepts");
    }
    auto space = buffer.prepare(std::min<size_t>(room, 16384));
    auto done = [self = shared_from_this()](beast::error_code ec, size_t bytes) {
      self->buffer.commit(bytes);
      self->onRead(ec, bytes);
    };
    if (tlsStream) {
      tlsStream->async_read_some(space, std::move(done));
    } else {
      plainStream->async_read_some(space, std::move(done));
    }
  }

  void onRead(beast::error_code ec, size_t bytes) {
    if (state == State::Closed) return;
    if (bytes > 0) {
      heard();
      if (!measured(bytes)) return;
      beast::error_code parsed;
      while (buffer.size() > 0 && !parser.is_done()) {
        const size_t used = parser.put(buffer.data(), parsed);
        buffer.consume(used);
        if (parsed || used == 0) break;
      }
      if (parsed == http::error::need_more) parsed = {};
      if (parsed == http::error::header_limit) return refuseHeaderFields();
      if (parsed == http::error::body_limit) {
        return refuse(http::status::payload_too_large,
                      "request body larger than the server accepts");
      }
      if (parsed) return refuse(http::status::bad_request, "malformed HTTP request");
      if (parser.is_done()) return onRequest();
    }
    if (ec) {
      // Gone, silent past its time, or a broken TLS record: nobody to
      // answer, or nothing sound to answer.
      return close();
    }
    if (impl.stopping && !parser.got_some()) return close();
    read();
  }

  // Takes the newest bytes of the buffer into the meter; false when they
  // pass a limit of the head, answered here.
  bool measured(size_t bytes) {
    const auto data = buffer.data();
    const char* newest = static_cast<const char*>(data.data()) + data.size() - bytes;
    switch (meter.take(newest, bytes)) {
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

  void refuseHeaderFields() {
    refuse(http::status::request_header_fields_too_large,
           "header fields larger than the server accepts");
  }

  void onRequest() {
    started = Clock::now();
    const auto& request = parser.get();
    target = std::string(request.target());
    if (request.method() != http::verb::get) {
      command = std::string(request.method_string());
      return answer(http::status::method_not_allowed,
                    requestReport(MsgCat::MSG1 + std::string(request.method_string()) + " " +
                                  target.substr(0, target.find('?'))),
                    kXml, MsgCat::MSG1 + command);
    }
    route();
  }

  void route() {
    state = State::Working;
    const std::string path = target.substr(0, target.find('?'));
    if (path == "/healthz") {
      command = "healthz";
      auto check = [&storage = impl.storage] {
        const bool healthy = storage.healthy();
        return Outcome{healthy ? http::status::ok : http::status::service_unavailable,
                       healthy ? "ok\n" : "storage unavailable\n",
                       "text/plain; charset=UTF-8",
                       healthy ? "" : "storage unavailable",
                       0, 0, false, "healthz"};
      };
      // A database server's check is a round trip; the in-process one is not.
      if (impl.commandPool) return offload(impl.pool, check);
      return finish(check());
    }
    if (impl.jobs != nullptr && JobsPage::serves(path)) {
      command = "jobs";
      return offload(impl.pool, [jobs = impl.jobs, target = target] {
        JobsPage::Page page = jobs->render(target);
        const http::status status = page.unavailable ? http::status::service_unavailable
                                    : page.bad       ? http::status::bad_request
                                    : page.found     ? http::status::ok
                                                     : http::status::not_found;
        return Outcome{status,
                       std::move(page.html), page.contentType, page.error, 0, 0, true,
                       "jobs"};
      });
    }
    if (impl.commandPool) {
      // Every command of a shared registry makes round trips to the
      // database, inserts included (stored through the registry, in one
      // transaction with the check of the instance).
      return offload(*impl.commandPool,
                     [&handler = impl.handler, target = target, client = Client{identity, clientAddress.address().to_string()}] {
                       return outcomeOf(handler.handle(target, client));
                     });
    }
    CommandHandler::Answer prepared = impl.handler.prepare(target, Client{identity, clientAddress.address().to_string()});
    if (prepared.unstored.empty()) return finish(outcomeOf(std::move(prepared)));
    // The rows go to the storage writer; the answer comes back to this
    // loop when they are stored. The guard keeps the loop running meanwhile.
    std::vector<Storage::Row> rows = std::move(prepared.unstored);
    auto guard = asio::make_work_guard(loop.io);
    auto self = shared_from_this();
    auto answerLater = std::make_shared<CommandHandler::Answer>(std::move(prepared));
    impl.writer.submit(std::move(rows), [self, answerLater, guard](std::exception_ptr error) mutable {
      Session* session = self.get();
      asio::post(session->loop.io, [self = std::move(self), answerLater, error]() {
        self->finish(self->outcomeOf(
            self->impl.handler.finishInsert(std::move(*answerLater), error)));
      });
      guard.reset();
    });
  }

  struct Outcome {
    http::status status;
    std::string body;
    const char* type;
    std::string failure;  // for the log; empty on success
    int instance;
    size_t rows;
    bool page;
    std::string command;  // for the log
    bool logged = true;   // false: counted in a summary line instead
  };

  // Touches no session: it may run on a worker thread.
  static Outcome outcomeOf(CommandHandler::Answer a) {
    return Outcome{http::status::ok, std::move(a.body), kXml,
                   a.failed ? (a.message.empty() ? std::string("failed") : a.message) : "",
                   a.instanceId, a.storedRows, false,
                   a.command.empty() ? std::string("-") : a.command, a.logged};
  }

  // Runs work on pool and finishes with its outcome back on this loop. work
  // must not touch the session (the loop may meanwhile close it).
  template <typename Work>
  void offload(asio::thread_pool& pool, Work work) {
    // The guard keeps the loop running (a stop waits for this answer).
    auto guard = asio::make_work_guard(loop.io);
    asio::post(pool, [self = shared_from_this(), work, guard = std::move(guard)]() mutable {
      Outcome outcome = work();
      Session* session = self.get();
      // The handler takes the last reference of this thread, so that the
      // session always ends on its own loop.
      asio::post(session->loop.io, [self = std::move(self), outcome = std::move(outcome)]() mutable {
        self->finish(std::move(outcome));
      });
      guard.reset();
    });
  }

  void finish(Outcome outcome) {
    command = std::move(outcome.command);
    instance = outcome.instance;
    rows = outcome.rows;
    logged = outcome.logged;
    answer(outcome.status, std::move(outcome.body), outcome.type, outcome.failure, outcome.page);
  }

  void refuse(http::status status, const std::string& what) {
    started = Clock::now();
    command = "-";
    unread = true;
    answer(status, requestReport(MsgCat::MSG6 + what), kXml, MsgCat::MSG6 + what);
  }

  // page: a job page, sent with the headers that keep its stored values inert.
  void answer(http::status status, std::string body, const char* type, const std::string& failure,
              bool page = false) {
    state = State::Writing;
    failureText = failure;
    response.reset(new http::response<http::string_body>(status, 11));
    response->set(http::field::server, "telod");
    response->set(http::field::content_type, type);
    if (status == http::status::method_not_allowed) response->set(http::field::allow, "GET");
    if (page) {
      // The pages show stored values, which anyone producing can choose:
      // no script, no outside resource, no guessing of the type.
      response->set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
      response->set("X-Content-Type-Options", "nosniff");
      response->set(http::field::cache_control, "no-store");
    }
    response->keep_alive(false);
    response->body() = std::move(body);
    response->prepare_payload();
    expireAfter(std::chrono::seconds(impl.limits.requestSeconds));
    auto done = [self = shared_from_this()](beast::error_code ec, size_t) { self->onWritten(ec); };
    if (tlsStream) {
      http::async_write(*tlsStream, *response, std::move(done));
    } else {
      http::async_write(*plainStream, *response, std::move(done));
    }
  }

  void onWritten(beast::error_code ec) {
    logRequest(ec);
    if (ec) return close();
    beast::error_code ignored;
    if (!unread && buffer.size() == 0 && lowest().socket().available(ignored) == 0) {
      return end();
    }
    // The client is still sending: stop writing, swallow what comes for a
    // while, then close (see kLingerTime).
    state = State::Lingering;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    expireAfter(kLingerTime);
    linger();
  }

  void linger() {
    buffer.consume(buffer.size());
    auto done = [self = shared_from_this()](beast::error_code ec, size_t bytes) {
      self->lingered += bytes;
      if (ec || self->lingered > kLingerBytes) return self->close();
      self->linger();
    };
    // Below TLS: the records do not matter any more.
    lowest().async_read_some(buffer.prepare(16384), std::move(done));
  }

  // The answer is out and the request was read whole: close now, without
  // waiting for the client's end (it has nothing more to send).
  void end() {
    if (tlsStream) {
      state = State::Lingering;
      expireAfter(std::chrono::seconds(1));
      tlsStream->async_shutdown([self = shared_from_this()](beast::error_code) {
        ERR_clear_error();
        self->close();
      });
      return;
    }
    close();
  }

  void logRequest(beast::error_code ec) {
    if (!impl.log.info() || !logged) return;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    std::string line = endpointText(clientAddress) + " " + (command.empty() ? "-" : command) + " " +
                       (instance != 0 ? ServiceText::shortHash(instance) : "-");
    if (!identity.empty()) line += " client=\"" + identity + "\"";
    if (ec) {
      // Cut off by the sweep, the write reports only its cancelling.
      const beast::error_code why = expired ? beast::error_code(beast::error::timeout) : ec;
      line += " failed: answer not sent: " + why.message();
    } else if (!failureText.empty()) {
      std::string shown = failureText;
      // A report's message ends with the offending value: a record, a
      // statement, an instance id. Below debug only the catalogue's text
      // before it is logged.
      const size_t value = shown.find(": ");
      if (!impl.log.debug() && value != std::string::npos && value + 2 < shown.size()) {
        shown = shown.substr(0, value + 2) + "[...]";
      }
      // One line per request, whatever the message holds.
      for (char& c : shown) {
        if (c == '\n' || c == '\r' || c == '\0') c = ' ';
      }
      line += " failed: " + shown;
    } else if (command == "insert") {
      line += " stored " + std::to_string(rows);
    } else {
      line += " ok";
    }
    char duration[32];
    std::snprintf(duration, sizeof duration, " %.3fms", ms);
    line += duration;
    if (impl.log.debug()) line += " target=" + target;
    impl.log.line(line);
  }

  enum class State { ProxyHeader, Handshake, Reading, Working, Writing, Lingering, Closed };

  HttpFrontEnd::Impl& impl;
  Loop& loop;
  std::list<Session*>::iterator place;
  std::unique_ptr<beast::tcp_stream> plainStream;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tlsStream;
  beast::flat_buffer buffer;
  // The client: the socket's peer, or the one a trusted balancer's PROXY
  // header names. Whatever tells clients apart (the log, the commands)
  // takes it from here.
  tcp::endpoint clientAddress;
  HeaderMeter meter;
  http::request_parser<http::string_body> parser;
  std::unique_ptr<http::response<http::string_body>> response;
  State state = State::Reading;
  Clock::time_point deadline;  // the whole request must have arrived by then
  Clock::time_point expiry = Clock::time_point::max();  // of the current wait
  bool expired = false;  // closed by the sweep
  Clock::time_point started = Clock::now();
  std::string identity;
  std::string target;
  std::string command;
  std::string failureText;
  int instance = 0;
  size_t rows = 0;
  bool logged = true;  // the request gets its log line
  bool unread = false;
  size_t lingered = 0;
};

void HttpFrontEnd::Impl::accept(Loop& loop) {
  loop.acceptor.async_accept(loop.io, loop.peer, [this, &loop](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || stopping) return;
    if (!ec) onAccepted(loop, std::move(socket));
    // Out of descriptors (or a connection that went before it was taken):
    // go on; the bound keeps the first from lasting.
    if (!rebalance(loop)) accept(loop);
  });
}

// A loop keeps its role while it has fewer connections than this: one
// client at a time is then served by one loop without any hand-over.
constexpr int kKeepRole = 2;

// At most this many loops hold an accepting role at once. One role alone
// caps the service at what one loop can accept and serve (about a fifth of
// what the machine can at 16 producers); but every role held by an idle
// loop wakes it for each new connection only to find it taken. The number
// of roles therefore follows the load, up to a quarter of the loops, which
// served 16 producers at twice the rate of one role.
static int maxRoles(size_t loops) { return static_cast<int>(std::max<size_t>(1, loops / 4)); }

bool HttpFrontEnd::Impl::rebalance(Loop& loop) {
  const int mine = loop.sessions.load(std::memory_order_relaxed);
  if (mine < kKeepRole) {
    // Hardly more connections than roles: this one goes, unless it is the
    // last (the count never drops below one, whoever else drops theirs).
    int now = roles.load();
    if (open.load() > now) return false;
    while (now > 1 && !roles.compare_exchange_weak(now, now - 1)) {
    }
    if (now <= 1) return false;
    park(loop);
    return true;
  }
  int fewest = mine;
  Loop* target = nullptr;
  for (const auto& other : loops) {
    const int count = other->sessions.load(std::memory_order_relaxed);
    if (count < fewest && !other->role.load(std::memory_order_relaxed)) {
      fewest = count;
      target = other.get();
    }
  }
  // Another loop may have chosen the same one meanwhile: then this one
  // goes on as it is for now.
  bool idle = false;
  if (target == nullptr || !target->role.compare_exchange_strong(idle, true)) return false;
  int now = roles.load();
  while (now < maxRoles(loops.size()) && !roles.compare_exchange_weak(now, now + 1)) {
  }
  const bool added = now < maxRoles(loops.size());
  // At the most roles, this loop's moves to the target.
  if (!added) park(loop);
  asio::post(target->io, [this, target] { takeRole(*target); });
  return !added;
}

void HttpFrontEnd::Impl::park(Loop& loop) {
  // Fails only on a closed acceptor; one holding a role is open.
  beast::error_code ignored;
  loop.parked = loop.acceptor.release(ignored);
  loop.role.store(false);
}

void HttpFrontEnd::Impl::takeRole(Loop& loop) {
  if (stopping || loop.parked < 0) return;
  beast::error_code ec;
  loop.acceptor.assign(protocol, loop.parked, ec);
  // Cannot fail but for lack of memory: the role stays here then, parked,
  // and this loop tries again shortly.
  if (ec) {
    auto retry = std::make_shared<asio::steady_timer>(loop.io, std::chrono::milliseconds(10));
    retry->async_wait([this, &loop, retry](beast::error_code) { takeRole(loop); });
    return;
  }
  loop.parked = -1;
  accept(loop);
}

void HttpFrontEnd::Impl::sweep(Loop& loop) {
  if (loop.sweeping) return;
  loop.sweeping = true;
  loop.sweeper.expires_after(kSweepPeriod);
  loop.sweeper.async_wait([this, &loop](beast::error_code ec) {
    loop.sweeping = false;
    if (ec == asio::error::operation_aborted) return;  // the loop is going
    const auto now = Clock::now();
    // Closing only cancels the session's operations: none leaves the list
    // before its handlers have run, after this one.
    for (Session* session : loop.byActivity) session->closeIfPastTime(now);
    if (!loop.byActivity.empty()) sweep(loop);
  });
}

void HttpFrontEnd::Impl::onAccepted(Loop& loop, tcp::socket socket) {
  if (open >= limits.maxConnections) {
    // Make room by closing the connection of this loop that has waited for
    // its client longest; with none waiting, refuse the new one.
    Session* oldest = nullptr;
    for (Session* session : loop.byActivity) {
      if (session->idle()) {
        oldest = session;
        break;
      }
    }
    if (oldest == nullptr) {
      beast::error_code ignored;
      socket.close(ignored);
      ++refused.count;
      logConnectionBound(false);
      return;
    }
    oldest->close();
    ++evicted.count;
    logConnectionBound(false);
  }
  socket.set_option(tcp::no_delay(true));
  std::make_shared<Session>(*this, loop, std::move(socket), loop.peer)->start();
}

void HttpFrontEnd::Impl::logConnectionBound(bool force) {
  const std::string open = ": " + std::to_string(limits.maxConnections) + " open (--max-connections)";
  summarise(evicted, force, "closed", "idle connection", " to make room" + open);
  summarise(refused, force, "refused", "connection", open);
}

void HttpFrontEnd::Impl::summarise(Tally& tally, bool force, const std::string& verb,
                                   const std::string& noun, const std::string& tail) {
  const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            Clock::now().time_since_epoch()).count();
  long long last = tally.lastLog;
  if (!force && now - last < 1000) return;
  // One thread logs the count; a second one at the same moment leaves it.
  if (!tally.lastLog.compare_exchange_strong(last, now)) return;
  const long count = tally.count.exchange(0);
  if (count > 0 && log.info()) {
    log.line(verb + " " + std::to_string(count) + " " + noun + (count == 1 ? "" : "s") + tail);
  }
}

void HttpFrontEnd::Impl::drain(Loop& loop) {
  beast::error_code ignored;
  loop.acceptor.close(ignored);
  if (loop.parked >= 0) ::close(loop.parked);
  loop.parked = -1;
  loop.serving.reset();
  if (&loop == loops[0].get()) tick->cancel();
  // Whoever has not sent a request yet gets none answered.
  std::vector<Session*> waiting;
  for (Session* session : loop.byActivity) {
    if (session->idle()) waiting.push_back(session);
  }
  for (Session* session : waiting) session->close();
}

HttpFrontEnd::HttpFrontEnd(CommandHandler& handler, Storage& storage, StorageWriter& writer,
                           JobsPage* jobs, ServerTlsContext* tls, ServiceLog& log,
                           const Limits& limits)
    : impl_(new Impl(handler, storage, writer, jobs, tls, log, limits)) {}

HttpFrontEnd::~HttpFrontEnd() {
  stop();
  for (auto& loop : impl_->loops) {
    loop->io.stop();
    if (loop->thread.joinable()) loop->thread.join();
  }
  impl_->writer.flush();
  // Their answers go to the stopped loops, which outlive them.
  if (impl_->commandPool) impl_->commandPool->join();
  impl_->pool.join();
}

int HttpFrontEnd::openConnections() const { return impl_->open; }

uint16_t HttpFrontEnd::listen(const std::string& address, uint16_t port) {
  beast::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(address, ec);
  if (ec) throw ListenError{"not a numeric IP address"};
  const tcp::endpoint endpoint(ip, port);
  // The listening socket is made here and lives on in the loops' own
  // descriptors of it; this first one closes on the way out.
  asio::io_context scratch{1};
  tcp::acceptor listener(scratch);
  listener.open(endpoint.protocol(), ec);
  // SO_REUSEADDR lets a restarted service bind while old connections are
  // in TIME_WAIT; SO_REUSEPORT, which would let a second process share the
  // port, is never set.
  if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener.bind(endpoint, ec);
  if (!ec) listener.listen(SOMAXCONN, ec);
  if (!ec) listener.non_blocking(true, ec);
  if (ec) throw ListenError{ec.message()};
  impl_->protocol = endpoint.protocol();
  // Every loop accepts from the same listening socket through a descriptor
  // of its own: the kernel queue is one, and no connection is handed from
  // one thread to another. The first loop starts with the accepting role.
  auto fail = [this](const std::string& reason) {
    for (auto& loop : impl_->loops) {
      if (loop->parked >= 0) ::close(loop->parked);
      loop->parked = -1;
    }
    throw ListenError{reason};
  };
  for (auto& loop : impl_->loops) {
    loop->parked = ::fcntl(listener.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (loop->parked < 0) fail(std::strerror(errno));
  }
  Loop& first = *impl_->loops[0];
  first.acceptor.assign(endpoint.protocol(), first.parked, ec);
  if (ec) fail(ec.message());
  first.parked = -1;
  first.role.store(true);
  impl_->roles = 1;
  return listener.local_endpoint().port();
}

void HttpFrontEnd::run() {
  Impl& impl = *impl_;
  {
    std::lock_guard<std::mutex> lock(impl.endMutex);
    impl.running = static_cast<int>(impl.loops.size());
  }
  for (auto& owned : impl.loops) {
    Loop& loop = *owned;
    if (!impl.stopping && loop.acceptor.is_open()) impl.accept(loop);
    loop.thread = std::thread([&impl, &loop] {
      loop.io.run();
      std::lock_guard<std::mutex> lock(impl.endMutex);
      --impl.running;
      impl.ended.notify_all();
    });
  }
  // The counts of the last second at the connection bound, logged even when
  // no further connection comes to trigger them.
  if (!impl.stopping) asio::post(impl.loops[0]->io, [&impl] { impl.scheduleTick(); });

  std::unique_lock<std::mutex> lock(impl.endMutex);
  impl.ended.wait(lock, [&] { return impl.stopping.load() || impl.running == 0; });
  // Draining: each loop ends by itself when its last connection is done.
  impl.ended.wait_for(lock, std::chrono::seconds(impl.limits.drainSeconds),
                      [&] { return impl.running == 0; });
  lock.unlock();
  for (auto& loop : impl.loops) loop->io.stop();
  for (auto& loop : impl.loops) {
    if (loop->thread.joinable()) loop->thread.join();
  }
  // Inserts still being stored complete into the stopped loops, which must
  // outlive them.
  impl.writer.flush();
  impl.logConnectionBound(true);
  impl.logTlsRefusals(true);
}

void HttpFrontEnd::stop() {
  Impl& impl = *impl_;
  if (impl.stopping.exchange(true)) return;
  // The socket closes, and new connections are refused, once every loop
  // has closed its descriptor of it (drain).
  for (auto& owned : impl.loops) {
    Loop& loop = *owned;
    asio::post(loop.io, [&impl, &loop] { impl.drain(loop); });
  }
  std::lock_guard<std::mutex> lock(impl.endMutex);
  impl.ended.notify_all();
}

}  // namespace telod
