// The CPU cost of telod's TLS 1.3 handshakes by key-exchange group: the
// server's context exactly as telod makes it (ServerTlsContext, for each
// --tls-groups setting), against a client made with OpenSSL directly that
// prefers P-384 or X25519 (each setting its own groups list), full and
// resumed. Client and server run in this thread over a pair of memory
// buffers, each side's CPU time taken apart; the client verifies the server
// against the test PKI's CA directory.
//
// "system" leaves the server's groups to the machine's OpenSSL
// configuration, which this process reads as telod would. The client's
// first group decides whenever the server holds it; a server list without
// it costs a HelloRetryRequest ("retry") and then the first group of the
// client's list that the server holds.
//
// The settings alternate in rounds; each figure is the median over rounds
// of the round's median per handshake, and each ratio the median over
// rounds of the round's ratio to the floor: an X25519 server with an
// X25519-first client.
//
//   tls_groups_bench [rounds=5] [handshakes per setting and round=100]
//
// It needs the `openssl` tool (for the project's test PKI script).

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "front/ServerTlsContext.h"
#include "support/ProcessStats.h"
#include <zaminfo/common/TELOException.h>

namespace {

using benchsupport::median;

// This thread's CPU time so far.
double cpuMicroseconds() { return benchsupport::threadCpuMicroseconds(); }

using SslCtx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using Ssl = std::unique_ptr<SSL, decltype(&SSL_free)>;
using Session = std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)>;

// Counts the ServerHello messages a client receives: a HelloRetryRequest is
// one too.
void countServerHellos(int written, int, int type, const void* bytes, size_t length, SSL*,
                       void* count) {
  if (!written && type == SSL3_RT_HANDSHAKE && length > 0 &&
      static_cast<const unsigned char*>(bytes)[0] == SSL3_MT_SERVER_HELLO) {
    ++*static_cast<int*>(count);
  }
}

// One server setting against one client order; full or resumed.
struct Pairing {
  std::string server;  // --tls-groups
  std::string client;  // the client's list
  bool resume;
  std::unique_ptr<telod::ServerTlsContext> serverContext;
  SslCtx clientContext{nullptr, SSL_CTX_free};
  Session kept{nullptr, SSL_SESSION_free};
  std::string group;  // as the last handshake used it
  bool retried = false;
  int resumed = 0;
  std::vector<double> roundClient, roundServer, roundTotal;  // per round: medians
};

