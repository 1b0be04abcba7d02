#include <zaminfo/tls/SSLSessionCache.h>

#include <openssl/asn1.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <zaminfo/common/FileIdentity.h>
#include <zaminfo/tls/SSLHandles.h>
#include <zaminfo/tls/SSLUtils.h>
#include <zaminfo/tls/SSLVerifyCallback.h>

namespace zam {
namespace info {

const APILogging SSLSessionCache::cat{"SSLSessionCache"};

namespace {

using Clock = std::chrono::steady_clock;

using OwnedSession = SslSessionPtr;

// A file whose state the kept session vouches for.
struct Watched {
  std::string path;
  FileIdentity identity;
};

struct Kept {
  OwnedSession session;
  uint64_t serial = 0;            // which full handshake made it
  Clock::time_point madeAt;
  time_t notAfter = 0;            // the earliest notAfter of the server's chain
  std::vector<Watched> watched;   // as they were at the full handshake
  Clock::time_point lastChecked;  // when the watched files were last compared
};

// What one connection was offered and where its sessions belong; lives in
// the connection's extra data and dies with it.
struct Attempt {
  std::string key;   // host, port and credential
  std::string site;  // host and port
  std::string host;
  uint64_t generation = 0;
  int64_t startedAt = 0;  // FileIdentity::now() before the handshake
  bool offered = false;
  uint64_t keptSerial = 0;  // the Kept this full handshake made; 0: none yet
};

// The sessions of the current context and the hosts refused after a failed
// resumption. Built before and destroyed after every ordinary static: the
// process's context flushes (and so clears this) when it is destroyed.
struct State {
  std::mutex mutex;
  uint64_t generation = 0;  // counts contexts built and flushes
  uint64_t lastSerial = 0;  // counts the sessions kept from full handshakes
  std::string caDirectory;
  std::vector<std::string> credentialFiles;
  std::string credential;  // the credential's files, as part of a key
  double lifetimeSeconds = 600;
  std::map<std::string, Kept> sessions;  // by Attempt::key
  std::map<std::string, Clock::time_point> refusedUntil;  // by Attempt::site
};
State state __attribute__((init_priority(101)));

constexpr auto kCheckInterval = std::chrono::seconds(1);

void freeAttempt(void*, void* attempt, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<Attempt*>(attempt);
}

// A copy of a connection (SSL_dup) is another attempt, which offer() has
// not seen: it gets none, rather than a second owner of this one's.
int dropAttempt(CRYPTO_EX_DATA*, const CRYPTO_EX_DATA*, void** attempt, int, long, void*) {
  *attempt = nullptr;
  return 1;
}

int attemptIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, dropAttempt, freeAttempt);
  return index;
}

Attempt* attemptOf(const SSL* ssl) {
  const int index = attemptIndex();
  return index >= 0 ? static_cast<Attempt*>(SSL_get_ex_data(ssl, index)) : nullptr;
}

Clock::duration lifetime() {
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(state.lifetimeSeconds));
}

// The files that decided the verification of chain: for the issuer of each
// certificate, its signing policy file and its CRL files (HASH.r0, r1, ...,
// and the first one missing, so that a new one is noticed); the CA
// directory (files added, removed or renamed); the credential's files.
std::vector<Watched> filesBehind(STACK_OF(X509)* chain) {
  std::vector<Watched> watched;
  // Each file is looked at once: the look that tells whether a CRL exists
  // is the identity kept.
  const auto watch = [&watched](std::string path) {
    const FileIdentity identity = FileIdentity::of(path);
    watched.push_back({std::move(path), identity});
    return identity.exists();
  };
  watch(state.caDirectory);
  for (const std::string& file : state.credentialFiles) watch(file);
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    int ok = 0;
    const unsigned long hash =
        X509_NAME_hash_ex(X509_get_issuer_name(sk_X509_value(chain, i)), nullptr, nullptr, &ok);
    if (!ok) continue;
    char name[32];
    std::snprintf(name, sizeof name, "/%08lx", hash);
    const std::string base = state.caDirectory + name;
    watch(base + ".signing_policy");
    for (int n = 0; watch(base + ".r" + std::to_string(n)); ++n) {
    }
  }
  // One entry per file: CAs that issue more than one certificate of the
  // chain name the same files.
  const auto byPath = [](const Watched& a, const Watched& b) { return a.path < b.path; };
  const auto samePath = [](const Watched& a, const Watched& b) { return a.path == b.path; };
  std::stable_sort(watched.begin(), watched.end(), byPath);
  watched.erase(std::unique(watched.begin(), watched.end(), samePath), watched.end());
  return watched;
}

