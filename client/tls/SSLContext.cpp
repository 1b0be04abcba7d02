#include <zaminfo/tls/SSLContext.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include <zaminfo/common/MsgCat.h>
#include <zaminfo/common/TELOException.h>
#include <zaminfo/tls/SSLCertVerifyCallback.h>
#include <zaminfo/tls/SSLContextProperties.h>
#include <zaminfo/tls/SSLHandles.h>
#include <zaminfo/tls/SSLSessionCache.h>
#include <zaminfo/tls/SSLUtils.h>
#include <zaminfo/tls/SSLVerifyCallback.h>

namespace zam {
namespace info {

const APILogging SSLContext::cat{"SSLContext"};

// Built before and destroyed after every ordinary static of the program:
// ServletConnection::sslContext flushes (and so touches these) when it is
// destroyed at exit, whichever unit's statics go first.
std::string SSLContext::sslCAFilesStatic __attribute__((init_priority(101)));
std::string SSLContext::passwordStatic __attribute__((init_priority(101)));

namespace {

// Overwrites a secret before its memory is given back.
void wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(&secret[0], secret.size());
  secret.clear();
}

// Whether the library refused a private key because it does not belong to
// the certificate already installed.
bool keyMismatchQueued() {
  const unsigned long error = ERR_peek_last_error();
  return ERR_GET_LIB(error) == ERR_LIB_X509 &&
         (ERR_GET_REASON(error) == X509_R_KEY_VALUES_MISMATCH ||
          ERR_GET_REASON(error) == X509_R_KEY_TYPE_MISMATCH);
}

// OpenSSL registers its clean-up with atexit when it is first initialised,
// that is after the process's context object was constructed; so its
// clean-up would run before that object's destructor, which would then free
// a context into a library already torn down. A handler registered after
// OpenSSL's runs before it and releases the context in time.
SSLContext* contextToReleaseAtExit = nullptr;

void releaseContextAtExit() {
  if (contextToReleaseAtExit != nullptr) contextToReleaseAtExit->flush();
}

}  // namespace

SSLContext::SSLContext() = default;

SSLContext::~SSLContext() {
  if (contextToReleaseAtExit == this) contextToReleaseAtExit = nullptr;
  flush();
}

SSL_CTX* SSLContext::get(const std::string& url) {
  if (context != nullptr) return context;

  cat.debug("SSLContext::get");
  SSLContextProperties properties;

  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  static const bool releaseRegistered = (std::atexit(releaseContextAtExit) == 0);
  if (releaseRegistered) contextToReleaseAtExit = this;
  SslCtxPtr owned(SSL_CTX_new(TLS_client_method()));
  if (!owned) throw TELOException("Unable to create SSL CTX object");

  SSL_CTX* const built = owned.get();
  try {
    // TLS 1.0 alone no longer completes a handshake with anyone.
    if (SSL_CTX_set_min_proto_version(built, TLS1_2_VERSION) != 1) {
      throw TELOException("Unable to create SSL CTX object");
    }
    // Many servers close after "Connection: close" without the TLS closing
    // message: that is the end of the answer, not a failure.
    SSL_CTX_set_options(built, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Without read-ahead every TLS record costs two reads of the socket (its
    // header, then its body): some fifteen system calls for a resumed
    // command. Safe with the exchange's waits: each follows a WANT_READ of
    // the library, which it gives only when no whole record is buffered.
    SSL_CTX_set_read_ahead(built, 1);

    cat.debug("call SSL_CTX_load_verify_locations");
    sslCAFilesStatic = properties.sslCAFiles();
    if (SSL_CTX_load_verify_locations(built, nullptr, sslCAFilesStatic.c_str()) != 1) {
      throw TELOException(MsgCat::MSG7 + url);
    }
    // Every handshake's store context takes its issuer test from here.
    X509_STORE_set_check_issued(SSL_CTX_get_cert_store(built), SSLCertVerifyCallback::checkIssued);

    if (properties.useCertificateAndKey()) {
      useClientCertificateAndKeyFiles(built, properties);
    } else {
      const std::string proxyFile = properties.gridProxyFile();
      credentialFiles = {proxyFile};
      useClientProxyCertificateFile(built, proxyFile);
    }

    SSL_CTX_set_verify_depth(built, 5);
    SSL_CTX_set_cert_verify_callback(built, SSLCertVerifyCallbackFunction, nullptr);
    SSL_CTX_set_verify(built, SSL_VERIFY_PEER, SSLVerifyCallback::main);
    SSL_CTX_set_purpose(built, X509_PURPOSE_ANY);
  } catch (...) {
    owned.reset();
    // Errors of a failed build are its own; the next step starts clean.
    ERR_clear_error();
    throw;
  }
  SSLSessionCache::contextBuilt(built, sslCAFilesStatic, credentialFiles);
  // The member keeps it from here (a plain pointer: the class's layout is
  // part of the installed header) until flush() takes it back.
  context = owned.release();
  return context;
}

void SSLContext::flush() {
  SSLSessionCache::clear();
  sslCAFilesStatic.clear();
  wipe(passwordStatic);
  const SslCtxPtr released(std::exchange(context, nullptr));
}

const std::string& SSLContext::getSslCAFiles() { return sslCAFilesStatic; }

void SSLContext::useClientProxyCertificateFile(SSL_CTX* ctx, std::string path) {
  cat.debug("Entered useClientProxyCertificateFile method");
  BioPtr in(BIO_new(BIO_s_file()));
  if (!in) throw TELOException("Unable to open proxy certificate file " + path);
  if (BIO_read_filename(in.get(), path.c_str()) <= 0) {
    throw TELOException("Unable to read proxy certificate file " + path);
  }

  // Only what reading and installing this credential raises counts below,
  // not what an earlier step of the process left in the queue.
  ERR_clear_error();
  pem_password_cb* callback = SSL_CTX_get_default_passwd_cb(ctx);
  void* callbackData = SSL_CTX_get_default_passwd_cb_userdata(ctx);

  X509Ptr certificate(
      PEM_read_bio_X509(in.get(), nullptr, callback, callbackData));
  if (!certificate) throw TELOException("Unable to read proxy certificate");
  if (SSL_CTX_use_certificate(ctx, certificate.get()) <= 0) {
    throw TELOException("Unable to use proxy certificate");
  }
  SSLUtils::displayCertificate("Client", certificate.get());

  EvpPkeyPtr key(
      PEM_read_bio_PrivateKey(in.get(), nullptr, callback, callbackData));
  if (!key) throw TELOException("Unable to read private key");
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) <= 0) throw TELOException("Unable to use private key");
  if (ERR_peek_error() != 0) throw TELOException("Key/certificate mismatch");

  SSL_CTX_clear_extra_chain_certs(ctx);
  // Only the owner's certificate follows; anything after it is ignored.
  X509Ptr chain(
      PEM_read_bio_X509(in.get(), nullptr, callback, callbackData));
  if (!chain) {
    ERR_clear_error();
    throw TELOException("Unable to read proxy certificate file " + path);
  }
  SSLUtils::displayCertificate("Client", chain.get());
  if (SSL_CTX_add_extra_chain_cert(ctx, chain.get()) != 1) {
    throw TELOException("Unable to use proxy certificate");
  }
  chain.release();  // the context owns it now
}

void SSLContext::useClientCertificateAndKeyFiles(SSL_CTX* ctx, SSLContextProperties& properties) {
  cat.debug("Entered useClientCertificateAndKeyFiles method");
  if (properties.sslKeyPasswordPresent(passwordStatic)) {
    SSL_CTX_set_default_passwd_cb(ctx, getPasswordCallback);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
  }
  ERR_clear_error();

  // A credential that cannot be installed is reported here rather than
  // leaving a handshake to go on without one.
  const std::string certFile = properties.sslCertFile();
  credentialFiles = {certFile};
  if (SSL_CTX_use_certificate_file(ctx, certFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw TELOException("Unable to use certificate file " + certFile);
  }
  const std::string keyFile = properties.sslKey();
  credentialFiles.push_back(keyFile);
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    if (keyMismatchQueued()) throw TELOException("Key/certificate mismatch");
    throw TELOException("Unable to use private key file " + keyFile);
  }
  if (SSL_CTX_check_private_key(ctx) != 1) throw TELOException("Key/certificate mismatch");
}

int SSLContext::getPasswordCallback(char* buffer, int size, int /*rwflag*/, void* /*data*/) {
  if (buffer == nullptr || size <= 0) return 0;
  std::strncpy(buffer, passwordStatic.c_str(), static_cast<size_t>(size));
  buffer[size - 1] = '\0';
  return static_cast<int>(std::strlen(buffer));
}

}  // namespace info
}  // namespace zam
