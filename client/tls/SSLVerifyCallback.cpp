#include <zaminfo/tls/SSLVerifyCallback.h>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <exception>
#include <vector>

#include <zaminfo/common/TextUtil.h>
#include <zaminfo/tls/SSLContext.h>
#include <zaminfo/tls/SSLHandles.h>
#include <zaminfo/tls/SSLSigningPolicyProperties.h>
#include <zaminfo/tls/SSLUtils.h>

namespace zam {
namespace info {

const APILogging SSLVerifyCallback::cat{"SSLVerifyCallback"};

namespace {

// The connection's expected host name lives in the SSL object's extra data.
int hostIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// A server context's CA directory lives in its certificate store's extra
// data.
int storeDirectoryIndex() {
  static const int index = X509_STORE_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

bool issuedBy(X509* certificate, X509* owner) {
  return X509_NAME_cmp(X509_get_issuer_name(certificate), X509_get_subject_name(owner)) == 0;
}

bool selfIssued(X509* certificate) { return issuedBy(certificate, certificate); }

// The serial number in upper-case hexadecimal, however wide it is.
std::string serialText(const ASN1_INTEGER* serial) {
  std::string text = "?";
  const BignumPtr number(ASN1_INTEGER_to_BN(serial, nullptr));
  const OpenSslMemory<char> hex(number ? BN_bn2hex(number.get()) : nullptr);
  if (hex) {
    text = hex.get();
    const size_t start = text.find_first_not_of('0', text[0] == '-' ? 1 : 0);
    if (start == std::string::npos) {
      text = "0";
    } else if (text[0] == '-') {
      text = "-" + text.substr(start);
    } else {
      text = text.substr(start);
    }
  }
  return text;
}

}  // namespace

int SSLVerifyCallback::main(int ok, X509_STORE_CTX* context) {
  // Called from inside the TLS library: nothing may escape.
  try {
    X509* certificate = X509_STORE_CTX_get_current_cert(context);
    SSLUtils::displayCertificate("Server", certificate);

    if (!ok) {
      if (acceptedForProxyOwner(context)) {
        // Cleared so that a later failure of this handshake is reported by
        // its own code and a success leaves no stale one behind.
        X509_STORE_CTX_set_error(context, X509_V_OK);
        return 1;
      }
      cat.debug("Standard verification of server certificate failed");
    } else if (SSLUtils::isAProxyCertificate(certificate)) {
      if (!proxyCertificateOk(certificate, context)) {
        cat.debug("Bad proxy certificate");
        ok = 0;
      }
    } else if (verifyingClient(context) && SSLUtils::isAStandardProxyCertificate(certificate)) {
      // An RFC 3820 proxy, which the library passes only for a server that
      // allows them on its store: it has checked the proxy's name (its
      // issuer's and one common name more), that its issuer is its owner
      // or another proxy, and the path length constraints. Like a legacy
      // proxy it has no CRL or signing policy of its own; its owner's are
      // checked.
      cat.debug("RFC 3820 proxy certificate, checked by the TLS library");
    } else if (!CRLCheckOk(certificate, context)) {
      cat.debug("Bad CRL");
      ok = 0;
    } else if (!signingPolicyCheckOk(certificate, context)) {
      cat.debug("Bad signing policy");
      ok = 0;
    }

    // A client certificate names a person or a service, not the host.
    if (ok && X509_STORE_CTX_get_error_depth(context) == 0 && !verifyingClient(context) &&
        !serverNameOk(context)) {
      ok = 0;
    }

    if (!ok) {
      const int error = X509_STORE_CTX_get_error(context);
      cat.info("Server certificate verification failure - Error code is %d (%s), depth is %d",
               error, X509_verify_cert_error_string(error),
               X509_STORE_CTX_get_error_depth(context));
    }
    return ok;
  } catch (...) {
    return 0;
  }
}

// The library does not know legacy proxies. For the chain proxy, owner, CA
// it reports the owner (an end-entity certificate) as an invalid CA and as
// lacking the certificate-signing key usage, and it counts the owner as one
// more intermediate against a CA's path length limit. Those three errors
// are accepted when the certificate just below is a proxy that the
// certificate at the error's depth issued; the proxy rules then judge the
// proxy itself.
bool SSLVerifyCallback::acceptedForProxyOwner(X509_STORE_CTX* context) {
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context);
  const int depth = X509_STORE_CTX_get_error_depth(context);
  if (chain == nullptr || depth < 1 || depth >= sk_X509_num(chain)) return false;

