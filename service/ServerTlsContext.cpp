#include "ServerTlsContext.h"

#include <openssl/err.h>
#include <sys/stat.h>

#include <zaminfo/common/TELOException.h>

namespace telod {

using zam::info::TELOException;

const char* const ServerTlsContext::kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";

namespace {

// The oldest queued OpenSSL error as text, and an empty queue afterwards.
std::string sslReason() {
  const unsigned long code = ERR_get_error();
  char text[256] = "unknown reason";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

}  // namespace

ServerTlsContext::ServerTlsContext(const std::string& chainPath, const std::string& keyPath,
                                   const std::string& clientCaDir) {
  ERR_clear_error();
  ctx_.reset(SSL_CTX_new(TLS_server_method()));
  SSL_CTX* ctx = ctx_.get();
  if (ctx == nullptr) throw TELOException("cannot create a TLS context: " + sslReason());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                               SSL_OP_NO_COMPRESSION);
  if (SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1) {
    throw TELOException("cannot set the TLS 1.2 suites: " + sslReason());
  }
  if (SSL_CTX_use_certificate_chain_file(ctx, chainPath.c_str()) != 1) {
    throw TELOException("cannot load the certificate chain " + chainPath + ": " + sslReason());
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, keyPath.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    throw TELOException("cannot load the private key " + keyPath + ": " + sslReason());
  }
  if (!clientCaDir.empty()) {
    // OpenSSL accepts a directory that does not exist and then trusts
    // nothing; say so at start instead of refusing every client later.
    struct stat info;
    if (::stat(clientCaDir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        SSL_CTX_load_verify_locations(ctx, nullptr, clientCaDir.c_str()) != 1) {
      throw TELOException("cannot use the client CA directory " + clientCaDir);
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    static const unsigned char kSessionContext[] = "telod";
    SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
    // A resumed session keeps the identity of its full handshake; bound it
    // in time so that a revocation takes effect within minutes.
    SSL_CTX_set_timeout(ctx, 600);
  }
}

}  // namespace telod