// The earliest notAfter of the chain's certificates; 0 when one cannot be
// read (the session is then never offered).
time_t earliestNotAfter(STACK_OF(X509)* chain) {
  time_t earliest = 0;
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    struct tm when {};
    const ASN1_TIME* notAfter = X509_get0_notAfter(sk_X509_value(chain, i));
    if (notAfter == nullptr || ASN1_TIME_to_tm(notAfter, &when) != 1) return 0;
    const time_t t = timegm(&when);
    if (i == 0 || t < earliest) earliest = t;
  }
  return earliest;
}

// REQUIRES: state.mutex held.
void refuse(const Attempt& attempt) {
  state.sessions.erase(attempt.key);
  state.refusedUntil[attempt.site] = Clock::now() + lifetime();
}

// Whether kept may be offered now. REQUIRES: state.mutex held.
bool stillTrusted(Kept& kept, const std::string& site) {
  const Clock::time_point now = Clock::now();
  if (now - kept.madeAt >= lifetime()) {
    SSLSessionCache::cat.debug("TLS session of " + site + " has reached its lifetime");
    return false;
  }
  if (std::time(nullptr) >= kept.notAfter) {
    SSLSessionCache::cat.debug("TLS session of " + site + " outlived a server certificate");
    return false;
  }
  if (SSL_SESSION_is_resumable(kept.session.get()) != 1) return false;
  if (now - kept.lastChecked < kCheckInterval) return true;
  for (const Watched& file : kept.watched) {
    if (FileIdentity::of(file.path) != file.identity) {
      SSLSessionCache::cat.debug("TLS session of " + site + " not offered: " + file.path +
                                 " has changed");
      return false;
    }
  }
  kept.lastChecked = now;
  return true;
}

// The new-session callback of the context: keeps what a full, verified
// handshake yields, and the newer tickets of a resumed one. Returns 1 when
// the cache took the reference.
int keepSession(SSL* ssl, SSL_SESSION* session) {
  Attempt* attempt = attemptOf(ssl);
  if (attempt == nullptr) return 0;
  try {
    const std::lock_guard<std::mutex> lock(state.mutex);
    if (attempt->generation != state.generation) return 0;

    if (SSL_session_reused(ssl) == 1) {
      // A ticket from a resumed handshake carries the trust of the full
      // handshake behind it, not more: its checks and its age stay.
      const auto kept = state.sessions.find(attempt->key);
      if (kept == state.sessions.end()) return 0;
      kept->second.session.reset(session);
      return 1;
    }
    if (attempt->keptSerial != 0) {
      // A further ticket of the same full handshake (servers send two by
      // default): the files behind it were recorded with the first one.
      const auto kept = state.sessions.find(attempt->key);
      if (kept == state.sessions.end() || kept->second.serial != attempt->keptSerial) return 0;
      kept->second.session.reset(session);
      return 1;
    }

    STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl);
    if (SSL_get_verify_result(ssl) != X509_V_OK || chain == nullptr || sk_X509_num(chain) == 0) {
      return 0;
    }
    Kept kept;
    kept.watched = filesBehind(chain);
    // A file changed just before the handshake may change again without
    // its time stamps moving: such a session proves nothing and is not kept.
    for (const Watched& file : kept.watched) {
      if (!file.identity.settledAt(attempt->startedAt)) {
        SSLSessionCache::cat.debug("TLS session of " + attempt->site + " not kept: " + file.path +
                                   " changed moments ago");
        return 0;
      }
    }
    kept.notAfter = earliestNotAfter(chain);
    kept.madeAt = Clock::now();
    kept.lastChecked = kept.madeAt;
    // The slot first: once the session is taken nothing may throw, or the
    // reference would be released here and again by the library.
    Kept& slot = state.sessions[attempt->key];
    slot = std::move(kept);
    slot.session.reset(session);
    slot.serial = ++state.lastSerial;
    attempt->keptSerial = slot.serial;
    return 1;
  } catch (...) {
    // Called from inside the TLS library: nothing may escape; a session
    // that cannot be kept is simply not resumed.
    return 0;
  }
}

}  // namespace

