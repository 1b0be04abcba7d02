// The signing policy reader, the subject patterns and the proxy test, on
// files and certificates made by the test.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <zaminfo/common/TELOException.h>
#include "support/TempDir.h"
#include <zaminfo/tls/SSLSigningPolicyProperties.h>
#include <zaminfo/tls/SSLUtils.h>
#include <zaminfo/tls/SSLVerifyCallback.h>

using zam::info::SSLSigningPolicyProperties;
using zam::info::SSLUtils;
using zam::info::SSLVerifyCallback;
using zam::info::TELOException;

namespace {

// Small policy files and unsigned certificates built in memory are handed straight to the library,
// with no server or handshake involved. The certificate's issuer name decides which file the
// reader opens, so the tests compute that name the same way and write the file before they
// construct the reader. Parsing, lookup errors and an overlong path are checked through the
// reader, while subject patterns and proxy recognition are checked through tables of plain
// strings.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Certificate = std::unique_ptr<X509, X509Free>;

// Returns a name the caller must free. The text has to start with "/" and each part needs a "=".
X509_NAME* nameOf(const std::string& oneLine) {
  X509_NAME* name = X509_NAME_new();
  // "/K=V/K=V" → entries in order; values here hold no "/".
  size_t at = 1;
  // For "/C=XX/CN=A" the first pass has at 1 and next 5 and adds C=XX; the second starts at 6,
  // finds no further slash, adds CN=A and leaves the loop.
  while (at < oneLine.size()) {
    const size_t next = oneLine.find('/', at);
    const std::string part = oneLine.substr(at, next == std::string::npos ? std::string::npos : next - at);
    const size_t equals = part.find('=');
    // The first -1 makes OpenSSL measure the value up to its terminating zero, which works because
    // part ends where the value does. The second -1 with 0 appends the entry as a component of its
    // own, so the order of the text is kept.
    X509_NAME_add_entry_by_txt(name, part.substr(0, equals).c_str(), MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(part.c_str() + equals + 1), -1,
                               -1, 0);
    if (next == std::string::npos) break;
    at = next + 1;
  }
  return name;
}

// An unsigned certificate: names are all these tests look at.
Certificate certificate(const std::string& subject, const std::string& issuer) {
  Certificate c(X509_new());
  X509_NAME* s = nameOf(subject);
  X509_NAME* i = nameOf(issuer);
  X509_set_subject_name(c.get(), s);
  X509_set_issuer_name(c.get(), i);
  // The setters store copies, so the two names still belong to this function.
  X509_NAME_free(s);
  X509_NAME_free(i);
  return c;
}

// The hash is that of the issuer, not the subject, since the policy belongs to the CA that signed.
// Eight hex digits and the 15 characters of the suffix make 23, which fits the buffer with its
// terminating zero.
std::string policyFileName(X509* c) {
  char name[32];
  std::snprintf(name, sizeof name, "%08lx.signing_policy",
                X509_NAME_hash_ex(X509_get_issuer_name(c), nullptr, nullptr, nullptr));
  return name;
}

struct ReaderCase {
  const char* name;
  std::string text;
  // In these three fields nullopt means the key is absent, while "" means it is present with an
  // empty value; the test tells the two apart.
  std::optional<std::string> accessId;
  std::optional<std::string> rights;
  std::optional<std::string> subjects;
  std::vector<std::string> list;  // of cond_subjects, when present
};

void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

class PolicyFile : public ::testing::TestWithParam<ReaderCase> {};

// Writes the row's text under the name derived from the issuer, loads it, and compares presence,
// value and list for the three keys.
TEST_P(PolicyFile, EntriesAsTheCheckSeesThem) {
  const ReaderCase& c = GetParam();
  testsupport::TempDir dir;
  const Certificate cert = certificate("/C=XX/O=Tarn Test/CN=server", "/C=XX/O=Tarn Test/CN=CA");
  // Has to come before the reader is constructed, because the constructor itself throws when the
  // file is missing.
  dir.write(policyFileName(cert.get()), c.text);
  SSLSigningPolicyProperties policy(cert.get(), dir.path());

  const struct {
    const char* key;
    const std::optional<std::string>& expected;
  } keys[] = {{"access_id_CA", c.accessId}, {"pos_rights", c.rights}, {"cond_subjects", c.subjects}};
  for (const auto& k : keys) {
    // An assertion, so that a key that is unexpectedly absent ends the test before its value is
    // asked for.
    ASSERT_EQ(k.expected.has_value(), policy.present(k.key)) << k.key;
    if (k.expected) {
      EXPECT_EQ(*k.expected, policy.getProperty(k.key)) << k.key;
    }
  }
  // Asking for the list of an absent key throws, so only rows that expect the key go on to it.
  if (c.subjects) {
    EXPECT_EQ(c.list, policy.getListProperty("cond_subjects"));
  }
}

// The single quotes belong to the file's syntax; the expected values are written without them.
const std::string CA = "'/C=XX/O=Tarn Test/CN=CA'";

// The value starts at the third field, and the first entry for a key wins. Single quotes around a
// value are dropped and runs of blanks inside them shrink, so 'A   CA' reads as "A CA", but text
// in double quotes keeps its blanks. The double quotes stay in the plain value and disappear from
// the list elements. An empty pair of them is therefore one empty element, whereas an empty value
// gives an empty list.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, PolicyFile,
    ::testing::Values(
        ReaderCase{"TypicalFile",
                   "# comment line\n access_id_CA   X509   " + CA +
                       "\n\n pos_rights  grid  CA:sign\n cond_subjects grid "
                       "'\"/C=XX/O=Tarn Test/*\" \"/C=XX/O=Other/*\"'\n",
                   "/C=XX/O=Tarn Test/CN=CA", "CA:sign",
                   "\"/C=XX/O=Tarn Test/*\" \"/C=XX/O=Other/*\"",
                   {"/C=XX/O=Tarn Test/*", "/C=XX/O=Other/*"}},
        ReaderCase{"TabsAndRunsOfBlanksSeparateFields",
                   "\t  access_id_CA \t X509\t\t" + CA + "  \t\npos_rights\tgrid\tCA:sign\r\n",
                   "/C=XX/O=Tarn Test/CN=CA", "CA:sign", std::nullopt, {}},
        ReaderCase{"OtherCaseOrGluedKeyIsNoEntry",
                   "Access_id_CA X509 " + CA + "\npos_rightsgrid CA:sign\nCOND_SUBJECTS g '\"*\"'\n",
                   std::nullopt, std::nullopt, std::nullopt, {}},
        ReaderCase{"FirstEntryOfEachKeyWins",
                   "access_id_CA X509 " + CA + "\npos_rights grid CA:sign\n" +
                       "access_id_CA X509 '/C=XX/CN=Second'\npos_rights grid CA:revoke\n",
                   "/C=XX/O=Tarn Test/CN=CA", "CA:sign", std::nullopt, {}},
        ReaderCase{"BlanksInsideSingleQuotesCollapseButNotInsideDoubleQuotes",
                   "access_id_CA X509 '/C=XX/CN=A   CA'\ncond_subjects grid '\"/O=A   B/*\"'\n",
                   "/C=XX/CN=A CA", std::nullopt, "\"/O=A   B/*\"", {"/O=A   B/*"}},
        ReaderCase{"ListWithoutSingleQuotes",
                   "cond_subjects grid \"/C=XX/O=Tarn Test/*\" \"/C=XX/O=Other/*\"\n",
                   std::nullopt, std::nullopt, "\"/C=XX/O=Tarn Test/*\" \"/C=XX/O=Other/*\"",
                   {"/C=XX/O=Tarn Test/*", "/C=XX/O=Other/*"}},
        ReaderCase{"EmptyQuotedPatternIsAnElement", "cond_subjects grid '\"\" \"/O=X/*\"'\n",
                   std::nullopt, std::nullopt, "\"\" \"/O=X/*\"", {"", "/O=X/*"}},
        ReaderCase{"KeyAndSecondFieldOnlyGiveEmptyValue",
                   "pos_rights grid\ncond_subjects grid\n", std::nullopt, "", "", {}},
        ReaderCase{"LoneSingleQuoteGivesEmptyValue", "pos_rights grid '\n", std::nullopt, "",
                   std::nullopt, {}},
        ReaderCase{"BackslashContinuesLine", "pos_rights grid \\\n  CA:sign\n", std::nullopt,
                   "CA:sign", std::nullopt, {}},
        ReaderCase{"LastLineWithoutLineFeed", "pos_rights grid CA:sign", std::nullopt,
                   "CA:sign", std::nullopt, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PolicyFileLookup, MissingFileNamesItsPath) {
  testsupport::TempDir dir;
  const Certificate cert = certificate("/C=XX/CN=server", "/C=XX/CN=Some CA");
  try {
    SSLSigningPolicyProperties policy(cert.get(), dir.path());
    FAIL() << "no policy file, yet it loaded";
  } catch (const TELOException& e) {
    EXPECT_EQ("Cannot find or open properties file: " + dir.path() + "/" +
                  policyFileName(cert.get()),
              e.what());
  }
}

// The file exists and lacks only this key, so construction succeeds and the exception comes from
// the list call.
TEST(PolicyFileLookup, ListOfMissingKeyThrows) {
  testsupport::TempDir dir;
  const Certificate cert = certificate("/C=XX/CN=server", "/C=XX/CN=Some CA");
  dir.write(policyFileName(cert.get()), "pos_rights grid CA:sign\n");
  SSLSigningPolicyProperties policy(cert.get(), dir.path());
  try {
    policy.getListProperty("cond_subjects");
    FAIL() << "a list for a missing key";
  } catch (const TELOException& e) {
    // Both sides are C strings, so their text is compared; EXPECT_EQ would compare the pointers.
    EXPECT_STREQ("Invalid parameter propertyName cond_subjects", e.what());
  }
}

// A path longer than the old 255-byte buffer is refused whole: its cut
// form, which here names a real policy file, is never opened.
TEST(PolicyFileLookup, OverlongPathIsNotCut) {
  testsupport::TempDir base;
  const Certificate cert = certificate("/C=XX/CN=server", "/C=XX/CN=Some CA");
  const std::string fileName = policyFileName(cert.get());
  // caDir + "/" + fileName is 254 + 11 characters; its first 254 end in
  // "/<hash>.sig".
  const size_t caDirLength = 254 - (1 + 8 + 4);
  // Pads the temporary path with "d" up to exactly 241 characters. The temporary path must be
  // shorter than 240, as the subtraction is unsigned.
  const std::string caDir = base.path() + "/" + std::string(caDirLength - base.path().size() - 1, 'd');
  ASSERT_EQ(caDirLength, caDir.size());
  ASSERT_EQ(0, ::mkdir(caDir.c_str(), 0755));
  const std::string cut = caDir + "/" + fileName.substr(0, 8 + 4);
  // The decoy holds a well-formed entry, so a reader that shortened the path would load it and run
  // into FAIL below.
  FILE* decoy = std::fopen(cut.c_str(), "w");
  ASSERT_NE(nullptr, decoy);
  std::fputs("access_id_CA X509 '/C=XX/CN=Some CA'\n", decoy);
  std::fclose(decoy);

  try {
    SSLSigningPolicyProperties policy(cert.get(), caDir);
    FAIL() << "a cut path was opened";
  } catch (const TELOException& e) {
    EXPECT_EQ("Cannot find or open properties file: " + caDir + "/" + fileName, e.what());
  }
}

// A pattern must cover the whole subject: "a*b*c" matches "aXXbYc" with "XX" and "Y", but "a*b"
// fails on "aXbYc" because "Yc" is left over. A star may stand for nothing, a question mark for
// exactly one character. Brackets are literal since CA names contain them; read as a set, "[Run by
// the Issuer]" would match one character and not itself.
TEST(SubjectPattern, WildcardsWithoutSetsOrEscapes) {
  const struct {
    const char* pattern;
    const char* subject;
    bool matches;
  } cases[] = {
      {"/C=XX/O=Tarn Test/*", "/C=XX/O=Tarn Test/CN=a/CN=b", true},  // "*" crosses "/"
      {"/C=XX/O=Tarn Test/*", "/C=XX/O=Other/CN=a", false},
      {"/C=XX/CN=?", "/C=XX/CN=a", true},
      {"/C=XX/CN=?", "/C=XX/CN=ab", false},
      {"/O=Grid/CN=CA [Run by the Issuer]/*", "/O=Grid/CN=CA [Run by the Issuer]/CN=h", true},
      {"/CN=[ab]", "/CN=a", false},
      {"/CN=a\\b", "/CN=a\\b", true},
      {"a*b*c", "aXXbYc", true},
      {"a*b", "aXbYc", false},
      {"*", "", true},
      {"", "x", false},
      {"/C=XX/*/CN=h", "/C=XX/O=a/OU=b/CN=h", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.matches, SSLVerifyCallback::subjectPatternMatches(c.pattern, c.subject))
        << c.pattern << " against " << c.subject;
  }
}

// The last common name must be exactly one of the three spellings, and one other common name must
// come before it; entries of another type may stand between.
TEST(ProxyTest, RecognisedByLastCommonNameAfterTheSecond) {
  const struct {
    const char* subject;
    bool proxy;
  } cases[] = {
      {"/C=XX/O=Tarn Test/CN=Owner/CN=proxy", true},
      {"/C=XX/CN=Owner/CN=limited proxy", true},
      {"/C=XX/CN=Owner/CN=restricted proxy", true},
      {"/C=XX/CN=Owner/O=Unit/CN=proxy", true},
      {"/C=XX/CN=Owner/CN=proxy/CN=proxy", false},  // a proxy of a proxy
      {"/C=XX/CN=Owner/CN=Proxy", false},
      {"/C=XX/CN=Owner/CN=proxy2", false},
      {"/C=XX/CN=proxy", false},
      {"/C=XX/O=proxy", false},
  };
  for (const auto& c : cases) {
    // The issuer is the same for each row and does not extend to "O=Tarn Test" in the first, which
    // still counts as a proxy: the subject alone decides here.
    const Certificate cert = certificate(c.subject, "/C=XX/CN=Owner");
    EXPECT_EQ(c.proxy, SSLUtils::isAProxyCertificate(cert.get())) << c.subject;
  }
}

}  // namespace
