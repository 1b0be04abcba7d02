// Certificate helpers shared by the TLS context and the verification
// callbacks. No instances.
//
// Names are the library's one-line form, "/C=XX/O=Example/CN=Host name". A
// proxy certificate is one whose subject has at least two common names and
// whose text after the second "/CN=" is exactly "proxy", "limited proxy" or
// "restricted proxy" (so a proxy of a proxy, with a third one, is not).
// Today's proxy tools make RFC 3820 proxies instead, known by their
// proxyCertInfo extension (isAStandardProxyCertificate); only a server
// checking its clients accepts those.
#pragma once

#include <zaminfo/common/Export.h>

#include <string>

#include <zaminfo/common/APILogging.h>

typedef struct x509_st X509;
typedef struct X509_name_st X509_NAME;

namespace zam {
namespace info {

class ZAMINFO_API SSLUtils {
 public:
  static const APILogging cat;

  SSLUtils() = delete;

  // Writes "<label> certificate is:" with the subject and issuer (info).
  static void displayCertificate(const char* label, X509* certificate);
  static bool isAProxyCertificate(X509* certificate);
  // Whether certificate carries the proxyCertInfo extension (RFC 3820).
  static bool isAStandardProxyCertificate(X509* certificate);

  // The one-line form of name; false (and out untouched) when the library
  // gives none.
  static bool oneLine(const X509_NAME* name, std::string& out);
};

}  // namespace info
}  // namespace zam
