// The one way the service owns OpenSSL objects: a std::unique_ptr with the
// library's own free function.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <memory>

namespace telod {

template <typename T, void (*Free)(T*)>
struct OpenSslFree {
  void operator()(T* handle) const { Free(handle); }
};

using SslCtxPtr = std::unique_ptr<SSL_CTX, OpenSslFree<SSL_CTX, SSL_CTX_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, OpenSslFree<X509_STORE, X509_STORE_free>>;
using EvpMdPtr = std::unique_ptr<EVP_MD, OpenSslFree<EVP_MD, EVP_MD_free>>;

}  // namespace telod
