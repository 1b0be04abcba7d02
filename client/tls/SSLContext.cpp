// Placeholder until the TLS credentials land: every HTTPS exchange fails.
#include "tls/SSLContext.h"

#include <openssl/ssl.h>

#include "common/MsgCat.h"
#include "common/TELOException.h"

namespace zam {
namespace info {

const APILogging SSLContext::cat{"SSLContext"};
std::string SSLContext::sslCAFilesStatic;
std::string SSLContext::passwordStatic;

SSLContext::SSLContext() = default;
SSLContext::~SSLContext() { flush(); }

SSL_CTX* SSLContext::get(const std::string& url) {
  throw TELOException(MsgCat::MSG7 + url);
}

void SSLContext::flush() {
  sslCAFilesStatic.clear();
  passwordStatic.clear();
  if (context != nullptr) {
    SSL_CTX_free(context);
    context = nullptr;
  }
}

const std::string& SSLContext::getSslCAFiles() { return sslCAFilesStatic; }

}  // namespace info
}  // namespace zam