// One handshake and a short answer, each side's CPU added to its sum;
// false when it failed.
bool handshake(Pairing& p, double& clientCpu, double& serverCpu) {
  Ssl c(SSL_new(p.clientContext.get()), SSL_free);
  Ssl s(SSL_new(p.serverContext->get()), SSL_free);
  if (!c || !s || !p.serverContext->prepare(s.get())) return false;
  BIO* clientEnd = nullptr;
  BIO* serverEnd = nullptr;
  if (BIO_new_bio_pair(&clientEnd, 65536, &serverEnd, 65536) != 1) return false;
  SSL_set_bio(c.get(), clientEnd, clientEnd);
  SSL_set_bio(s.get(), serverEnd, serverEnd);
  SSL_set_tlsext_host_name(c.get(), "localhost");
  if (p.resume && p.kept) SSL_set_session(c.get(), p.kept.get());
  int serverHellos = 0;
  SSL_set_msg_callback(c.get(), countServerHellos);
  SSL_set_msg_callback_arg(c.get(), &serverHellos);
  const auto timed = [](double& sum, const std::function<void()>& step) {
    const double start = cpuMicroseconds();
    step();
    sum += cpuMicroseconds() - start;
  };
  bool clientDone = false, serverDone = false;
  for (int turns = 0; (!clientDone || !serverDone) && turns < 20; ++turns) {
    if (!clientDone) timed(clientCpu, [&] { clientDone = SSL_connect(c.get()) == 1; });
    if (!serverDone) timed(serverCpu, [&] { serverDone = SSL_accept(s.get()) == 1; });
  }
  if (!clientDone || !serverDone) {
    ERR_clear_error();
    return false;
  }
  // The client reads the server's ticket with the answer.
  char buffer[4096];
  timed(serverCpu, [&] {
    SSL_write(s.get(), "answer", 6);
    SSL_shutdown(s.get());
  });
  timed(clientCpu, [&] {
    while (SSL_read(c.get(), buffer, sizeof buffer) > 0) {
    }
    SSL_shutdown(c.get());
  });
  const char* group = SSL_group_to_name(c.get(), SSL_get_negotiated_group(c.get()));
  p.group = group != nullptr ? group : "?";
  p.retried = serverHellos > 1;
  if (SSL_session_reused(c.get()) == 1) ++p.resumed;
  p.kept.reset(SSL_get1_session(c.get()));
  ERR_clear_error();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int perRound = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;

  namespace fs = std::filesystem;
  std::string dir = (fs::temp_directory_path() / "tarnmin-groups-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  const std::string makePki = "cd '" + dir + "' && bash '" TARNMIN_SOURCE_DIR
                              "/tests/tls/make-test-pki.sh' >build.log 2>&1";
  if (std::system(makePki.c_str()) != 0) {
    std::fprintf(stderr, "building the test PKI failed, see %s/build.log\n", dir.c_str());
    return 1;
  }

  const char* const servers[] = {"system", "X25519", "P-384", "X25519:P-384"};
  const char* const clients[] = {"P-384:X25519", "X25519:P-384"};
  std::vector<Pairing> pairings;
  try {
    for (bool resume : {false, true}) {
      for (const char* server : servers) {
        for (const char* client : clients) {
          Pairing p;
          p.server = server;
          p.client = client;
          p.resume = resume;
          p.serverContext.reset(new telod::ServerTlsContext(dir + "/server.pem", dir + "/server.key",
                                                            "", "", server));
          p.clientContext.reset(SSL_CTX_new(TLS_client_method()));
          SSL_CTX* ctx = p.clientContext.get();
          if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
              SSL_CTX_set1_groups_list(ctx, client) != 1 ||
              SSL_CTX_load_verify_locations(ctx, nullptr, (dir + "/cadir").c_str()) != 1) {
            std::fprintf(stderr, "cannot make the client context for %s\n", client);
            return 1;
          }
          SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
          pairings.push_back(std::move(p));
        }
      }
    }
  } catch (const zam::info::TELOException& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }

  // The floor of each kind (full, resumed): X25519 against X25519 first.
  const auto floorOf = [&](bool resume) -> size_t {
    for (size_t i = 0; i < pairings.size(); ++i) {
      if (pairings[i].resume == resume && pairings[i].server == "X25519" &&
          pairings[i].client == "X25519:P-384") {
        return i;
      }
    }
    return 0;
  };
  std::map<size_t, std::vector<double>> ratios;
  for (int round = 0; round < rounds; ++round) {
    for (Pairing& p : pairings) {
      std::vector<double> clientTimes, serverTimes, totals;
      // A resumed pairing starts from a session of its own.
      if (p.resume) {
        double ignored = 0;
        if (!handshake(p, ignored, ignored)) return 1;
      }
      for (int i = 0; i < perRound; ++i) {
        double clientCpu = 0, serverCpu = 0;
        if (!handshake(p, clientCpu, serverCpu)) {
          std::fprintf(stderr, "handshake failed: server %s, client %s\n", p.server.c_str(),
                       p.client.c_str());
          return 1;
        }
        clientTimes.push_back(clientCpu);
        serverTimes.push_back(serverCpu);
        totals.push_back(clientCpu + serverCpu);
      }
      p.roundClient.push_back(median(clientTimes));
      p.roundServer.push_back(median(serverTimes));
      p.roundTotal.push_back(median(totals));
    }
    for (size_t i = 0; i < pairings.size(); ++i) {
      const Pairing& floor = pairings[floorOf(pairings[i].resume)];
      ratios[i].push_back(pairings[i].roundTotal.back() / floor.roundTotal.back());
    }
  }

  std::printf("%d rounds of %d TLS 1.3 handshakes per setting; median CPU per handshake, "
              "microseconds\n",
              rounds, perRound);
  std::printf("  %-9s %-14s %-14s %-11s %5s %9s %9s %7s\n", "kind", "--tls-groups", "client",
              "group", "retry", "client", "server", "/floor");
  for (size_t i = 0; i < pairings.size(); ++i) {
    const Pairing& p = pairings[i];
    std::printf("  %-9s %-14s %-14s %-11s %5s %9.1f %9.1f %7.2f\n",
                p.resume ? "resumed" : "full", p.server.c_str(), p.client.c_str(),
                p.group.c_str(), p.retried ? "yes" : "no", median(p.roundClient),
                median(p.roundServer), median(ratios[i]));
    if (p.resume && p.resumed == 0) std::printf("    (no handshake of this setting resumed)\n");
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
