// telod's key-exchange groups (--tls-groups) against clients with either
// order of preference, each made with OpenSSL directly and setting its own
// groups: the group a TLS 1.3 handshake used, and whether it took a
// HelloRetryRequest (one more round trip) to get there.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/ServiceOptions.h"
#include "support/ChildProcess.h"
#include "support/SelfSignedCertificate.h"
#include "support/TelodProcess.h"
#include "support/TlsProbe.h"
#include "support/TempDir.h"

namespace servicetest {
namespace {

TEST(TlsGroups, TheServersListDecidesOnlyWhenItLeavesOutTheClientsFirstGroup) {
  testsupport::SelfSignedCertificate certificate;
  struct Case {
    const char* server;  // --tls-groups
    const char* client;  // the client's own list, first choice first
    const char* group;   // what the handshake used
    bool retried;        // after a HelloRetryRequest
  } const cases[] = {
      // Any configuration worth having holds both groups, so the client's
      // first key share is taken.
      {"system", "P-384:X25519", "secp384r1", false},
      {"system", "X25519:P-384", "x25519", false},
      {"X25519", "P-384:X25519", "x25519", true},
      {"X25519", "X25519:P-384", "x25519", false},
      {"P-384", "P-384:X25519", "secp384r1", false},
      {"P-384", "X25519:P-384", "secp384r1", true},
      // The server's order does not count against the client's first share.
      {"X25519:P-384", "P-384:X25519", "secp384r1", false},
      {"X25519:P-384", "X25519:P-384", "x25519", false},
  };
  for (const Case& c : cases) {
    TelodProcess telod({"--tls-cert", certificate.chain(), "--tls-key", certificate.key(),
                        "--tls-groups", c.server});
    TlsRequest request;
    request.caFile = certificate.chain();
    request.groups = c.client;
    const TlsAnswer answer = tlsGet(telod.port(), "/healthz", request);
    const std::string what = std::string("server ") + c.server + ", client " + c.client;
    ASSERT_TRUE(answer.connected) << what;
    EXPECT_EQ(answer.version, "TLSv1.3") << what;
    EXPECT_EQ(answer.group, c.group) << what;
    EXPECT_EQ(answer.helloRetried, c.retried) << what;
    EXPECT_EQ(answer.http.status, 200) << what;
  }

  // A client offering no group the server holds is refused.
  TelodProcess telod({"--tls-cert", certificate.chain(), "--tls-key", certificate.key(),
                      "--tls-groups", "X25519"});
  TlsRequest request;
  request.caFile = certificate.chain();
  request.groups = "P-384:P-256";
  EXPECT_FALSE(tlsGet(telod.port(), "/healthz", request).connected);
}

TEST(TlsGroups, AListTheLibraryRefusesStopsTheStartWithItsReason) {
  testsupport::SelfSignedCertificate certificate;
  testsupport::TempDir logs;
  const std::string errors = logs.path() + "/telod.err";
  {
    ChildProcess telod({TelodProcess::binary(), "--port", "0", "--tls-cert", certificate.chain(),
                        "--tls-key", certificate.key(), "--tls-groups", "X25519:no-such-group"},
                       {}, errors);
    EXPECT_EQ(telod.readAll(20), "");
    const int status = telod.wait(20);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
  }
  std::ifstream in(errors);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("cannot set the TLS groups X25519:no-such-group: "), std::string::npos)
      << text;

  // Groups without TLS are a usage error; "system" is the default anyway.
  for (const auto& c : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--tls-groups", "X25519"}, "--tls-groups needs --tls-cert and --tls-key"},
           {{"--tls-groups=system"}, ""},
       }) {
    std::vector<std::string> words{"telod"};
    words.insert(words.end(), c.first.begin(), c.first.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    telod::ServiceOptions options;
    std::string error;
    EXPECT_EQ(telod::ServiceOptions::parse(static_cast<int>(argv.size()), argv.data(), options,
                                           error),
              c.second.empty());
    EXPECT_EQ(error, c.second);
    if (c.second.empty()) {
      EXPECT_EQ(options.tlsGroups, "system");
    }
  }
}

}  // namespace
}  // namespace servicetest