void SSLSessionCache::contextBuilt(SSL_CTX* context, const std::string& caDirectory,
                                   const std::vector<std::string>& credentialFiles) {
  const std::lock_guard<std::mutex> lock(state.mutex);
  ++state.generation;
  state.sessions.clear();
  state.caDirectory = caDirectory;
  state.credentialFiles = credentialFiles;
  state.credential.clear();
  for (const std::string& file : credentialFiles) state.credential += "\n" + file;
  // The client keeps its sessions only here, never in the library's own
  // store, so that every offer passes the checks above.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(context, keepSession);
}

void SSLSessionCache::clear() {
  const std::lock_guard<std::mutex> lock(state.mutex);
  ++state.generation;
  state.sessions.clear();
}

void SSLSessionCache::offer(SSL* ssl, const std::string& host, uint16_t port) {
  const int index = attemptIndex();
  if (index < 0) return;
  auto attempt = std::make_unique<Attempt>();
  attempt->site = host + ":" + std::to_string(port);
  attempt->host = host;
  attempt->startedAt = FileIdentity::now();

  const std::lock_guard<std::mutex> lock(state.mutex);
  attempt->key = attempt->site + state.credential;
  attempt->generation = state.generation;

  const auto refused = state.refusedUntil.find(attempt->site);
  const bool allowed = refused == state.refusedUntil.end() || Clock::now() >= refused->second;
  if (refused != state.refusedUntil.end() && allowed) state.refusedUntil.erase(refused);
  const auto kept = state.sessions.find(attempt->key);
  if (allowed && kept != state.sessions.end()) {
    if (stillTrusted(kept->second, attempt->site)) {
      attempt->offered = SSL_set_session(ssl, kept->second.session.get()) == 1;
    } else {
      state.sessions.erase(kept);
    }
  }
  if (SSL_set_ex_data(ssl, index, attempt.get()) == 1) attempt.release();
}

bool SSLSessionCache::connected(SSL* ssl) {
  const Attempt* attempt = attemptOf(ssl);
  if (attempt == nullptr || SSL_session_reused(ssl) != 1) return true;
  if (cat.debugEnabled()) {
    cat.debug("Resumed TLS session of " + attempt->site + " (server verified when it was made)");
  }

  // The host name is checked again, against the session's server
  // certificate (the owner's, for a proxy).
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  X509* server = SSL_get0_peer_certificate(ssl);
  if (server != nullptr && SSLUtils::isAProxyCertificate(server)) {
    server = chain != nullptr && sk_X509_num(chain) > 1 ? sk_X509_value(chain, 1) : nullptr;
  }
  if (server != nullptr && SSLVerifyCallback::certificateNamesHost(server, attempt->host)) {
    return true;
  }
  cat.info("Server certificate does not name the host %s", attempt->host.c_str());
  const std::lock_guard<std::mutex> lock(state.mutex);
  refuse(*attempt);
  return false;
}

void SSLSessionCache::failed(SSL* ssl) {
  const Attempt* attempt = attemptOf(ssl);
  if (attempt == nullptr || !attempt->offered) return;
  cat.debug("Resumed handshake with " + attempt->site + " failed: no more sessions for it");
  const std::lock_guard<std::mutex> lock(state.mutex);
  refuse(*attempt);
}

void SSLSessionCache::setLifetime(double seconds) {
  const std::lock_guard<std::mutex> lock(state.mutex);
  // Bounded so that the time point it makes cannot overflow.
  state.lifetimeSeconds = seconds > 0 && seconds <= 1e9 ? seconds : 0;  // false for NaN too
}

double SSLSessionCache::getLifetime() {
  const std::lock_guard<std::mutex> lock(state.mutex);
  return state.lifetimeSeconds;
}

}  // namespace info
}  // namespace zam
