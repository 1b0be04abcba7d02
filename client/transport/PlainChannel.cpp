/*
 * Moves bytes over a non-blocking socket by trying the system call first and polling only when it
 * would block. The deadline is therefore consulted here only during a wait; writeAll and readToEnd
 * check it between calls that make progress.
 */
#include <zaminfo/transport/PlainChannel.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <zaminfo/common/APILogging.h>
#include <zaminfo/common/MsgCat.h>
#include <zaminfo/common/TELOException.h>

namespace zam {
namespace info {

PlainChannel::PlainChannel(int fd, const APILogging& log) : ByteStream(log, "write()"), fd(fd) {}

PlainChannel::~PlainChannel() {
  if (fd >= 0) ::close(fd);
}

size_t PlainChannel::writeSome(const char* data, size_t size, const Deadline& deadline) {
  for (;;) {
    // MSG_NOSIGNAL: a peer that has gone must give an error here, not a
    // SIGPIPE that ends the process; the process's signal handling is the
    // application's business.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n > 0) return static_cast<size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(fd, POLLOUT, deadline)) throw TELOException(timedOut(MsgCat::MSG132));
      continue;
    }
    // A zero result ends here too: send gives it for an empty buffer, hence the rule that size is
    // above zero.
    log.debug("write failed with status of %d", static_cast<int>(n));
    throw TELOException(MsgCat::MSG132);
  }
}

size_t PlainChannel::readSome(char* buffer, size_t size, const Deadline& deadline) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!waitFor(fd, POLLIN, deadline)) throw TELOException(timedOut(MsgCat::MSG133));
      // waitFor also returns true on a socket error, so the repeated read is what picks up its
      // errno.
      continue;
    }
    log.debug("Read failed with status of %d", static_cast<int>(n));
    throw TELOException(MsgCat::MSG133);
  }
}

}  // namespace info
}  // namespace zam
