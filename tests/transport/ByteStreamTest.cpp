// The shared write-all / read-to-end path of every exchange, driven through
// the byte-stream seam with streams of the test's own: injected failures,
// the answer's limits and the header split, with no peer at all.
#include <zaminfo/transport/ByteStream.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <zaminfo/common/APILogging.h>
#include <zaminfo/common/TELOException.h>
#include <zaminfo/transport/ServletConnection.h>

namespace {

using zam::info::ByteStream;
using zam::info::Deadline;
using zam::info::ServletConnection;
using zam::info::TELOException;

const zam::info::APILogging kLog{"ByteStreamTest"};

// Reads come from a list of pieces (then from `endless`, when set, for
// ever); writes take at most `writeStep` bytes each, then fail once
// `writeLimit` bytes have gone.
class ScriptedStream : public ByteStream {
 public:
  ScriptedStream() : ByteStream(kLog, "scripted") {}

  // With the default step, a request of 4321 bytes takes five calls, four of 1000 and one of 321,
  // so writeAll() has to loop.
  size_t writeSome(const char* data, size_t size, const Deadline&) override {
    if (written.size() >= writeLimit) throw TELOException("Write failed: injected");
    // The subtraction cannot wrap: the line above throws once written has reached the limit.
    const size_t n = std::min({size, writeStep, writeLimit - written.size()});
    written.append(data, n);
    return n;
  }
  size_t readSome(char* buffer, size_t size, const Deadline&) override {
    ++reads;
    if (next < pieces.size()) {
      // A piece longer than the read is handed out over several reads.
      const std::string& piece = pieces[next];
      // The marker is not stepped over, so each later read fails in the same way.
      if (piece == kFail) throw TELOException("Read failed: injected");
      const size_t n = std::min(size, piece.size() - offset);
      std::copy(piece.begin() + static_cast<long>(offset),
                piece.begin() + static_cast<long>(offset + n), buffer);
      offset += n;
      // Only a piece handed out in full moves the position on. An empty piece would return 0,
      // which the caller takes for the end of the stream.
      if (offset == piece.size()) {
        ++next;
        offset = 0;
      }
      return n;
    }
    // The end of the stream, when no filler character is set.
    if (endless == 0) return 0;
    std::fill(buffer, buffer + size, endless);
    return size;
  }

  // Begins with a control byte, so ordinary answer text does not match it.
  static constexpr const char* kFail = "\x01 fail";
  std::vector<std::string> pieces;
  char endless = 0;
  size_t writeStep = 1000;
  size_t writeLimit = SIZE_MAX;
  std::string written;
  size_t reads = 0;
  // The read position: the piece in turn, and in offset the bytes of it already handed out.
  size_t next = 0;
  size_t offset = 0;
};

// Catches TELOException alone; other exceptions go on to the test framework. The fallback text
// differs from the messages expected here, so a missing failure shows as a mismatch.
std::string failureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const TELOException& e) {
    return e.what();
  }
  return "no failure";
}

TEST(ByteStreamTest, WriteAllSendsEverythingOrPassesTheFailureOn) {
  ScriptedStream stream;
  const std::string request(4321, 'r');
  stream.writeAll(request, Deadline(0));
  EXPECT_EQ(stream.written, request);

  ScriptedStream failing;
  // Goes out as 1000, 1000 and 500 bytes; the fourth call throws. What was written before the
  // failure stays counted.
  failing.writeLimit = 2500;
  EXPECT_EQ(failureOf([&] { failing.writeAll(request, Deadline(0)); }), "Write failed: injected");
  EXPECT_EQ(failing.written.size(), 2500u);
}

TEST(ByteStreamTest, ReadToEndSplitsTheHeaderWhereverTheReadsEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string header;
    std::string body;
  };
  // The header keeps its blank line. Without a blank line nothing counts as header and all the
  // text is the body.
  const Case cases[] = {
      {"one read", {"HTTP/1.1 200 OK\r\n\r\n<a/>"}, "HTTP/1.1 200 OK\r\n\r\n", "<a/>"},
      {"blank line split over reads", {"H: 1\r\n\r", "\n<a/>", "<b/>"}, "H: 1\r\n\r\n", "<a/><b/>"},
      {"blank line in the third read", {"H: 1\r", "\n", "\r\n"}, "H: 1\r\n\r\n", ""},
      {"no blank line: all body", {"H: 1\r\n", "X"}, "", "H: 1\r\nX"},
      {"nothing", {}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream stream;
    stream.pieces = c.pieces;
    // Old contents show that readToEnd() replaces both strings instead of adding to them, even
    // when nothing arrives.
    std::string header = "old", body = "old";
    stream.readToEnd(header, body, Deadline(0));
    EXPECT_EQ(header, c.header);
    EXPECT_EQ(body, c.body);
  }
}

