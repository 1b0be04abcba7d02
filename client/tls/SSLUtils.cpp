/*
 * Renders certificate names as text, then uses that text to log a certificate and to recognise
 * legacy proxies by subject. Both callers preset a default that stands when oneLine fails; RFC
 * 3820 proxies are told by an extension flag instead.
 */
#include <zaminfo/tls/SSLUtils.h>

#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>

#include <zaminfo/tls/SSLHandles.h>

namespace zam {
namespace info {

const APILogging SSLUtils::cat{"SSLUtils"};

bool SSLUtils::oneLine(const X509_NAME* name, std::string& out) {
  if (name == nullptr) return false;
  // Given a null buffer, the library allocates the text to fit, so long names are not cut; that
  // memory needs OPENSSL_free.
  const OpenSslMemory<char> text(X509_NAME_oneline(name, nullptr, 0));
  if (!text) return false;
  out = text.get();
  return true;
}

void SSLUtils::displayCertificate(const char* label, X509* certificate) {
  if (!cat.infoEnabled() || certificate == nullptr) return;
  std::string subject = "(null)";
  std::string issuer = "(null)";
  oneLine(X509_get_subject_name(certificate), subject);
  oneLine(X509_get_issuer_name(certificate), issuer);
  // Written whole: names can be longer than the formatted form's limit.
  cat.info(std::string(label) + " certificate is:\n  Subject is " + subject + "\n  Issuer is  " +
           issuer + "\n");
}

bool SSLUtils::isAProxyCertificate(X509* certificate) {
  std::string subject;
  bool proxy = false;
  if (certificate != nullptr && oneLine(X509_get_subject_name(certificate), subject)) {
    const size_t first = subject.find("/CN=");
    const size_t second = first == std::string::npos ? first : subject.find("/CN=", first + 1);
    if (second != std::string::npos) {
      // Skips the four characters of "/CN=": in "/O=Example/CN=host/CN=proxy" second is 18, so
      // last is "proxy". A further "/CN=proxy" would stay in last and match nothing.
      const std::string last = subject.substr(second + 4);
      proxy = last == "proxy" || last == "limited proxy" || last == "restricted proxy";
    }
  }
  cat.debug("This is %sa proxy certificate", proxy ? "" : "not ");
  return proxy;
}

bool SSLUtils::isAStandardProxyCertificate(X509* certificate) {
  // The subject plays no part here, so a legacy proxy without the extension gives false.
  return certificate != nullptr && (X509_get_extension_flags(certificate) & EXFLAG_PROXY) != 0;
}

}  // namespace info
}  // namespace zam
