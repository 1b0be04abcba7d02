#include <zaminfo/transport/ByteStream.h>

#include <poll.h>

#include <cerrno>
#include <cstring>

#include <zaminfo/common/APILogging.h>
#include <zaminfo/common/MsgCat.h>
#include <zaminfo/common/TELOException.h>

namespace zam {
namespace info {

constexpr size_t ByteStream::MAX_HEADER_BYTES;
constexpr size_t ByteStream::MAX_ANSWER_BYTES;
constexpr size_t ByteStream::READ_SIZE;

ByteStream::~ByteStream() = default;

std::string ByteStream::timedOut(const std::string& failure) {
  return failure + ": " + std::strerror(ETIMEDOUT);
}

bool ByteStream::waitFor(int fd, short events, const Deadline& deadline) {
  for (;;) {
    pollfd ready{fd, events, 0};
    const int n = ::poll(&ready, 1, deadline.remainingMilliseconds());
    if (n > 0) return true;  // ready, or an error the next call will report
    if (n == 0) return false;
    if (errno != EINTR) return true;  // let the call itself fail and say why
  }
}

void ByteStream::writeAll(const std::string& data, const Deadline& deadline) {
  size_t written = 0;
  while (written < data.size()) {
    // A peer that takes the request a little at a time still has to take
    // all of it before the deadline.
    if (written > 0 && deadline.hasPassed()) throw TELOException(timedOut(MsgCat::MSG132));
    written += writeSome(data.data() + written, data.size() - written, deadline);
  }
  log.debug("%s returned success (%zu bytes written)", writeCall, written);
}

void ByteStream::readToEnd(std::string& header, std::string& body, const Deadline& deadline) {
  header.clear();
  body.clear();
  char buffer[READ_SIZE];
  // Until the blank line arrives everything read is kept in header; once it
  // has, only what follows it moves to body, so the answer is never copied
  // whole to take its header off.
  bool inHeader = true;
  for (;;) {
    const size_t n = readSome(buffer, sizeof buffer, deadline);
    if (n == 0) break;
    // A peer that trickles its answer still has to end it before the
    // deadline.
    if (deadline.hasPassed()) throw TELOException(timedOut(MsgCat::MSG133));
    if (!inHeader) {
      // Checked before appending: the refused bytes are never held.
      if (n > MAX_ANSWER_BYTES - body.size()) {
        throw TELOException(MsgCat::MSG133 + ": answer larger than " +
                            std::to_string(MAX_ANSWER_BYTES) + " bytes");
      }
      body.append(buffer, n);
      continue;
    }
    const size_t searchFrom = header.size() >= 3 ? header.size() - 3 : 0;
    header.append(buffer, n);
    const size_t blank = header.find("\r\n\r\n", searchFrom);
    const size_t sectionEnd = blank == std::string::npos ? header.size() : blank + 4;
    if (sectionEnd > MAX_HEADER_BYTES) {
      throw TELOException(MsgCat::MSG133 + ": header section larger than " +
                          std::to_string(MAX_HEADER_BYTES) + " bytes");
    }
    if (blank != std::string::npos) {
      body.assign(header, sectionEnd, std::string::npos);
      header.resize(sectionEnd);
      inHeader = false;
      if (body.size() > MAX_ANSWER_BYTES) {
        throw TELOException(MsgCat::MSG133 + ": answer larger than " +
                            std::to_string(MAX_ANSWER_BYTES) + " bytes");
      }
    }
  }
  if (inHeader) {
    // No blank line: the whole answer is its body.
    body.swap(header);
    header.clear();
  }
}

}  // namespace info
}  // namespace zam
