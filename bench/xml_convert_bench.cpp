// Cost of converting one answer the way the command dispatch does: a fresh
// converter (which looks the properties set "telo" up), a parse validated
// against the response schema, and the result set or exception built.
//
// Before the timed benchmarks it prints two sets of figures:
// - the conversion's peak heap memory for the largest answer of small rows
//   the client accepts (16 MiB), as the high-water mark of the heap above its
//   level just before the call (the answer itself is built before and not
//   counted), beside the finished result set's own size (what freeing it
//   gives back); goal: a peak of at most 1.5 times that size;
// - the time of refusing a 100,000-level answer hidden in an internal entity
//   (and one written with character references, which no scan of the text
//   sees), as a ratio to refusing a plain 100,000-level answer of the same
//   kind; goal: at most 2.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <zaminfo/common/TELOException.h>
#include <zaminfo/response/ResultSet.h>
#include <zaminfo/response/XMLConverter.h>
#include <zaminfo/response/XMLScanner.h>

// Heap accounting: the global operator new and delete of the whole process
// (this program, the client library and the XML parser, whose memory
// manager allocates through ::operator new) are replaced by these, which
// count every block at its usable size, the bytes malloc really holds for
// it. Blocks the C library or the parser obtain with malloc itself are not
// seen; the conversion takes none worth counting (the parser's transcoded
// strings and buffers all come through its memory manager). The counting
// costs every allocation two atomic operations, in the timed benchmarks too.
namespace heap {

std::atomic<size_t> inUse{0};
std::atomic<size_t> peak{0};

void taken(void* block) {
  const size_t now = inUse += malloc_usable_size(block);
  size_t high = peak.load(std::memory_order_relaxed);
  while (now > high && !peak.compare_exchange_weak(high, now)) {
  }
}

void given(void* block) { inUse -= malloc_usable_size(block); }

void* take(size_t size, size_t alignment) {
  if (size == 0) size = 1;
  void* block = alignment <= alignof(std::max_align_t)
                    ? std::malloc(size)
                    : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  if (block != nullptr) taken(block);
  return block;
}

void give(void* block) {
  if (block == nullptr) return;
  given(block);
  std::free(block);
}

// Starts a measurement: the high-water mark is brought down to the level now.
size_t level() {
  const size_t now = inUse.load();
  peak.store(now);
  return now;
}

}  // namespace heap

