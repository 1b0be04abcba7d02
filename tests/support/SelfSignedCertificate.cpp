/*
 * Has the openssl tool write a new key and certificate, valid for two days, the key without a
 * passphrase, and throws unless it exits with status 0.
 */
#include "support/SelfSignedCertificate.h"

#include <stdexcept>

#include "support/ChildProcess.h"

namespace testsupport {

SelfSignedCertificate::SelfSignedCertificate() {
  const ChildResult made = runChild(
      "/usr/bin/openssl",
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
       "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "2", "-keyout", key(),
       "-out", chain()},
      baseEnvironment());
  if (made.status != 0) throw std::runtime_error("openssl req failed: " + made.err);
}

}  // namespace testsupport
