#include <zaminfo/common/Properties.h>

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <zaminfo/common/Environment.h>
#include <zaminfo/common/FileIdentity.h>
#include <zaminfo/common/MsgCat.h>
#include <zaminfo/common/TELOException.h>

namespace zam {
namespace info {

const APILogging Properties::cat{"Properties"};

namespace {

const size_t kLineChunk = 255;

// Keys whose values are secrets (the client key's password) are never
// written to the log in the clear.
bool holdsSecret(const std::string& key) {
  static const char kWord[] = "password";
  const size_t n = sizeof kWord - 1;
  for (size_t i = 0; i + n <= key.size(); ++i) {
    if (strncasecmp(key.c_str() + i, kWord, n) == 0) return true;
  }
  return false;
}

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

// The entries of named properties files as last read, with the identity the
// file had just before that read. Every producer construction and every
// answer opens "telo" again; reading it cost more than parsing a small
// answer, so an unchanged file is served from here.
struct ReadCopy {
  FileIdentity identity;
  bool settled = false;  // the identity proves the copy current while equal
  std::map<std::string, std::string> entries;
};

std::mutex readCopiesMutex;
std::map<std::string, ReadCopy>& readCopies() {
  static std::map<std::string, ReadCopy> copies;
  return copies;
}

}  // namespace

Properties::Properties(const std::string& name) {
  if (name.empty()) return;
  const char* directory = Environment::getenv("TELO_PROPS");
  if (directory == nullptr) throw TELOException(MsgCat::MSG11 + name);
  const std::string path = std::string(directory) + "/" + name + ".props";

  // The identity is taken before the read: a change while reading then
  // shows as a different identity next time, and the file is read again.
  const int64_t takenAt = FileIdentity::now();
  const FileIdentity identity = FileIdentity::of(path);
  if (identity.exists()) {
    const std::lock_guard<std::mutex> lock(readCopiesMutex);
    const auto found = readCopies().find(path);
    if (found != readCopies().end() && found->second.settled &&
        found->second.identity == identity) {
      entries = found->second.entries;
      return;
    }
  }

  // Qualified: a derived reader's load is not the one meant here.
  Properties::load(path);
  if (!identity.exists()) return;
  const std::lock_guard<std::mutex> lock(readCopiesMutex);
  ReadCopy& copy = readCopies()[path];
  copy.identity = identity;
  copy.settled = identity.settledAt(takenAt);
  copy.entries = entries;
}

Properties::~Properties() = default;

long Properties::getLine(char** buffer, size_t* capacity, FILE* file) {
  if (file == nullptr || buffer == nullptr || capacity == nullptr || std::ferror(file)) return -1;
  if (*buffer == nullptr) {
    *buffer = static_cast<char*>(std::malloc(kLineChunk));
    if (*buffer == nullptr) return -1;
    *capacity = kLineChunk;
  }

  size_t length = 0;
  bool escaped = false;
  if (*capacity > 0) (*buffer)[0] = '\0';
  int c;
  while ((c = std::fgetc(file)) != EOF) {
    if (c == '\\' && !escaped) {
      escaped = true;
      continue;
    }
    if (length + 2 > *capacity) {
      // Grown into a new buffer so that a failed allocation leaves the
      // caller's buffer (and what it holds) intact.
      const size_t grown = *capacity + kLineChunk;
      char* bigger = static_cast<char*>(std::malloc(grown));
      if (bigger == nullptr) return -1;
      if (length > 0) std::memcpy(bigger, *buffer, length);
      std::free(*buffer);
      *buffer = bigger;
      *capacity = grown;
    }
    if (c == '\n' && escaped) {
      // A continued line: the state stays escaped, so blank lines that
      // follow at once are swallowed as well.
      continue;
    }
    (*buffer)[length++] = static_cast<char>(c);
    (*buffer)[length] = '\0';
    escaped = false;
    if (c == '\n') return static_cast<long>(std::strlen(*buffer));
  }
  if (std::ferror(file)) return -1;
  return *capacity > 0 ? static_cast<long>(std::strlen(*buffer)) : 0;
}

int Properties::load(const std::string& path) {
  cat.debug("Entering load");
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "r"));
  if (!file) throw TELOException(MsgCat::MSG11 + path);

  struct Buffer {
    char* text = nullptr;
    size_t capacity = 0;
    ~Buffer() { std::free(text); }
  } line;

  while (getLine(&line.text, &line.capacity, file.get()) > 0) {
    std::string key;
    std::string value;
    bool inKey = true;
    bool comment = false;
    for (const char* p = line.text; *p != '\0'; ++p) {
      const char c = *p;
      if (comment) continue;
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
      if (c == '!' || c == '#') {
        comment = true;
      } else if ((c == ':' || c == '=') && inKey) {
        inKey = false;
      } else if (inKey) {
        key += c;
      } else {
        value += c;
      }
    }
    if (comment || key.empty()) continue;
    cat.debug("Key = " + key + ", value = " + (holdsSecret(key) ? "********" : value));
    entries[key] = value;
  }

  const int status = std::fclose(file.release());
  cat.debug("Exiting load");
  return status;
}

std::string Properties::getProperty(const std::string& key) const {
  const auto it = entries.find(key);
  if (it == entries.end()) throw TELOException(MsgCat::MSG103 + " " + key);
  return it->second;
}

std::string Properties::getProperty(const std::string& key,
                                    const std::string& defaultValue) const {
  const auto it = entries.find(key);
  return it == entries.end() ? defaultValue : it->second;
}

bool Properties::present(const std::string& key) const {
  const bool found = entries.find(key) != entries.end();
  cat.debug(key + (found ? " present" : " absent"));
  return found;
}

}  // namespace info
}  // namespace zam
