// The one way the library owns OpenSSL objects: a std::unique_ptr with the
// library's own free function. Internal: included by the library's sources
// only, never installed (OpenSSL appears in no installed header).
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

namespace zam {
namespace info {

// auto: some free functions return int (BIO_free), most return nothing.
template <typename T, auto Free>
struct OpenSslFree {
  void operator()(T* handle) const { Free(handle); }
};

// Memory the library hands out for the caller to free (OPENSSL_free is a
// macro, so it cannot be a template argument).
struct OpenSslMemoryFree {
  void operator()(void* memory) const { OPENSSL_free(memory); }
};
template <typename T>
using OpenSslMemory = std::unique_ptr<T, OpenSslMemoryFree>;

using BioPtr = std::unique_ptr<BIO, OpenSslFree<BIO, BIO_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSslFree<BIGNUM, BN_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY, EVP_PKEY_free>>;
using GeneralNamesPtr =
    std::unique_ptr<GENERAL_NAMES, OpenSslFree<GENERAL_NAMES, GENERAL_NAMES_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, OpenSslFree<SSL_CTX, SSL_CTX_free>>;
using SslSessionPtr = std::unique_ptr<SSL_SESSION, OpenSslFree<SSL_SESSION, SSL_SESSION_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslFree<X509, X509_free>>;
using X509ObjectPtr = std::unique_ptr<X509_OBJECT, OpenSslFree<X509_OBJECT, X509_OBJECT_free>>;

}  // namespace info
}  // namespace zam
