// Writes log lines whose visibility depends on TELO_API_LOGGING, as read
// once when the process started.
//   log_probe levels   one WARN, INFO and DEBUG line in each form
//   log_probe long     a 1500-character message, printf-style and string form
//   log_probe newline  a message that ends in a line feed
//   log_probe late     sets TELO_API_LOGGING=debug first, then logs
#include <cstdlib>
#include <cstring>
#include <string>

#include <zaminfo/common/APILogging.h>

namespace {
const zam::info::APILogging cat{"Probe"};
}

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "levels";
  if (mode == "levels") {
    cat.warn("w%d", 1);
    cat.info("i%d", 1);
    cat.debug("d%d", 1);
    cat.warn(std::string("w2"));
    cat.info(std::string("i2"));
    cat.debug(std::string("d2"));
  } else if (mode == "long") {
    const std::string text(1500, 'x');
    cat.warn("%s", text.c_str());
    cat.warn(text);
  } else if (mode == "newline") {
    cat.warn("ends\n");
  } else if (mode == "late") {
    setenv("TELO_API_LOGGING", "debug", 1);
    cat.warn("late");
  }
  return 0;
}