  const int error = X509_STORE_CTX_get_error(context);
  if (error == X509_V_ERR_INVALID_CA || error == X509_V_ERR_KEYUSAGE_NO_CERTSIGN) {
    X509* below = sk_X509_value(chain, depth - 1);
    X509* at = sk_X509_value(chain, depth);
    if (!SSLUtils::isAProxyCertificate(below) || !issuedBy(below, at)) return false;
    cat.debug("Accepting the owner of a proxy certificate as its issuer");
    return true;
  }
  if (error == X509_V_ERR_PATH_LENGTH_EXCEEDED && depth >= 2) {
    X509* proxy = sk_X509_value(chain, 0);
    if (!SSLUtils::isAProxyCertificate(proxy) || !issuedBy(proxy, sk_X509_value(chain, 1))) {
      return false;
    }
    const long limit = X509_get_pathlen(sk_X509_value(chain, depth));
    if (limit < 0) return false;
    // The library's count: certificates below this CA that are not
    // self-issued, the server's own included. Without the owner it is one
    // less, and the limit is the library's: limit + 1.
    long counted = 0;
    for (int i = 0; i < depth; ++i) {
      if (!selfIssued(sk_X509_value(chain, i))) ++counted;
    }
    if (counted - 1 > limit + 1) return false;
    cat.debug("Not counting the owner of a proxy certificate against a path length limit");
    return true;
  }
  return false;
}

bool SSLVerifyCallback::proxyCertificateOk(X509* certificate, X509_STORE_CTX* context) {
  std::string subject;
  std::string issuer;
  SSLUtils::oneLine(X509_get_subject_name(certificate), subject);
  SSLUtils::oneLine(X509_get_issuer_name(certificate), issuer);

  // The owner's name is the proxy's up to its second common name.
  const size_t first = subject.find("/CN=");
  const size_t second = first == std::string::npos ? first : subject.find("/CN=", first + 3);
  const size_t ownerLength = second == std::string::npos ? subject.size() : second;
  if (issuer.size() < ownerLength || issuer.compare(0, ownerLength, subject, 0, ownerLength) != 0) {
    cat.info("Proxy certificate signed by someone other than owner");
    X509_STORE_CTX_set_error(context, X509_V_ERR_SUBJECT_ISSUER_MISMATCH);
    return false;
  }
  if (X509_STORE_CTX_get_error_depth(context) != 0) {
    cat.info("Proxy certificate is not at the end of the chain");
    X509_STORE_CTX_set_error(context, X509_V_ERR_APPLICATION_VERIFICATION);
    return false;
  }
  return true;
}

bool SSLVerifyCallback::CRLCheckOk(X509* certificate, X509_STORE_CTX* context) {
  const X509ObjectPtr object(X509_OBJECT_new());
  if (!object) return false;
  if (X509_STORE_CTX_get_by_subject(context, X509_LU_CRL, X509_get_issuer_name(certificate),
                                    object.get()) != 1) {
    // The issuer publishes no CRL: nothing to check against.
    return true;
  }
  cat.debug("CRL found for this certificate");
  X509_CRL* crl = X509_OBJECT_get0_X509_CRL(object.get());
  return crl != nullptr && CRLValid(certificate, crl, context) &&
         CertificateNotRevoked(certificate, crl, context);
}

bool SSLVerifyCallback::CRLValid(X509* certificate, X509_CRL* crl, X509_STORE_CTX* context) {
  X509_STORE_CTX_get_issuer_fn getIssuer = X509_STORE_CTX_get_get_issuer(context);
  X509* found = nullptr;
  // The getter hands back a reference of its own, or nothing on failure.
  const int got = getIssuer == nullptr ? 0 : getIssuer(&found, context, certificate);
  const X509Ptr issuer(found);
  if (got <= 0 || !issuer) {
    cat.info("Could not obtain issuer certificate");
    X509_STORE_CTX_set_error(context, X509_V_ERR_CRL_SIGNATURE_FAILURE);
    return false;
  }
  const EvpPkeyPtr key(X509_get_pubkey(issuer.get()));
  if (!key) {
    cat.info("Could not obtain public key for certificate issuer");
    X509_STORE_CTX_set_error(context, X509_V_ERR_CRL_SIGNATURE_FAILURE);
    return false;
  }
  const int verified = X509_CRL_verify(crl, key.get());
  if (verified <= 0) {
    cat.info(verified == 0 ? "CRL verification failure" : "Error verifying CRL");
    X509_STORE_CTX_set_error(context, X509_V_ERR_CRL_SIGNATURE_FAILURE);
    return false;
  }

  int order = X509_cmp_current_time(X509_CRL_get0_lastUpdate(crl));
  if (order == 0) {
    cat.info("Invalid CRL last update field");
    X509_STORE_CTX_set_error(context, X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD);
    return false;
  }
  if (order > 0) {
    cat.info("CRL not yet valid");
    X509_STORE_CTX_set_error(context, X509_V_ERR_CRL_NOT_YET_VALID);
    return false;
  }
  const ASN1_TIME* nextUpdate = X509_CRL_get0_nextUpdate(crl);
  if (nextUpdate != nullptr) {
    order = X509_cmp_current_time(nextUpdate);
    if (order == 0) {
      cat.info("Invalid CRL next update field");
      X509_STORE_CTX_set_error(context, X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD);
      return false;
    }
    if (order < 0) {
      // An out-of-date list still names what was revoked: it is used.
      cat.info("CRL has expired");
      X509_STORE_CTX_set_error(context, X509_V_ERR_CRL_HAS_EXPIRED);
    }
  }
  cat.debug("CRL is valid");
  return true;
}

bool SSLVerifyCallback::CertificateNotRevoked(X509* certificate, X509_CRL* crl,
                                              X509_STORE_CTX* context) {
  STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(crl);
  const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate);
  for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i) {
    const ASN1_INTEGER* entry = X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(revoked, i));
    if (ASN1_INTEGER_cmp(entry, serial) == 0) {
      // The whole serial: the tool's own serials are 20 bytes wide.
      cat.info("This certificate, s/n 0x%s, has been revoked", serialText(entry).c_str());
      X509_STORE_CTX_set_error(context, X509_V_ERR_CERT_REVOKED);
      return false;
    }
  }
  cat.debug("Certificate has not been revoked");
  return true;
}

