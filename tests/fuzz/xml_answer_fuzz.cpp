// The conversion of an answer with the project's response schema: the
// HTML and depth checks, the validated parse, the result set or the report.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "FuzzScratch.h"
#include <zaminfo/common/TELOException.h>
#include <zaminfo/response/ResultSet.h>
#include <zaminfo/response/XMLConverter.h>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& dir = fuzzsupport::scratchDirectory();
  std::ofstream(dir + "/telo.props")
      << "StreamProducer = http://127.0.0.1:9/unused\n"
         "XMLConverter = " TARNMIN_SOURCE_DIR "/client/response/telo-response.xsd\n";
  ::setenv("TELO_PROPS", dir.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string answer(reinterpret_cast<const char*>(data), size);
  zam::info::ResultSet result;
  try {
    zam::info::XMLConverter().convertXMLResponse(result, answer);
    for (int row = 0; row < result.size(); ++row) {
      result.next();
      for (int column = 1; column <= result.getMetaData().getColumnCount(); ++column) {
        (void)result.getString(column);
      }
    }
  } catch (const zam::info::TELOException&) {
  }
  return 0;
}
