// The process's TLS client context: built on first use from the settings
// that TRUSTFILE or GRID_PROXY_FILE give, kept for every later exchange, and
// discarded by flush() (after a failed handshake) so that the next get()
// builds it again from fresh settings.
#pragma once

#include <string>

#include "common/APILogging.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace zam {
namespace info {

class SSLContext {
 public:
  static const APILogging cat;

  SSLContext();
  virtual ~SSLContext();
  SSLContext(const SSLContext&) = delete;
  SSLContext& operator=(const SSLContext&) = delete;

  // The context, built when none is cached. The URL is used only in the
  // text of an error. Throws TELOException when it cannot be built.
  SSL_CTX* get(const std::string& url);
  void flush();

  // The CA directory of the context being built or last built.
  static const std::string& getSslCAFiles();

 private:
  SSL_CTX* context = nullptr;
  static std::string sslCAFilesStatic;
  static std::string passwordStatic;
};

}  // namespace info
}  // namespace zam
