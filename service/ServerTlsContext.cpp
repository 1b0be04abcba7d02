#include "ServerTlsContext.h"

#include <openssl/err.h>
#include <sys/stat.h>

#include <zaminfo/common/TELOException.h>

namespace telod {

using zam::info::TELOException;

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
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr) throw TELOException("cannot create a TLS context: " + sslReason());
  try {
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx_, SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_use_certificate_chain_file(ctx_, chainPath.c_str()) != 1) {
      throw TELOException("cannot load the certificate chain " + chainPath + ": " + sslReason());
    }
    if (SSL_CTX_use_PrivateKey_file(ctx_, keyPath.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx_) != 1) {
      throw TELOException("cannot load the private key " + keyPath + ": " + sslReason());
    }
    if (!clientCaDir.empty()) {
      // OpenSSL accepts a directory that does not exist and then trusts
      // nothing; say so at start instead of refusing every client later.
      struct stat info;
      if (::stat(clientCaDir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
          SSL_CTX_load_verify_locations(ctx_, nullptr, clientCaDir.c_str()) != 1) {
        throw TELOException("cannot use the client CA directory " + clientCaDir);
      }
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      static const unsigned char kSessionContext[] = "telod";
      SSL_CTX_set_session_id_context(ctx_, kSessionContext, sizeof kSessionContext - 1);
    }
  } catch (...) {
    SSL_CTX_free(ctx_);
    throw;
  }
}

ServerTlsContext::~ServerTlsContext() { SSL_CTX_free(ctx_); }

}  // namespace telod
