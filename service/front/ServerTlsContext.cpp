#include "front/ServerTlsContext.h"

#include <dirent.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "common/Metrics.h"
#include <zaminfo/common/TELOException.h>
#include <zaminfo/tls/SSLCertVerifyCallback.h>
#include <zaminfo/tls/SSLUtils.h>
#include <zaminfo/tls/SSLVerifyCallback.h>

namespace telod {

using zam::info::SSLCertVerifyCallback;
using zam::info::SSLUtils;
using zam::info::SSLVerifyCallback;
using zam::info::TELOException;

namespace {

// The TLS 1.2 suites offered, in the order the server prefers them.
const char* const kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";

constexpr long kSessionSeconds = 600;

// The oldest queued OpenSSL error as text, and an empty queue afterwards.
std::string sslReason() {
  const unsigned long code = ERR_get_error();
  char text[256] = "unknown reason";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

void freeIdentity(void*, void* identity, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(identity);
}

// Every copy of a session owns a copy of its identity. The library copies
// sessions, extra data included, when it resumes one over TLS 1.3 and when
// a resumed handshake issues its ticket: a shared pointer would be freed
// once per copy and read after the first. A copy that cannot be made fails
// the library's copy of the session, and with it that handshake.
int copyIdentity(CRYPTO_EX_DATA*, const CRYPTO_EX_DATA*, void** identity, int, long, void*) {
  const auto* original = static_cast<const std::string*>(*identity);
  *identity = nullptr;
  if (original == nullptr) return 1;
  try {
    *identity = new std::string(*original);
    return 1;
  } catch (...) {
    return 0;
  }
}

// The verified identity of a full handshake, kept with its session.
int sessionIdentityIndex() {
  static const int index =
      SSL_SESSION_get_ex_new_index(0, nullptr, nullptr, copyIdentity, freeIdentity);
  return index;
}

// Why a client's certificate was refused, in the order of the summary.
// The connection's extra data points into this table (static: nothing to
// free, and a copy of the pointer is as good as the original).
const char* const kRefusalNames[] = {"no certificate", "unknown CA", "revoked",
                                     "expired",        "bad proxy",  "other"};
enum RefusalReason { kNoCertificate, kUnknownCa, kRevoked, kExpired, kBadProxy, kOther };

int refusalIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// A proxy of either kind: a legacy one by its name, an RFC 3820 one by its
// proxyCertInfo extension.
bool isProxy(X509* certificate) {
  return SSLUtils::isAStandardProxyCertificate(certificate) ||
         SSLUtils::isAProxyCertificate(certificate);
}

// The reason of a failed verification: its error, and what failed it.
RefusalReason refusalReason(X509_STORE_CTX* context) {
  switch (X509_STORE_CTX_get_error(context)) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return kUnknownCa;
    case X509_V_ERR_CERT_REVOKED:
      return kRevoked;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return kExpired;
    case X509_V_ERR_PROXY_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_PROXY_CERTIFICATES_NOT_ALLOWED:
    case X509_V_ERR_PROXY_SUBJECT_NAME_VIOLATION:
    case X509_V_ERR_SUBJECT_ISSUER_MISMATCH:
      return kBadProxy;
    case X509_V_ERR_APPLICATION_VERIFICATION: {
      // The proxy rules' code, and the signing policy's.
      X509* failed = X509_STORE_CTX_get_current_cert(context);
      return failed != nullptr && isProxy(failed) ? kBadProxy : kOther;
    }
    default:
      return kOther;
  }
}

// The chain check of a client's certificate: the client library's, then
// the identity it proves, kept with the handshake's new session before the
// library can cache (and so share) it; or, on failure, why it failed.
int verifyClient(X509_STORE_CTX* context, void* data) {
  const int verified = SSLCertVerifyCallbackFunction(context, data);
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(context, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return verified;
  if (verified <= 0) {
    SSL_set_ex_data(ssl, refusalIndex(),
                    const_cast<char**>(&kRefusalNames[refusalReason(context)]));
    return verified;
  }
  SSL_SESSION* session = SSL_get_session(ssl);
  const int index = sessionIdentityIndex();
  if (session == nullptr) return verified;
  // Called from inside the TLS library: nothing may escape. Without its
  // identity the handshake fails rather than admit a client as nobody.
  try {
    std::unique_ptr<std::string> identity(new std::string);
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context);
    for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
      X509* certificate = sk_X509_value(chain, i);
      if (isProxy(certificate)) continue;
      SSLUtils::oneLine(X509_get_subject_name(certificate), *identity);
      break;
    }
    if (identity->empty()) return verified;
    // A handshake verifies once; whatever the session held is replaced.
    auto* previous = static_cast<std::string*>(SSL_SESSION_get_ex_data(session, index));
    if (SSL_SESSION_set_ex_data(session, index, identity.get()) == 1) {
      identity.release();  // the session's now
      delete previous;
      return verified;
    }
  } catch (...) {
  }
  X509_STORE_CTX_set_error(context, X509_V_ERR_OUT_OF_MEM);
  return 0;
}

// "<8 hex digits>.r<digits>": a CRL as `openssl rehash` names it.
bool isCrlName(const char* name) {
  size_t i = 0;
  for (; i < 8; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  if (name[i] != '.' || name[i + 1] != 'r' || name[i + 2] == '\0') return false;
  for (i += 2; name[i] != '\0'; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

// A store like the client library's: the CA directory, its issuer test
// that lets an owner sign its proxy, and the directory for signing policies.
X509StorePtr makeStore(const std::string* caDir) {
  X509StorePtr store(X509_STORE_new());
  if (!store || X509_STORE_load_locations(store.get(), nullptr, caDir->c_str()) != 1 ||
      !SSLVerifyCallback::setCADirectory(store.get(), caDir)) {
    return nullptr;
  }
  X509_STORE_set_check_issued(store.get(), SSLCertVerifyCallback::checkIssued);
  X509_STORE_set_depth(store.get(), 5);
  // RFC 3820 proxies are judged by the library itself, which refuses them
  // without this flag.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_ALLOW_PROXY_CERTS);
  return store;
}

// Installs the ticket key read from path. The key is a secret shared by the
// replicas: a file that others may read, or of another size, is refused;
// the bytes are wiped from memory once the context holds them.
void useTicketKey(SSL_CTX* ctx, const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    throw TELOException("cannot use the ticket key file " + path + ": " + std::strerror(errno));
  }
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    throw TELOException("cannot use the ticket key file " + path +
                        ": others may read it (chmod 600)");
  }
  unsigned char key[ServerTlsContext::kTicketKeyBytes + 1];
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    throw TELOException("cannot use the ticket key file " + path + ": " + std::strerror(errno));
  }
  const size_t read = std::fread(key, 1, sizeof key, file);
  std::fclose(file);
  const bool installed = read == ServerTlsContext::kTicketKeyBytes &&
                         SSL_CTX_set_tlsext_ticket_keys(ctx, key, ServerTlsContext::kTicketKeyBytes) == 1;
  OPENSSL_cleanse(key, sizeof key);
  if (read != ServerTlsContext::kTicketKeyBytes) {
    throw TELOException("cannot use the ticket key file " + path + ": it must hold exactly " +
                        std::to_string(ServerTlsContext::kTicketKeyBytes) + " bytes");
  }
  if (!installed) {
    throw TELOException("cannot use the ticket key file " + path + ": " + sslReason());
  }
}

}  // namespace

