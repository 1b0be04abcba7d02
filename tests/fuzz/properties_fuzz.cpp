// The properties reader: one file of key and value lines.
#include <cstdint>
#include <string>

#include "FuzzScratch.h"
#include <zaminfo/common/Properties.h>
#include <zaminfo/common/TELOException.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzzsupport::writeScratchFile("fuzz.props", data, size);
  zam::info::Properties properties("");
  properties.load(path);
  (void)properties.getProperty("XMLConverter", "");
  (void)properties.present("StreamProducer");
  return 0;
}