void* operator new(size_t size) {
  void* block = heap::take(size, 0);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, std::align_val_t alignment) {
  void* block = heap::take(size, static_cast<size_t>(alignment));
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
void* operator new[](size_t size, std::align_val_t alignment) { return operator new(size, alignment); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return heap::take(size, 0); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return heap::take(size, 0); }
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return heap::take(size, static_cast<size_t>(alignment));
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return heap::take(size, static_cast<size_t>(alignment));
}
void operator delete(void* block) noexcept { heap::give(block); }
void operator delete[](void* block) noexcept { heap::give(block); }
void operator delete(void* block, size_t) noexcept { heap::give(block); }
void operator delete[](void* block, size_t) noexcept { heap::give(block); }
void operator delete(void* block, std::align_val_t) noexcept { heap::give(block); }
void operator delete[](void* block, std::align_val_t) noexcept { heap::give(block); }
void operator delete(void* block, size_t, std::align_val_t) noexcept { heap::give(block); }
void operator delete[](void* block, size_t, std::align_val_t) noexcept { heap::give(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { heap::give(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { heap::give(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  heap::give(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  heap::give(block);
}

namespace {

using zam::info::ResultSet;
using zam::info::TELOException;
using zam::info::XMLConverter;

const std::string kOpen = "<response xmlns=\"urn:tarnmin:telo:response:1\">";

const std::string kHead = kOpen + "<resultSet><rowMetaData><column>connectionId</column>"
                                  "<column>name</column></rowMetaData>";
const std::string kTail = "</resultSet></response>";

std::string row(int i) {
  return "<row><value>" + std::to_string(i) + "</value><value>row text</value></row>";
}

std::string resultSet(int rows) {
  std::string xml = kHead;
  for (int i = 0; i < rows; ++i) xml += row(i);
  return xml + kTail;
}

// As many small rows as the client accepts in one answer.
std::string largestResultSet() {
  const size_t limit = 16 * 1024 * 1024;
  std::string xml = kHead;
  xml.reserve(limit);
  for (int i = 0;; ++i) {
    const std::string next = row(i);
    if (xml.size() + next.size() + kTail.size() > limit) break;
    xml += next;
  }
  return xml + kTail;
}

std::string nestedPlainly(int levels) {
  std::string xml = kOpen;
  for (int i = 0; i < levels; ++i) xml += "<cause>";
  return xml;
}

// levels <cause> elements in an internal entity, written as they are or, so
// that no scan of the text sees them, with character references for "<";
// referenced from the report, or (referenced false) only declared, which
// leaves the cost of reading the answer without that of its depth.
std::string nestedInEntity(int levels, bool byReference, bool referenced = true) {
  const std::string open = byReference ? "&#60;cause>" : "<cause>";
  const std::string close = byReference ? "&#60;/cause>" : "</cause>";
  std::string value;
  for (int i = 0; i < levels; ++i) value += open;
  for (int i = 0; i < levels; ++i) value += close;
  return "<!DOCTYPE response [<!ENTITY deep \"" + value + "\">]>" + kOpen +
         "<XMLException><message>m</message>" + (referenced ? "&deep;" : "") +
         "</XMLException></response>";
}

void refuse(const std::string& answer) {
  ResultSet result;
  try {
    XMLConverter().convertXMLResponse(result, answer);
  } catch (const TELOException& e) {
    benchmark::DoNotOptimize(e.what());
  }
}

// The median time of refusing answer, in seconds.
double refusalTime(const std::string& answer, int rounds) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    refuse(answer);
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void printMemoryFigures() {
  const std::string answer = largestResultSet();
  {
    ResultSet warm;  // the parser, its grammar and the properties, once
    XMLConverter().convertXMLResponse(warm, resultSet(10));
  }
  ResultSet result;
  const size_t before = heap::level();
  XMLConverter().convertXMLResponse(result, answer);
  const size_t peak = heap::peak.load() - before;
  const size_t after = heap::inUse.load();
  result = ResultSet();
  const size_t own = after - heap::inUse.load();
  const double mib = 1024.0 * 1024.0;
  std::printf("memory: answer of %d rows, %.1f MiB; conversion peak %.1f MiB above the level "
              "before; result set %.1f MiB (%.2f x the answer); peak / result set %.2f "
              "(goal <= 1.5); kept by the parser afterwards %.1f MiB\n",
              static_cast<int>((answer.size() - kHead.size() - kTail.size()) / row(0).size()),
              answer.size() / mib, peak / mib, own / mib, static_cast<double>(own) / answer.size(),
              static_cast<double>(peak) / own, (after - own - before) / mib);
}

void printRefusalFigures() {
  const int levels = 100000;
  const int rounds = 15;
  const std::string plain = nestedPlainly(levels);
  refuse(plain);  // warm up
  const double floor = refusalTime(plain, rounds);
  std::printf("refusal of 100,000 levels (median of %d): plain %.3f ms (%.0f KiB, refused after "
              "its first 257 tags)\n",
              rounds, floor * 1e3, plain.size() / 1024.0);
  struct Kind {
    const char* name;
    bool byReference;
  };
  for (const Kind kind : {Kind{"in an entity", false}, Kind{"in an entity of character references", true}}) {
    const std::string hidden = nestedInEntity(levels, kind.byReference);
    const double time = refusalTime(hidden, rounds);
    // What reading the same answer costs when its entity is not expanded,
    // and the refusal of twice the levels: the refusal is linear in the size.
    const double read = refusalTime(nestedInEntity(levels, kind.byReference, false), rounds);
    const double twice = refusalTime(nestedInEntity(2 * levels, kind.byReference), rounds);
    // The goal is for an entity written out; one of character references
    // is seen only by the parse, whose refusal is linear in the size.
    std::printf("  %s: %.3f ms (%.0f KiB), ratio to plain %.1f%s; ratio to reading "
                "the same answer without expanding it %.2f; 200,000 levels / 100,000 %.2f\n",
                kind.name, time * 1e3, hidden.size() / 1024.0, time / floor,
                kind.byReference ? "" : " (goal <= 2)", time / read, twice / time);
  }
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

  printMemoryFigures();
  printRefusalFigures();
  std::fflush(stdout);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(dir);
  return 0;
}