bool SSLVerifyCallback::signingPolicyCheckOk(X509* certificate, X509_STORE_CTX* context) {
  // Trust anchors sign themselves and have no policy to obey.
  if (selfIssued(certificate)) return true;

  bool ok = false;
  try {
    SSLSigningPolicyProperties policy(certificate, caDirectory(context));
    const bool haveCA = policy.present("access_id_CA");
    const bool haveRights = policy.present("pos_rights");
    const bool haveSubjects = policy.present("cond_subjects");
    std::string issuer;
    std::string subject;
    SSLUtils::oneLine(X509_get_issuer_name(certificate), issuer);
    SSLUtils::oneLine(X509_get_subject_name(certificate), subject);
    if (!haveCA || !haveRights || !haveSubjects) {
      cat.info("Policy doesn't match certificate");
    } else if (policy.getProperty("access_id_CA") != issuer) {
      cat.info("The issuer is not the same as the policy access_id_CA field");
    } else if (policy.getProperty("pos_rights") != "CA:sign") {
      cat.info("The CA certificate is no longer used to sign certificates");
    } else {
      for (const std::string& pattern : policy.getListProperty("cond_subjects")) {
        if (subjectPatternMatches(pattern.c_str(), subject.c_str())) {
          cat.debug("Match found with %s", pattern.c_str());
          ok = true;
          break;
        }
      }
      if (!ok) cat.info("Subject is not one that the signing policy allows the issuer to sign");
    }
  } catch (const std::exception& e) {
    cat.info(std::string("Cannot load signing policy file: ") + e.what());
    ok = false;
  }
  if (!ok) X509_STORE_CTX_set_error(context, X509_V_ERR_APPLICATION_VERIFICATION);
  return ok;
}

