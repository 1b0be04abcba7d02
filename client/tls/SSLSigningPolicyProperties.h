// The signing policy of one certificate authority, read from the CA
// directory's "<issuer hash>.signing_policy" file.
//
// Only the first access_id_CA, pos_rights and cond_subjects entries count;
// every other line is ignored. Lines are normalised first: outside double
// quotes each run of white space becomes one blank, and leading and trailing
// blanks go. An entry is "key second-field value", the value running to the
// end of the line, single quotes around it dropped. The entries are served
// by the inherited present() and getProperty().
#pragma once

#include <zaminfo/common/Export.h>

#include <string>
#include <vector>

#include <zaminfo/common/Properties.h>

typedef struct x509_st X509;

namespace zam {
namespace info {

class ZAMINFO_API SSLSigningPolicyProperties : public Properties {
 public:
  static const APILogging cat;

  // Loads the policy of the certificate's issuer from caDirectory. Throws
  // "Cannot find or open properties file: <path>" when it cannot be read.
  SSLSigningPolicyProperties(X509* certificate, const std::string& caDirectory);
  ~SSLSigningPolicyProperties() override;

  int load(const std::string& path) override;

  // The value split at blanks outside double quotes; the double quotes
  // themselves are dropped. Throws "Invalid parameter propertyName <key>".
  std::vector<std::string> getListProperty(std::string key);

  // Where the value of a normalised line begins (inside line itself); may
  // cut the line's closing single quote.
  char* getValueField(char* line) const;
  // Normalises line in place.
  void collapseSpaces(char* line) const;
};

}  // namespace info
}  // namespace zam
