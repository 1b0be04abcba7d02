/*
 * Sends one HTTP GET over a new TLS connection and reports both what was negotiated and the parsed
 * answer. The context is filled from the request first: a CA file, suite list, group list or
 * client credential that OpenSSL refuses returns a default answer before a socket is opened. Then
 * the socket is connected, any plain bytes go out ahead of the handshake, and the negotiated
 * values are read only after the handshake succeeds. A failed handshake still reaches parseAnswer,
 * with empty text.
 */
#include "support/TlsProbe.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>

namespace servicetest {

namespace {

// Counts the ServerHello messages received: a HelloRetryRequest is one too.
void countServerHellos(int written, int, int type, const void* bytes, size_t length, SSL*,
                       void* count) {
  // The first byte of a handshake message is its type, so the length is tested before that byte is
  // read.
  if (!written && type == SSL3_RT_HANDSHAKE && length > 0 &&
      static_cast<const unsigned char*>(bytes)[0] == SSL3_MT_SERVER_HELLO) {
    ++*static_cast<int*>(count);
  }
}

}  // namespace

TlsAnswer tlsGet(uint16_t port, const std::string& target, const TlsRequest& request) {
  TlsAnswer answer;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                            SSL_CTX_free);
  if (!context) return answer;
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(context.get(), request.caFile.c_str(), nullptr) != 1) {
    return answer;
  }
  if (request.maxVersion != 0) SSL_CTX_set_max_proto_version(context.get(), request.maxVersion);
  if (!request.tls12Suites.empty() &&
      SSL_CTX_set_cipher_list(context.get(), request.tls12Suites.c_str()) != 1) {
    return answer;
  }
  if (!request.groups.empty() &&
      SSL_CTX_set1_groups_list(context.get(), request.groups.c_str()) != 1) {
    return answer;
  }
  if (!request.certFile.empty() &&
      (SSL_CTX_use_certificate_chain_file(context.get(), request.certFile.c_str()) != 1 ||
       SSL_CTX_use_PrivateKey_file(context.get(), request.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)) {
    return answer;
  }
  const int fd = connectTo(port, request.from);
  if (!request.before.empty()) ::send(fd, request.before.data(), request.before.size(), MSG_NOSIGNAL);
  // The limit applies to each receive, not to the whole exchange: a server silent for 20 seconds
  // makes the handshake or the read fail.
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
  std::string raw;
  if (ssl && !request.session.empty()) {
    const auto* der = reinterpret_cast<const unsigned char*>(request.session.data());
    // d2i_SSL_SESSION moves the pointer it is given, hence the separate der. SSL_set_session takes
    // its own reference, so offered may be freed at the end of this block.
    std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)> offered(
        d2i_SSL_SESSION(nullptr, &der, static_cast<long>(request.session.size())),
        SSL_SESSION_free);
    if (offered) SSL_set_session(ssl.get(), offered.get());
  }
  int serverHellos = 0;
  if (ssl) {
    SSL_set_msg_callback(ssl.get(), countServerHellos);
    SSL_set_msg_callback_arg(ssl.get(), &serverHellos);
  }
  if (ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_connect(ssl.get()) == 1) {
    answer.connected = true;
    const char* group = SSL_group_to_name(ssl.get(), SSL_get_negotiated_group(ssl.get()));
    answer.group = group != nullptr ? group : "";
    // One ServerHello is the normal count; a retry followed by the real one makes 2.
    answer.helloRetried = serverHellos > 1;
    answer.version = SSL_get_version(ssl.get());
    answer.cipher = SSL_get_cipher_name(ssl.get());
    const std::string bytes = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    if (SSL_write(ssl.get(), bytes.data(), static_cast<int>(bytes.size())) > 0) {
      char buffer[16384];
      int n;
      while ((n = SSL_read(ssl.get(), buffer, sizeof buffer)) > 0) raw.append(buffer, n);
    }
    answer.resumed = SSL_session_reused(ssl.get()) == 1;
    // TLS 1.3 tickets arrive after the handshake: the session is taken
    // once the answer has been read.
    if (SSL_SESSION* session = SSL_get_session(ssl.get())) {
      // The call with a null target only measures. The second call writes and advances out, so der
      // itself keeps pointing at the start.
      const int size = i2d_SSL_SESSION(session, nullptr);
      if (size > 0) {
        std::string der(static_cast<size_t>(size), '\0');
        auto* out = reinterpret_cast<unsigned char*>(&der[0]);
        if (i2d_SSL_SESSION(session, &out) == size) answer.session = std::move(der);
      }
    }
  }
  ERR_clear_error();
  // SSL_set_fd leaves the descriptor with the caller, so freeing the SSL object does not close it.
  ssl.reset();
  ::close(fd);
  answer.http = parseAnswer(raw);
  return answer;
}

}  // namespace servicetest
