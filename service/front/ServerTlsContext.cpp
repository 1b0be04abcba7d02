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
#include <vector>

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

// The verified identity of a full handshake, kept with its session.
int sessionIdentityIndex() {
  static const int index =
      SSL_SESSION_get_ex_new_index(0, nullptr, nullptr, nullptr, freeIdentity);
  return index;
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
                                   const std::string& ticketKeyPath)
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
  SSL_CTX_set_cert_verify_callback(ctx, SSLCertVerifyCallbackFunction, nullptr);
  SSL_CTX_set_verify_depth(ctx, 5);
  // Proxies carry no client-authentication usage; the library's own rules
  // judge them, as they judge servers.
  SSL_CTX_set_purpose(ctx, X509_PURPOSE_ANY);
  // Sessions stay in this process's cache (no tickets), where each keeps
  // the identity its full handshake verified.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_timeout(ctx, kSessionSeconds);
  if (sessionIdentityIndex() < 0) throw TELOException("cannot keep client identities");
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
  SSL_SESSION* session = SSL_get_session(ssl);
  const int index = sessionIdentityIndex();
  if (SSL_session_reused(ssl) == 1) {
    const auto* kept =
        session != nullptr ? static_cast<const std::string*>(SSL_SESSION_get_ex_data(session, index))
                           : nullptr;
    return kept != nullptr ? *kept : "";
  }
  std::string identity;
  STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl);
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
    X509* certificate = sk_X509_value(chain, i);
    if (SSLUtils::isAProxyCertificate(certificate)) continue;
    SSLUtils::oneLine(X509_get_subject_name(certificate), identity);
    break;
  }
  if (session != nullptr && !identity.empty()) {
    auto* kept = new std::string(identity);
    if (SSL_SESSION_set_ex_data(session, index, kept) != 1) delete kept;
  }
  return identity;
}

}  // namespace telod
