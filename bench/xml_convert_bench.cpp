// Cost of converting one answer the way the command dispatch does: a fresh
// converter (which looks the properties set "telo" up), a parse validated
// against the response schema, and the result set or exception built.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <zaminfo/common/TELOException.h>
#include <zaminfo/response/ResultSet.h>
#include <zaminfo/response/XMLConverter.h>
#include <zaminfo/response/XMLScanner.h>

namespace {

using zam::info::ResultSet;
using zam::info::TELOException;
using zam::info::XMLConverter;

const std::string kOpen = "<response xmlns=\"urn:tarnmin:telo:response:1\">";

std::string resultSet(int rows) {
  std::string xml = kOpen + "<resultSet><rowMetaData><column>connectionId</column>"
                            "<column>name</column></rowMetaData>";
  for (int i = 0; i < rows; ++i)
    xml += "<row><value>" + std::to_string(i) + "</value><value>row text</value></row>";
  return xml + "</resultSet></response>";
}

void convertResultSet(benchmark::State& state) {
  const std::string answer = resultSet(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    ResultSet result;
    XMLConverter().convertXMLResponse(result, answer);
    benchmark::DoNotOptimize(result.size());
  }
}
BENCHMARK(convertResultSet)->Arg(1)->Arg(100)->Arg(10000);

void convertReport(benchmark::State& state) {
  const std::string answer =
      kOpen + "<XMLException type=\"T\" source=\"Servlet\" isRecoverable=\"false\">"
              "<message>A</message><cause><message>B</message><cause><message>C</message>"
              "</cause></cause></XMLException></response>";
  for (auto _ : state) {
    ResultSet result;
    try {
      XMLConverter().convertXMLResponse(result, answer);
    } catch (const TELOException& e) {
      benchmark::DoNotOptimize(e.what());
    }
  }
}
BENCHMARK(convertReport);

// Refusing an answer nested 100,000 levels deep, which the parser alone
// would take seconds over; beside it, the depth scan of an ordinary answer
// of 100 rows, the check's cost on every answer.
void refuseDeepAnswer(benchmark::State& state) {
  std::string answer = kOpen;
  for (int i = 0; i < 100000; ++i) answer += "<cause>";
  for (auto _ : state) {
    ResultSet result;
    try {
      XMLConverter().convertXMLResponse(result, answer);
    } catch (const TELOException& e) {
      benchmark::DoNotOptimize(e.what());
    }
  }
}
BENCHMARK(refuseDeepAnswer)->Unit(benchmark::kMillisecond);

void scanDepthOfResultSet(benchmark::State& state) {
  const std::string answer = resultSet(100);
  for (auto _ : state) benchmark::DoNotOptimize(zam::info::XMLScanner::deepest(answer));
}
BENCHMARK(scanDepthOfResultSet);

}  // namespace

int main(int argc, char** argv) {
  // A properties set "telo" naming the project's schema, in a scratch
  // directory removed at the end.
  std::string dir = (std::filesystem::temp_directory_path() / "tarnmin-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  std::ofstream(dir + "/telo.props") << "XMLConverter = " TARNMIN_SOURCE_DIR
                                        "/client/response/telo-response.xsd\n";
  ::setenv("TELO_PROPS", dir.c_str(), 1);
  // A file changed in the last two seconds is read again for every answer
  // (its time stamps prove nothing yet); sites change theirs rarely.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(dir);
  return 0;
}
