// A scratch directory for one test, removed with everything in it.
#pragma once

#include <string>

namespace testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes text to path()/name and returns the full path.
  std::string write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

// Writes telo.props into dir with the given servlet URL and the project's
// response schema, and sets TELO_PROPS to dir.
void useTeloProps(const TempDir& dir, const std::string& streamProducerURL);

// The project's response schema.
std::string responseSchemaPath();

// The whole of the file at path, as bytes; empty when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace testsupport
