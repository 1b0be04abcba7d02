// Converts the answer held in the file argv[1] with a fresh XMLConverter, as
// the command dispatch does, and prints "rows <n>" or "exception <what()>".
// Lets tests look at what the converter logs under a chosen
// TELO_API_LOGGING, which is settled once per process.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include <zaminfo/common/TELOException.h>
#include <zaminfo/response/ResultSet.h>
#include <zaminfo/response/XMLConverter.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: xmlconvert_probe ANSWER_FILE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream answer;
  answer << in.rdbuf();
  try {
    zam::info::ResultSet result;
    zam::info::XMLConverter converter;
    converter.convertXMLResponse(result, answer.str());
    std::cout << "rows " << result.size() << "\n";
  } catch (const zam::info::TELOException& failure) {
    std::cout << "exception " << failure.what() << "\n";
  }
  return 0;
}
