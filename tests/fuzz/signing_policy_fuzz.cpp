// The signing-policy reader: the policy file of one CA, as the server
// verification reads it.
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "FuzzScratch.h"
#include <zaminfo/common/TELOException.h>
#include <zaminfo/tls/SSLSigningPolicyProperties.h>

namespace {

X509* certificate = nullptr;
std::string policyName;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A certificate is only asked for its issuer's name and hash.
  certificate = X509_new();
  X509_NAME* issuer = X509_NAME_new();
  X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Fuzz CA"), -1, -1, 0);
  X509_set_issuer_name(certificate, issuer);
  X509_NAME_free(issuer);
  char name[32];
  std::snprintf(name, sizeof name, "%08lx.signing_policy",
                X509_NAME_hash_ex(X509_get_issuer_name(certificate), nullptr, nullptr, nullptr));
  policyName = name;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::writeScratchFile(policyName, data, size);
  try {
    zam::info::SSLSigningPolicyProperties policy(certificate, fuzzsupport::scratchDirectory());
    for (const char* key : {"access_id_CA", "pos_rights", "cond_subjects"}) {
      if (policy.present(key)) (void)policy.getListProperty(key);
    }
  } catch (const zam::info::TELOException&) {
  }
  return 0;
}
