#include <zaminfo/tls/SSLSigningPolicyProperties.h>

#include <openssl/x509.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <zaminfo/common/MsgCat.h>
#include <zaminfo/common/TELOException.h>

namespace zam {
namespace info {

const APILogging SSLSigningPolicyProperties::cat{"SSLSigningPolicyProperties"};

namespace {

// The policy file's name was historically formatted into a 255-byte buffer.
// A longer name is refused whole rather than cut, so that a truncated path
// can never open some other file.
const size_t MAX_POLICY_PATH = 254;

const char* const POLICY_KEYS[] = {"access_id_CA", "pos_rights", "cond_subjects"};

}  // namespace

SSLSigningPolicyProperties::SSLSigningPolicyProperties(X509* certificate,
                                                       const std::string& caDirectory)
    : Properties("") {
  int ok = 0;
  const unsigned long hash =
      X509_NAME_hash_ex(X509_get_issuer_name(certificate), nullptr, nullptr, &ok);
  char name[32];
  std::snprintf(name, sizeof name, "/%08lx.signing_policy", ok ? hash : 0UL);
  const std::string path = caDirectory + name;
  cat.debug("File is %s", path.c_str());
  if (!ok || path.size() > MAX_POLICY_PATH) throw TELOException(MsgCat::MSG11 + path);
  load(path);
}

SSLSigningPolicyProperties::~SSLSigningPolicyProperties() = default;

int SSLSigningPolicyProperties::load(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) throw TELOException(MsgCat::MSG11 + path);

  char* line = nullptr;
  size_t capacity = 0;
  // A read error ends the file quietly: what was read so far stands.
  while (Properties::getLine(&line, &capacity, file) > 0) {
    collapseSpaces(line);
    for (const char* key : POLICY_KEYS) {
      const size_t length = std::strlen(key);
      if (std::strncmp(line, key, length) != 0 || line[length] != ' ') continue;
      if (entries.count(key) != 0) continue;  // the first entry wins
      const std::string value = getValueField(line);
      entries[key] = value;
      cat.debug("Key = %s, value = %s", key, value.c_str());
    }
  }
  std::free(line);
  return std::fclose(file);
}

std::vector<std::string> SSLSigningPolicyProperties::getListProperty(std::string key) {
  auto it = entries.find(key);
  if (it == entries.end()) throw TELOException(MsgCat::MSG103 + " " + key);

  std::vector<std::string> list;
  std::string element;
  bool quoted = false;
  for (char c : it->second) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ' ' && !quoted) {
      list.push_back(element);  // kept even when empty ("" "x" gives two)
      element.clear();
    } else {
      element += c;
    }
  }
  if (!element.empty()) list.push_back(element);

  if (cat.debugEnabled()) {
    for (const std::string& e : list) cat.debug("List element: " + e);
  }
  return list;
}

char* SSLSigningPolicyProperties::getValueField(char* line) const {
  bool quoted = false;
  int blanks = 0;
  for (char* p = line; *p != '\0'; ++p) {
    if (*p == '"') {
      quoted = !quoted;
    } else if (*p == ' ' && !quoted && ++blanks == 2) {
      char* value = p + 1;
      char* last = line + std::strlen(line) - 1;
      if (*value == '\'' && *last == '\'') {
        *last = '\0';
        // A value that is one lone quote is that quote and its own closing
        // one: it becomes empty instead of starting past the terminator.
        if (value != last) ++value;
      }
      return value;
    }
  }
  return line + std::strlen(line);
}

void SSLSigningPolicyProperties::collapseSpaces(char* line) const {
  bool quoted = false;
  char* out = line;
  for (const char* in = line; *in != '\0'; ++in) {
    const unsigned char c = static_cast<unsigned char>(*in);
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && std::isspace(c)) {
      // Only the last white-space character of a run survives, as a blank.
      if (std::isspace(static_cast<unsigned char>(in[1]))) continue;
      *out++ = ' ';
      continue;
    }
    *out++ = *in;
  }
  *out = '\0';

  if (line[0] == ' ') std::memmove(line, line + 1, std::strlen(line));
  size_t length = std::strlen(line);
  while (length > 0 && line[length - 1] == ' ') line[--length] = '\0';
}

}  // namespace info
}  // namespace zam