ServerTlsContext::ServerTlsContext(const std::string& chainPath, const std::string& keyPath,
                                   const std::string& clientCaDir,
                                   const std::string& ticketKeyPath, const std::string& groups)
    : caDir_(clientCaDir) {
  ERR_clear_error();
  ctx_.reset(SSL_CTX_new(TLS_server_method()));
  SSL_CTX* ctx = ctx_.get();
  if (ctx == nullptr) throw TELOException("cannot create a TLS context: " + sslReason());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                               SSL_OP_NO_COMPRESSION);
  // One TLS 1.3 ticket per full handshake, not the library's two: the
  // client library keeps one session per server, and each ticket costs this
  // side a session to seal (a cache entry with client checking) and the
  // client one to read. A resumed handshake brings one anyway.
  SSL_CTX_set_num_tickets(ctx, 1);
  if (SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1) {
    throw TELOException("cannot set the TLS 1.2 suites: " + sslReason());
  }
  // Untouched, the context keeps what the configuration gave it when made.
  if (groups != kSystemGroups && SSL_CTX_set1_groups_list(ctx, groups.c_str()) != 1) {
    throw TELOException("cannot set the TLS groups " + groups + ": " + sslReason());
  }
  if (SSL_CTX_use_certificate_chain_file(ctx, chainPath.c_str()) != 1) {
    throw TELOException("cannot load the certificate chain " + chainPath + ": " + sslReason());
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, keyPath.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    throw TELOException("cannot load the private key " + keyPath + ": " + sslReason());
  }
  if (!ticketKeyPath.empty()) {
    if (!caDir_.empty()) {
      throw TELOException("a ticket key cannot be used with client checking: verified client "
                          "sessions stay in each replica");
    }
    useTicketKey(ctx, ticketKeyPath);
  }
  if (caDir_.empty()) return;

  // OpenSSL accepts a directory that does not exist and then trusts
  // nothing; say so at start instead of refusing every client later.
  struct stat info;
  if (::stat(caDir_.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    throw TELOException("cannot use the client CA directory " + caDir_);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    refreshCrlState();
  }
  if (!store_) throw TELOException("cannot use the client CA directory " + caDir_);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     SSLVerifyCallback::main);
  SSL_CTX_set_cert_verify_callback(ctx, verifyClient, nullptr);
  SSL_CTX_set_verify_depth(ctx, 5);
  // Proxies carry no client-authentication usage; the library's own rules
  // judge them, as they judge servers.
  SSL_CTX_set_purpose(ctx, X509_PURPOSE_ANY);
  // Sessions stay in this process's cache (no tickets), where each keeps
  // the identity its full handshake verified.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_timeout(ctx, kSessionSeconds);
  if (sessionIdentityIndex() < 0 || refusalIndex() < 0) {
    throw TELOException("cannot keep client identities");
  }
}