TEST(ByteStreamTest, InjectedReadFailureAndLimitsEndTheRead) {
  const std::string header = "HTTP/1.1 200 OK\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    char endless;
    std::string failure;
  };
  // The last row has MAX_HEADER_BYTES - 3 filler bytes plus 4 for the line ends, which is one more
  // than the limit.
  const Case cases[] = {
      {"read fails mid-answer", {header, "<a>", ScriptedStream::kFail}, 0, "Read failed: injected"},
      {"endless body", {header}, 'x', "Read failed: answer larger than 16777216 bytes"},
      {"endless header", {"HTTP/1.1 200 OK\r\nX: "}, 'h',
       "Read failed: header section larger than 65536 bytes"},
      {"header section one byte over",
       {std::string(ByteStream::MAX_HEADER_BYTES - 3, 'h'), "\r\n\r\n"}, 0,
       "Read failed: header section larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream stream;
    stream.pieces = c.pieces;
    stream.endless = c.endless;
    std::string head, body;
    EXPECT_EQ(failureOf([&] { stream.readToEnd(head, body, Deadline(0)); }), c.failure);
    // Nothing beyond the limit is held.
    EXPECT_LE(body.size(), ByteStream::MAX_ANSWER_BYTES);
    // The header limit can only be checked after a read has been added, so up to one READ_SIZE
    // more may be held for a moment.
    EXPECT_LE(head.size(), ByteStream::MAX_HEADER_BYTES + ByteStream::READ_SIZE);
  }
}

TEST(ByteStreamTest, AnswersAtTheLimitsAreAccepted) {
  ScriptedStream stream;
  // The 4 bytes of the two line ends count too, so this header has exactly MAX_HEADER_BYTES.
  const std::string header = std::string(ByteStream::MAX_HEADER_BYTES - 4, 'h') + "\r\n\r\n";
  stream.pieces = {header};
  // Pieces of 1 MiB add up to exactly the limit. As the header is at its own limit too, the test
  // also shows that header bytes are not counted against the body.
  for (size_t left = ByteStream::MAX_ANSWER_BYTES; left > 0;) {
    const size_t n = std::min<size_t>(left, 1 << 20);
    stream.pieces.push_back(std::string(n, 'b'));
    left -= n;
  }
  std::string head, body;
  stream.readToEnd(head, body, Deadline(0));
  EXPECT_EQ(head, header);
  EXPECT_EQ(body.size(), ByteStream::MAX_ANSWER_BYTES);
}

TEST(ByteStreamTest, TimeOutValuesAreReadStrictly) {
  struct Case {
    const char* text;
    bool readable;
    double seconds;
  };
  // Only digits are accepted, with an optional fraction that has digits on both sides of the
  // point: "2.5" but neither "1." nor ".5". Zero is refused, and values above 86400 are cut down
  // to it.
  const Case cases[] = {
      {"10", true, 10},          {"2.5", true, 2.5},       {"0.25", true, 0.25},
      {"007", true, 7},          {"86400", true, 86400},   {"100000", true, 86400},
      {"99999999999999999999999", true, 86400},
      {"0", false, 0},           {"0.0", false, 0},        {"", false, 0},
      {"-1", false, 0},          {"+1", false, 0},         {" 1", false, 0},
      {"1 ", false, 0},          {"1.", false, 0},         {".5", false, 0},
      {"1e3", false, 0},         {"10s", false, 0},        {"inf", false, 0},
      {"nan", false, 0},         {"1,5", false, 0},        {"0x10", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Stays -1 when the text is refused, which proves that parseTimeout() leaves its output alone
    // on failure.
    double seconds = -1;
    EXPECT_EQ(ServletConnection::parseTimeout(c.text, seconds), c.readable);
    EXPECT_DOUBLE_EQ(seconds, c.readable ? c.seconds : -1);
  }
}

}  // namespace
