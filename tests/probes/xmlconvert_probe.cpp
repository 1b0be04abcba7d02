// Converts the answer held in the file argv[1] with a fresh XMLConverter, as
// the command dispatch does, and prints "rows <n>" or "exception <what()>".
// Lets tests look at what the converter logs under a chosen
// TELO_API_LOGGING, which is settled once per process.
//
// With a thread count as argv[2], that many threads convert the answer at
// once, each with its own converter, and each prints its line: the first
// conversions of a fresh process, which set the parser up, meet for real.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zaminfo/common/TELOException.h>
#include <zaminfo/response/ResultSet.h>
#include <zaminfo/response/XMLConverter.h>

namespace {

std::string convert(const std::string& answer) {
  try {
    zam::info::ResultSet result;
    zam::info::XMLConverter converter;
    converter.convertXMLResponse(result, answer);
    return "rows " + std::to_string(result.size());
  } catch (const zam::info::TELOException& failure) {
    return std::string("exception ") + failure.what();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: xmlconvert_probe ANSWER_FILE [THREADS]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream read;
  read << in.rdbuf();
  const std::string answer = read.str();
  if (argc == 2) {
    std::cout << convert(answer) << "\n";
    return 0;
  }

  const int count = std::atoi(argv[2]);
  std::vector<std::string> lines(count > 0 ? count : 0);
  std::mutex mutex;
  std::condition_variable ready;
  int waiting = 0;
  bool go = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      {
        // All start together, once every thread exists.
        std::unique_lock<std::mutex> lock(mutex);
        if (++waiting == count) {
          go = true;
          ready.notify_all();
        }
        ready.wait(lock, [&] { return go; });
      }
      lines[i] = convert(answer);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& line : lines) std::cout << line << "\n";
  return 0;
}
