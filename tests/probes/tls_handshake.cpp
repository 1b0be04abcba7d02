// Drives the TLS context through a list of steps, for tests that need the
// log lines of a fresh process (TELO_API_LOGGING is settled at start-up).
//
//   get                  build or reuse the context; prints "get=new|same"
//   flush                discard it
//   connect PORT HOST    handshake with 127.0.0.1:PORT expecting HOST,
//                        then one GET; prints "connect=N verify=N" and
//                        "read=OK|FAILED"
//   setenv NAME VALUE / unsetenv NAME
//   mark TEXT            prints "MARK TEXT" (to order log lines)
// A TELOException prints "EXCEPTION: <what>"; the steps go on and the run
// ends with status 2.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "support/Loopback.h"
#include <zaminfo/common/TELOException.h>
#include <zaminfo/tls/SSLContext.h>
#include <zaminfo/tls/SSLVerifyCallback.h>

using zam::info::SSLContext;

namespace {

int connectOrExit(int port) {
  try {
    return testsupport::connectTo(static_cast<uint16_t>(port));
  } catch (const std::runtime_error&) {
    std::printf("tcp=FAILED\n");
    std::exit(3);
  }
}

void handshake(SSL_CTX* context, int port, const std::string& host) {
  const int fd = connectOrExit(port);
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, fd);
  zam::info::SSLVerifyCallback::setExpectedHost(ssl, host.c_str());
  ERR_clear_error();
  const int result = SSL_connect(ssl);
  std::printf("connect=%d verify=%ld\n", result, SSL_get_verify_result(ssl));
  if (result == 1) {
    const char request[] = "GET / HTTP/1.0\r\n\r\n";
    char buffer[4096];
    bool ok = SSL_write(ssl, request, sizeof request - 1) > 0;
    std::string answer;
    int n = 0;
    while (ok && (n = SSL_read(ssl, buffer, sizeof buffer)) > 0) answer.append(buffer, n);
    ok = ok && SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
    std::printf("read=%s\n", ok && !answer.empty() ? "OK" : "FAILED");
    if (ok) std::printf("%s\nEND OF ANSWER\n", answer.c_str());
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  SSLContext context;
  SSL_CTX* last = nullptr;
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    try {
      if (step == "get") {
        SSL_CTX* now = context.get("https://localhost/test");
        std::printf("get=%s\n", now == last ? "same" : "new");
        last = now;
      } else if (step == "flush") {
        context.flush();
        last = nullptr;  // a new context may reuse the old one's address
      } else if (step == "connect" && i + 2 < argc) {
        SSL_CTX* now = context.get("https://localhost/test");
        last = now;
        handshake(now, std::atoi(argv[i + 1]), argv[i + 2]);
        i += 2;
      } else if (step == "setenv" && i + 2 < argc) {
        ::setenv(argv[i + 1], argv[i + 2], 1);
        i += 2;
      } else if (step == "unsetenv" && i + 1 < argc) {
        ::unsetenv(argv[++i]);
      } else if (step == "mark" && i + 1 < argc) {
        std::fprintf(stderr, "MARK %s\n", argv[++i]);
      } else {
        std::printf("bad step %s\n", step.c_str());
        return 1;
      }
    } catch (const zam::info::TELOException& e) {
      std::printf("EXCEPTION: %s\n", e.what());
      status = 2;
      if (step == "connect") i += 2;
    }
  }
  return status;
}
