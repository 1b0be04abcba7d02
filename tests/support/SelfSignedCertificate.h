// A self-signed certificate for 127.0.0.1 (P-256), made by the openssl tool
// in a scratch directory of its own: for a test server whose clients trust
// it as its own CA.
#pragma once

#include <string>

#include "support/TempDir.h"

namespace testsupport {

class SelfSignedCertificate {
 public:
  // Throws std::runtime_error with the tool's output when it fails.
  SelfSignedCertificate();

  std::string chain() const { return dir_.path() + "/server.pem"; }
  std::string key() const { return dir_.path() + "/server.key"; }

 private:
  TempDir dir_;
};

}  // namespace testsupport