void ServerTlsContext::refreshCrlState() {
  const auto now = std::chrono::steady_clock::now();
  if (store_ && now - crlChecked_ < std::chrono::seconds(1)) return;
  crlChecked_ = now;
  std::vector<std::string> entries;
  if (DIR* dir = ::opendir(caDir_.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      if (!isCrlName(entry->d_name)) continue;
      struct stat info;
      const std::string path = caDir_ + "/" + entry->d_name;
      if (::stat(path.c_str(), &info) != 0) continue;
      entries.push_back(std::string(entry->d_name) + ":" + std::to_string(info.st_size) + ":" +
                        std::to_string(info.st_mtim.tv_sec) + "." +
                        std::to_string(info.st_mtim.tv_nsec) + ":" + std::to_string(info.st_ino));
    }
    ::closedir(dir);
  }
  std::sort(entries.begin(), entries.end());
  std::string all;
  for (const std::string& entry : entries) all += entry + "\n";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(all.data(), all.size(), digest, &length, EVP_sha256(), nullptr) != 1) return;
  std::string state(reinterpret_cast<char*>(digest), std::min<unsigned>(length, SSL_MAX_SID_CTX_LENGTH));
  if (store_ && state == crlState_) return;
  // The store caches what it has read of the directory: a fresh one for
  // fresh CRLs. Connections still using the old one keep it alive.
  X509StorePtr fresh = makeStore(&caDir_);
  if (!fresh) {
    ERR_clear_error();
    return;
  }
  store_ = std::move(fresh);
  crlState_ = state;
}

bool ServerTlsContext::prepare(SSL* ssl) {
  if (caDir_.empty()) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  refreshCrlState();
  return SSL_set1_verify_cert_store(ssl, store_.get()) == 1 &&
         SSL_set_session_id_context(ssl, reinterpret_cast<const unsigned char*>(crlState_.data()),
                                    static_cast<unsigned>(crlState_.size())) == 1;
}

std::string ServerTlsContext::clientIdentity(SSL* ssl) {
  if (caDir_.empty() || SSL_get_verify_result(ssl) != X509_V_OK) return "";
  // Set by the full handshake's verification (verifyClient); a resumed
  // session carries its own copy.
  SSL_SESSION* session = SSL_get_session(ssl);
  const auto* kept = session != nullptr ? static_cast<const std::string*>(
                                              SSL_SESSION_get_ex_data(session, sessionIdentityIndex()))
                                        : nullptr;
  return kept != nullptr ? *kept : "";
}

void ServerTlsContext::handshakeRefused(SSL* ssl, unsigned long sslError) {
  size_t reason = kOther;
  const auto* noted = static_cast<const char* const*>(SSL_get_ex_data(ssl, refusalIndex()));
  if (noted != nullptr) {
    reason = static_cast<size_t>(noted - kRefusalNames);
  } else if (ERR_GET_LIB(sslError) == ERR_LIB_SSL &&
             ERR_GET_REASON(sslError) == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE) {
    reason = kNoCertificate;
  }
  static_assert(sizeof kRefusalNames / sizeof kRefusalNames[0] == kRefusalReasons,
                "one counter per reason");
  static_assert(kRefusalReasons == Metrics::kTlsRefusalReasons, "the metrics' reasons are these");
  refusals_[reason].fetch_add(1, std::memory_order_relaxed);
  Metrics::process().tlsRefused(reason);
}

bool ServerTlsContext::refusalSummary(std::string& line, bool force) {
  const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
  bool any = false;
  for (const auto& count : refusals_) any = any || count.load(std::memory_order_relaxed) != 0;
  if (!any) return false;
  long long last = lastSummary_;
  if (!force && now - last < 1000) return false;
  // One thread sums up a second; the others leave the counts to it.
  if (!lastSummary_.compare_exchange_strong(last, now)) return false;
  long total = 0;
  std::string reasons;
  for (size_t i = 0; i < kRefusalReasons; ++i) {
    const long count = refusals_[i].exchange(0);
    if (count == 0) continue;
    total += count;
    reasons += std::string(reasons.empty() ? "" : ", ") + kRefusalNames[i] + " " +
               std::to_string(count);
  }
  if (total == 0) return false;  // taken by a summary that raced this one
  line = "refused " + std::to_string(total) + " TLS handshake" + (total == 1 ? "" : "s") + ": " +
         reasons;
  return true;
}

}  // namespace telod
