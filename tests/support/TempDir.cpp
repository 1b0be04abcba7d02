/*
 * Creates a uniquely named directory, writes files into it and deletes the whole tree on
 * destruction; useTeloProps() builds on it to point the TELO_PROPS variable at a test's own
 * settings.
 */
#include "support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tarnmin-test-XXXXXX").string();
  // mkdtemp replaces the six X's in place, so pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code remove_all reports failures there instead of throwing, which in a
  // destructor would end the program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& text) const {
  const std::string full = path_ + "/" + name;
  std::ofstream out(full, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + full);
  return full;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string responseSchemaPath() {
  return std::string(TARNMIN_SOURCE_DIR) + "/client/response/telo-response.xsd";
}

// The variable names the directory, not the file, and each call overwrites the value an earlier
// test left.
void useTeloProps(const TempDir& dir, const std::string& streamProducerURL) {
  dir.write("telo.props", "StreamProducer = " + streamProducerURL +
                              "\nXMLConverter = " + responseSchemaPath() + "\n");
  ::setenv("TELO_PROPS", dir.path().c_str(), 1);
}

}  // namespace testsupport
