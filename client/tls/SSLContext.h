// The process's TLS client context: built on first use from the settings
// that TRUSTFILE or GRID_PROXY_FILE give, kept for every later exchange, and
// discarded by flush() (after a failed handshake) so that the next get()
// builds it again from fresh settings.
//
// The context speaks TLS 1.2 or later, trusts the hashed CA directory of
// the settings (certificates, CRLs, signing policy files), presents the grid
// proxy or the certificate and key of the settings, and verifies the server
// through SSLCertVerifyCallbackFunction and SSLVerifyCallback::main.
// Connections made from it must be given their host name with
// SSLVerifyCallback::setExpectedHost, and go through SSLSessionCache
// (offer, connected, failed) around their handshake: the context keeps its
// sessions there, and a flush drops them.
#pragma once

#include <zaminfo/common/Export.h>

#include <string>
#include <vector>

#include <zaminfo/common/APILogging.h>

typedef struct ssl_ctx_st SSL_CTX;

namespace zam {
namespace info {

class SSLContextProperties;

class ZAMINFO_API SSLContext {
 public:
  static const APILogging cat;

  SSLContext();
  virtual ~SSLContext();
  SSLContext(const SSLContext&) = delete;
  SSLContext& operator=(const SSLContext&) = delete;

  // The context, built when none is cached. The URL is used only in the
  // text of an error. Throws TELOException when it cannot be built; nothing
  // is cached then.
  SSL_CTX* get(const std::string& url);
  void flush();

  // The CA directory of the context being built or last built.
  static const std::string& getSslCAFiles();

  // Install a credential in context; throw TELOException naming what failed.
  void useClientProxyCertificateFile(SSL_CTX* context, std::string path);
  void useClientCertificateAndKeyFiles(SSL_CTX* context, SSLContextProperties& properties);

  // The PEM password callback of certificate-and-key mode.
  static int getPasswordCallback(char* buffer, int size, int rwflag, void* data);

 private:
  SSL_CTX* context = nullptr;
  // The files of the credential installed by the build under way.
  std::vector<std::string> credentialFiles;
  static std::string sslCAFilesStatic;
  static std::string passwordStatic;
};

}  // namespace info
}  // namespace zam
