// Loads the properties file given as the first argument into a reader
// without a name, then reports for each further argument whether it is
// present; so a test can watch what the load writes to the log.
#include <cstdio>

#include <zaminfo/common/Properties.h>
#include <zaminfo/common/TELOException.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  try {
    zam::info::Properties properties("");
    properties.load(argv[1]);
    for (int i = 2; i < argc; ++i) {
      std::printf("%s %s\n", argv[i], properties.present(argv[i]) ? "present" : "absent");
    }
  } catch (const zam::info::TELOException& e) {
    std::printf("exception: %s\n", e.what());
    return 1;
  }
  return 0;
}
