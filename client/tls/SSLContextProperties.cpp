/*
 * Settles the TLS client credential and the CA directory once, in the constructor; the accessors
 * then hand out copies and log each request at debug level. The constructor tries the TRUSTFILE
 * settings first and returns as soon as they yield a credential, otherwise control falls through
 * to GRID_PROXY_FILE. SSLContext::get makes a new object for each context it builds, so changed
 * settings take effect after a flush.
 */
#include <zaminfo/tls/SSLContextProperties.h>

#include <openssl/crypto.h>

#include <zaminfo/common/Environment.h>
#include <zaminfo/common/Properties.h>
#include <zaminfo/common/TELOException.h>

namespace zam {
namespace info {

const APILogging SSLContextProperties::cat{"SSLContextProperties"};

SSLContextProperties::SSLContextProperties() {
  if (const char* trustFile = Environment::getenv("TRUSTFILE")) {
    const std::string path = trustFile;
    cat.debug("$TRUSTFILE environment variable is " + path);
    Properties settings("");
    cat.debug("Opening " + path);
    bool loaded = true;
    try {
      settings.load(path);
    } catch (...) {
      cat.debug("Unable to read client authentication properties file " + path);
      loaded = false;
    }
    if (loaded) {
      // Read before the credential is chosen, so it applies to both modes; without the key the
      // default directory stays.
      if (settings.present("sslCAFiles")) sslCAFiles_ = settings.getProperty("sslCAFiles");
      // The proxy wins: when this key is present, sslCertFile and sslKey are not even looked up.
      if (settings.present("gridProxyFile")) {
        gridProxyFile_ = settings.getProperty("gridProxyFile");
        return;
      }
      useCertificateAndKey_ = true;
      // Both looked up, so that each absent key shows in the debug log.
      const bool haveCert = settings.present("sslCertFile");
      const bool haveKey = settings.present("sslKey");
      // A file that loaded allows no fallback: sslCertFile without sslKey throws here even if
      // GRID_PROXY_FILE is set.
      if (!haveCert || !haveKey) {
        throw TELOException("Neither gridProxyFile nor sslCertFile/sslKey specified in " + path);
      }
      sslCertFile_ = settings.getProperty("sslCertFile");
      sslKey_ = settings.getProperty("sslKey");
      sslKeyPasswordPresent_ = settings.present("sslKeyPassword");
      if (sslKeyPasswordPresent_) sslKeyPassword_ = settings.getProperty("sslKeyPassword");
      return;
    }
  }

  cat.debug("Could not read grid proxy file");
  const char* proxyFile = Environment::getenv("GRID_PROXY_FILE");
  if (proxyFile == nullptr) {
    throw TELOException("Neither TRUSTFILE nor GRID_PROXY_FILE environment variable set.");
  }
  gridProxyFile_ = proxyFile;
  cat.debug("Grid proxy file is " + gridProxyFile_);
}

SSLContextProperties::~SSLContextProperties() {
  // Wipes this object's copy only; the one given out by sslKeyPasswordPresent is its receiver's to
  // wipe.
  if (!sslKeyPassword_.empty()) OPENSSL_cleanse(&sslKeyPassword_[0], sslKeyPassword_.size());
}

std::string SSLContextProperties::gridProxyFile() const {
  cat.debug("Grid proxy file is " + gridProxyFile_);
  return gridProxyFile_;
}

std::string SSLContextProperties::sslCAFiles() const {
  cat.debug("CA certificates files are in " + sslCAFiles_);
  return sslCAFiles_;
}

std::string SSLContextProperties::sslCertFile() const {
  cat.debug("SSL Certificate file is " + sslCertFile_);
  return sslCertFile_;
}

std::string SSLContextProperties::sslKey() const {
  cat.debug("SSL key is " + sslKey_);
  return sslKey_;
}

// Leaves password untouched when there is none; the log tells its presence, not its value.
bool SSLContextProperties::sslKeyPasswordPresent(std::string& password) const {
  if (sslKeyPasswordPresent_) password = sslKeyPassword_;
  cat.debug(std::string("Key password ") + (sslKeyPasswordPresent_ ? "present" : "absent"));
  return sslKeyPasswordPresent_;
}

bool SSLContextProperties::useCertificateAndKey() const {
  cat.debug(useCertificateAndKey_ ? "use certificate and key" : "use grid proxy file");
  return useCertificateAndKey_;
}

}  // namespace info
}  // namespace zam
