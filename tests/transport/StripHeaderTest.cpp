/*
 * Feeds raw HTTP responses to ServletConnection::stripHeader and compares the returned string with
 * the expected body. One test walks a table of header and chunk-framing variants, including
 * truncated and malformed ones; the other checks that chunk data is taken by length, whatever
 * bytes it holds.
 */
#include <gtest/gtest.h>

#include <string>

#include <zaminfo/transport/ServletConnection.h>

namespace {

using zam::info::ServletConnection;

// Ends with the blank line, so a case appends its first chunk size directly. It must stay above
// kCases, whose rows read it during initialization, which runs in order of definition.
const std::string kChunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

struct StripCase {
  const char* name;
  std::string raw;
  std::string body;
};

// Truncated input is expected to yield the data that is there: size ff asks for 255 bytes, but
// only "abc" follows, so "abc" is the result. Sixteen f digits equal 2^64-1, where adding an
// offset in 64 bits would wrap.
const StripCase kCases[] = {
    {"plain body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello"},
    {"error status keeps its body", "HTTP/1.1 500 Oops\r\n\r\n<x/>", "<x/>"},
    {"no blank line: returned whole", "HTTP/1.1 200 OK\r\nX: y\r\n", "HTTP/1.1 200 OK\r\nX: y\r\n"},
    {"shorter than a blank line", "ab", "ab"},
    {"empty", "", ""},
    {"only the blank line", "\r\n\r\n", ""},
    {"blank line inside the body kept", "H\r\n\r\na\r\n\r\nb", "a\r\n\r\nb"},
    {"chunked hello world", kChunked + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world"},
    {"lower-case field", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
     "hello"},
    {"mixed-case field",
     "HTTP/1.1 200 OK\r\nTrAnSfEr-EnCoDiNg: ChUnKeD\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "hello"},
    {"no blank after colon: not chunked",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding:chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
     "5\r\nhello\r\n0\r\n\r\n"},
    {"field only in the body: not chunked", "HTTP/1.1 200 OK\r\n\r\nTransfer-Encoding: chunked\r\n",
     "Transfer-Encoding: chunked\r\n"},
    {"hex sizes of either case", kChunked + "A\r\n0123456789\r\na\r\nabcdefghij\r\n0\r\n\r\n",
     "0123456789abcdefghij"},
    {"trailer ignored", kChunked + "3\r\nabc\r\n0\r\nX-Trailer: 1\r\n\r\n", "abc"},
    {"no last chunk", kChunked + "5\r\nhello\r\n", "hello"},
    {"last chunk without line end", kChunked + "3\r\nabc", "abc"},
    {"first chunk empty", kChunked + "0\r\n\r\n5\r\nhello\r\n", ""},
    {"size beyond the end", kChunked + "ff\r\nabc", "abc"},
    {"size beyond the end after a chunk", kChunked + "2\r\nab\r\n7fffffff\r\ncd", "abcd"},
    {"huge size", kChunked + "ffffffffffffffff\r\nabc", "abc"},
    {"overflowing size", kChunked + "1ffffffffffffffffffffffffffffff\r\nabc", "abc"},
    {"size digits at the very end", kChunked + "5", ""},
    {"garbage size", kChunked + "zz\r\nhello\r\n", ""},
    {"empty body", kChunked, ""},
};

TEST(StripHeaderTest, CutsTheHeaderAndDecodesChunkedBodies) {
  for (const StripCase& c : kCases) {
    // Puts the row's name into a failure message, since all rows share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ServletConnection::stripHeader(c.raw), c.body);
  }
}

TEST(StripHeaderTest, ChunkedBodyMayHoldAnyByte) {
  // The explicit length 5 keeps the bytes after the NUL, where the constructor would otherwise
  // stop. The embedded CRLF must not end the chunk early.
  const std::string data("a\0\r\n\xFF", 5);
  EXPECT_EQ(ServletConnection::stripHeader(kChunked + "5\r\n" + data + "\r\n0\r\n\r\n"), data);
}

}  // namespace
