// Where the TLS client credential and the CA directory come from.
//
// TRUSTFILE names a client authentication properties file: its key
// gridProxyFile selects a grid proxy file; otherwise sslCertFile and sslKey
// (with an optional sslKeyPassword) select a certificate and key; sslCAFiles
// names the CA directory (default /etc/grid-security/certificates). When
// TRUSTFILE is unset or its file cannot be read, GRID_PROXY_FILE names the
// grid proxy file. Everything is read by the constructor.
#pragma once

#include <zaminfo/common/Export.h>

#include <string>

#include <zaminfo/common/APILogging.h>

namespace zam {
namespace info {

class ZAMINFO_API SSLContextProperties {
 public:
  static const APILogging cat;

  // Throws TELOException when neither source yields a credential.
  SSLContextProperties();
  virtual ~SSLContextProperties();

  std::string gridProxyFile() const;
  std::string sslCAFiles() const;
  std::string sslCertFile() const;
  std::string sslKey() const;
  // Copies the key password into password when there is one.
  bool sslKeyPasswordPresent(std::string& password) const;
  bool useCertificateAndKey() const;

 private:
  std::string gridProxyFile_;
  std::string sslCertFile_;
  std::string sslKey_;
  std::string sslCAFiles_ = "/etc/grid-security/certificates";
  std::string sslKeyPassword_;
  bool sslKeyPasswordPresent_ = false;
  bool useCertificateAndKey_ = false;
};

}  // namespace info
}  // namespace zam
