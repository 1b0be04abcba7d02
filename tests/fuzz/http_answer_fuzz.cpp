// The reading of an answer: the header split and its limits over reads of
// any size (the first input byte picks the read size), then the header's
// removal and the chunked decoding.
#include <algorithm>
#include <cstdint>
#include <string>

#include <zaminfo/common/APILogging.h>
#include <zaminfo/common/TELOException.h>
#include <zaminfo/transport/ByteStream.h>
#include <zaminfo/transport/ServletConnection.h>

namespace {

using zam::info::ByteStream;
using zam::info::Deadline;

const zam::info::APILogging kLog{"HttpAnswerFuzz"};

class InputStream : public ByteStream {
 public:
  InputStream(const uint8_t* data, size_t size, size_t step)
      : ByteStream(kLog, "input"), data(data), size(size), step(step) {}
  size_t writeSome(const char*, size_t n, const Deadline&) override { return n; }
  size_t readSome(char* buffer, size_t capacity, const Deadline&) override {
    const size_t n = std::min({capacity, step, size - at});
    std::copy(data + at, data + at + n, buffer);
    at += n;
    return n;
  }

 private:
  const uint8_t* data;
  size_t size;
  size_t step;
  size_t at = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  InputStream stream(data + 1, size - 1, 1 + data[0] % 64 * 97);
  std::string header, body;
  try {
    stream.readToEnd(header, body, Deadline(0));
  } catch (const zam::info::TELOException&) {
    return 0;
  }
  const std::string decoded = zam::info::ServletConnection::stripHeader(header + body);
  if (decoded.size() > header.size() + body.size()) __builtin_trap();
  return 0;
}
