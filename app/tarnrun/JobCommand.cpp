#include "tarnrun/JobCommand.h"

#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tarnrun {

int JobCommand::spawn(const StartEnvironment& env, const sigset_t& mask) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setsigmask(&attributes, &mask);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t child = -1;
  const int spawned = posix_spawnp(&child, words_[0], nullptr, &attributes, words_, env.envp());
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    std::fprintf(stderr, "tarnrun: cannot run %s: %s\n", words_[0], std::strerror(spawned));
    return spawned;
  }
  pid_ = child;
  return 0;
}

std::string JobCommand::quotedLine() const {
  std::string line;
  for (char* const* word = words_; *word != nullptr; ++word) {
    if (!line.empty()) line += ' ';
    const std::string text = *word;
    // "=" in the first word would read back as an assignment.
    const char* safe = line.empty() ? "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                      "0123456789@%_+:,./-"
                                    : "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                      "0123456789@%_+=:,./-";
    const bool plain = !text.empty() && text.find_first_not_of(safe) == std::string::npos;
    if (plain) {
      line += text;
      continue;
    }
    line += '\'';
    for (char c : text) {
      if (c == '\'') {
        line += "'\\''";
      } else {
        line += c;
      }
    }
    line += '\'';
  }
  return line;
}

std::string JobCommand::resolvedPath(const StartEnvironment& env) const {
  const std::string command = words_[0];
  std::string found = command;
  if (command.find('/') == std::string::npos) {
    std::string path;
    if (const char* value = env.get("PATH")) {
      path = value;
    } else {
      char fallback[256] = "";
      confstr(_CS_PATH, fallback, sizeof fallback);
      path = fallback;
    }
    for (size_t start = 0;;) {
      const size_t colon = path.find(':', start);
      std::string dir = path.substr(start, colon == std::string::npos ? colon : colon - start);
      if (dir.empty()) dir = ".";
      const std::string candidate = dir + "/" + command;
      struct stat info;
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        found = candidate;
        break;
      }
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  const std::unique_ptr<char, void (*)(void*)> real(::realpath(found.c_str(), nullptr), std::free);
  return real ? std::string(real.get()) : found;
}

}  // namespace tarnrun
