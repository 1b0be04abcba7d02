// The environment tarnrun was started with, copied before anything (the
// library's site discovery) may add to it: the command gets it as it was,
// and tarnrun's own lookups read it.
#pragma once

#include <string>
#include <vector>

namespace tarnrun {

class StartEnvironment {
 public:
  // Copies environ; call before the library is first used.
  StartEnvironment();
  StartEnvironment(const StartEnvironment&) = delete;
  StartEnvironment& operator=(const StartEnvironment&) = delete;

  // The copy as an envp for the command: valid while this object lives.
  char* const* envp() const { return pointers_.data(); }

  // Sets name to value in the copy (replacing it when it was set): what
  // tarnrun adds for the command, TARN_JOB_ID.
  void set(const std::string& name, const std::string& value);

  // A variable's value, nullptr when it was not set.
  const char* get(const std::string& name) const;

  // The spool directory: given (--spool) when not empty, else
  // $XDG_STATE_HOME/tarnrun, else ~/.local/state/tarnrun. Empty when there
  // is no home to put it in.
  std::string spoolDirectory(const std::string& given) const;

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

}  // namespace tarnrun
