/*
 * Keeps the environment as NAME=VALUE strings with a null-terminated pointer array over them;
 * lookups scan the strings, and set() rebuilds the array, so fetch envp() and get() results after
 * the last set().
 */
#include "tarnrun/StartEnvironment.h"

#include <pwd.h>
#include <unistd.h>

extern char** environ;

namespace tarnrun {

StartEnvironment::StartEnvironment() {
  for (char** entry = environ; *entry != nullptr; ++entry) entries_.emplace_back(*entry);
  // Only once every string is in place: growing entries_ moves the strings, and short ones carry
  // their characters with them.
  for (std::string& entry : entries_) pointers_.push_back(&entry[0]);
  pointers_.push_back(nullptr);
}

void StartEnvironment::set(const std::string& name, const std::string& value) {
  const std::string entry = name + "=" + value;
  bool replaced = false;
  for (std::string& existing : entries_) {
    // The "=" is part of the match, so setting HOME leaves HOMEDIR=x alone; duplicates are all
    // replaced.
    if (existing.compare(0, name.size() + 1, name + "=") == 0) {
      existing = entry;
      replaced = true;
    }
  }
  if (!replaced) entries_.push_back(entry);
  pointers_.clear();
  for (std::string& e : entries_) pointers_.push_back(&e[0]);
  pointers_.push_back(nullptr);
}

const char* StartEnvironment::get(const std::string& name) const {
  for (const std::string& entry : entries_) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
        entry[name.size()] == '=') {
      // For HOME=/x and a name of 4 characters this points at offset 5, "/x".
      return entry.c_str() + name.size() + 1;
    }
  }
  return nullptr;
}

std::string StartEnvironment::spoolDirectory(const std::string& given) const {
  if (!given.empty()) return given;
  const char* state = get("XDG_STATE_HOME");
  // Relative values are to be ignored, as for every XDG base directory.
  if (state != nullptr && state[0] == '/') return std::string(state) + "/tarnrun";
  std::string home;
  if (const char* value = get("HOME")) home = value;
  // An empty HOME counts as unset here.
  if (home.empty()) {
    if (const passwd* entry = ::getpwuid(::getuid())) home = entry->pw_dir;
  }
  if (home.empty()) return "";
  return home + "/.local/state/tarnrun";
}

}  // namespace tarnrun
