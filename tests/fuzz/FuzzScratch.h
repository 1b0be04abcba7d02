// A scratch directory for one fuzz process, made on first use and removed
// when the process exits; and writing a file in it.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace fuzzsupport {

inline const std::string& scratchDirectory() {
  struct Scratch {
    Scratch() : path((std::filesystem::temp_directory_path() / "tarnmin-fuzz-XXXXXX").string()) {
      if (::mkdtemp(path.data()) == nullptr) std::abort();
    }
    ~Scratch() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
    std::string path;
  };
  static const Scratch scratch;
  return scratch.path;
}

// Replaces the file name in the scratch directory with size bytes of data.
inline std::string writeScratchFile(const std::string& name, const uint8_t* data, size_t size) {
  const std::string path = scratchDirectory() + "/" + name;
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
  return path;
}

}  // namespace fuzzsupport