// Real policy files carry names with literal brackets ("... [Run by the
// Issuer]"), so there are no bracket sets; and a backslash is an ordinary
// character.
bool SSLVerifyCallback::subjectPatternMatches(const char* pattern, const char* subject) {
  const char* starPattern = nullptr;
  const char* starSubject = nullptr;
  while (*subject != '\0') {
    if (*pattern == '*') {
      starPattern = ++pattern;
      starSubject = subject;
    } else if (*pattern != '\0' && (*pattern == '?' || *pattern == *subject)) {
      ++pattern;
      ++subject;
    } else if (starPattern != nullptr) {
      pattern = starPattern;
      subject = ++starSubject;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == '\0';
}

bool SSLVerifyCallback::setCADirectory(X509_STORE* store, const std::string* directory) {
  const int index = storeDirectoryIndex();
  return index >= 0 && X509_STORE_set_ex_data(store, index, const_cast<std::string*>(directory)) == 1;
}

const std::string& SSLVerifyCallback::caDirectory(X509_STORE_CTX* context) {
  X509_STORE* store = X509_STORE_CTX_get0_store(context);
  const int index = storeDirectoryIndex();
  const auto* directory = store != nullptr && index >= 0
                              ? static_cast<const std::string*>(X509_STORE_get_ex_data(store, index))
                              : nullptr;
  return directory != nullptr ? *directory : SSLContext::getSslCAFiles();
}

bool SSLVerifyCallback::verifyingClient(X509_STORE_CTX* context) {
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(context, SSL_get_ex_data_X509_STORE_CTX_idx()));
  return ssl != nullptr && SSL_is_server(ssl) == 1;
}

bool SSLVerifyCallback::setExpectedHost(SSL* ssl, const char* host) {
  const int index = hostIndex();
  return index >= 0 && SSL_set_ex_data(ssl, index, const_cast<char*>(host)) == 1;
}

bool SSLVerifyCallback::certificateNamesHost(X509* certificate, const std::string& host) {
  const bool isAddress = TextUtil::isAddressLiteral(host);

  bool haveAltNames = false;
  const GeneralNamesPtr names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const int type = sk_GENERAL_NAME_value(names.get(), i)->type;
    if (type == GEN_DNS || type == GEN_IPADD) haveAltNames = true;
  }
  if (haveAltNames) {
    if (isAddress) return X509_check_ip_asc(certificate, host.c_str(), 0) == 1;
    return X509_check_host(certificate, host.c_str(), host.size(),
                           X509_CHECK_FLAG_NEVER_CHECK_SUBJECT |
                               X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                           nullptr) == 1;
  }

  X509_NAME* subject = X509_get_subject_name(certificate);
  for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
    unsigned char* converted = nullptr;
    const int length =
        ASN1_STRING_to_UTF8(&converted, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
    const OpenSslMemory<unsigned char> text(converted);
    if (length < 0) continue;
    std::string name(reinterpret_cast<char*>(text.get()), static_cast<size_t>(length));
    // Grid service certificates name their host as "host/NAME".
    if (name.compare(0, 5, "host/") == 0) name.erase(0, 5);
    if (name.size() == host.size() && strcasecmp(name.c_str(), host.c_str()) == 0) return true;
  }
  return false;
}

bool SSLVerifyCallback::serverNameOk(X509_STORE_CTX* context) {
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(context, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const char* host = ssl != nullptr && hostIndex() >= 0
                         ? static_cast<const char*>(SSL_get_ex_data(ssl, hostIndex()))
                         : nullptr;
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context);
  X509* server = chain != nullptr && sk_X509_num(chain) > 0 ? sk_X509_value(chain, 0) : nullptr;
  // A proxy carries its owner's name plus "/CN=proxy": the owner is the
  // certificate that names the host.
  if (server != nullptr && SSLUtils::isAProxyCertificate(server)) {
    server = sk_X509_num(chain) > 1 ? sk_X509_value(chain, 1) : nullptr;
  }
  if (host != nullptr && server != nullptr && certificateNamesHost(server, host)) return true;

  cat.info("Server certificate does not name the host %s", host != nullptr ? host : "(none)");
  X509_STORE_CTX_set_error(context, X509_V_ERR_HOSTNAME_MISMATCH);
  return false;
}

}  // namespace info
}  // namespace zam
