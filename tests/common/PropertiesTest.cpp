/*
 * Writes small properties files into a scratch directory and checks what a reader makes of them. A
 * reader with an empty name is filled through load; one with a name finds its file through
 * TELO_PROPS while it is constructed. Failures are compared by their message text through
 * thrownBy. The environment belongs to the whole process and outlives a test, so the tests that
 * construct named readers set or unset TELO_PROPS first. The last tests drive getLine directly and
 * watch the debug log through a child process.
 */
#include <zaminfo/common/Properties.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "support/ChildProcess.h"
#include <zaminfo/common/TELOException.h>
#include "support/TempDir.h"

using zam::info::Properties;
using zam::info::TELOException;

namespace {

class PropertiesTest : public ::testing::Test {
 protected:
  // Loads text as a properties file into a reader without a name.
  Properties loadText(const std::string& text) {
    Properties properties("");
    EXPECT_EQ(0, properties.load(dir.write("test.props", text)));
    return properties;
  }

  // GoogleTest builds a new fixture for each test, so files of the same name in two tests do not
  // meet.
  testsupport::TempDir dir;
};

// Runs action and returns the message of the TELOException it throws, after checking that source
// and type are empty and the error is not recoverable. Without an exception it returns a text that
// matches no expected message, so the caller's comparison fails. Exceptions of other types pass
// through to GoogleTest, which fails the test.
std::string thrownBy(const std::function<void()>& action) {
  try {
    action();
  } catch (const TELOException& e) {
    EXPECT_EQ("", e.getSource());
    EXPECT_EQ("", e.getType());
    EXPECT_FALSE(e.isRecoverable());
    return e.what();
  }
  return "<nothing thrown>";
}

}  // namespace

// Each row is one file text with one key to look up. Blanks inside a value vanish, so "b c" reads
// as "bc", and only the first separator splits, so "k = a:b=c" keeps "a:b=c". A comment sign after
// a value drops the whole entry, not just the rest of the line.
TEST_F(PropertiesTest, LinesYieldKeysAndValues) {
  // Declared before the table because its row keeps only a pointer into this string.
  const std::string longValue(700, 'v');
  struct Case {
    const char* what;
    std::string text;
    std::string key;
    const char* value;  // null: no entry
  } cases[] = {
      {"blanks around the separator", "sslCAFiles = /some/dir\n", "sslCAFiles", "/some/dir"},
      {"colon separator and tabs", "\tk\t:\tv\r\n", "k", "v"},
      {"blanks inside a value", "a = b c\n", "a", "bc"},
      {"later separators", "k = a:b=c\n", "k", "a:b=c"},
      {"comment after a value", "a = b # note\n", "a", nullptr},
      {"comment with !", "a = b ! note\n", "a", nullptr},
      {"comment line", "# a = b\n", "a", nullptr},
      {"key alone", "lonely\n", "lonely", ""},
      {"empty key", "= v\n", "", nullptr},
      {"continuation line", "k = ab\\\ncd\n", "k", "abcd"},
      {"continuation over blank lines", "k = ab\\\n\n\ncd\n", "k", "abcd"},
      {"doubled backslash", "p = a\\\\b\n", "p", "a\\b"},
      {"escaped separator in key", "a\\=b = c\n", "a", "b=c"},
      {"long line", "k = " + longValue + "\n", "k", longValue.c_str()},
      {"last line without line feed", "x = 1\nlast = 2", "last", "2"},
      {"later line replaces", "k = 1\nk = 2\n", "k", "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Properties p = loadText(c.text);
    if (c.value == nullptr) {
      EXPECT_FALSE(p.present(c.key));
    } else {
      // Asserted, because getProperty without a default throws for a missing key.
      ASSERT_TRUE(p.present(c.key));
      EXPECT_EQ(c.value, p.getProperty(c.key));
    }
  }
}

// A second load merges into the first: b is replaced by 2 while a, which the second file lacks,
// stays 1.
TEST_F(PropertiesTest, LoadAddsToWhatIsThere) {
  Properties p("");
  p.load(dir.write("one.props", "a = 1\nb = 1\n"));
  p.load(dir.write("two.props", "b = 2\n"));
  EXPECT_EQ("1", p.getProperty("a"));
  EXPECT_EQ("2", p.getProperty("b"));
}

// Keys are case-sensitive: "Name" does not find "name", so it throws or yields the default.
TEST_F(PropertiesTest, MissingKeyThrowsUnlessADefaultIsGiven) {
  const Properties p = loadText("name = value\n");
  EXPECT_EQ("Invalid parameter propertyName Name", thrownBy([&] { p.getProperty("Name"); }));
  EXPECT_EQ("fallback", p.getProperty("Name", "fallback"));
  EXPECT_EQ("value", p.getProperty("name", "fallback"));
}

TEST_F(PropertiesTest, NamedFileIsReadFromTheTeloPropsDirectory) {
  dir.write("telo.props", "StreamProducer = http://127.0.0.1:1/sp\n");
  setenv("TELO_PROPS", dir.path().c_str(), 1);
  const Properties p("telo");
  EXPECT_EQ("http://127.0.0.1:1/sp", p.getProperty("StreamProducer"));
  EXPECT_EQ("Cannot find or open properties file: " + dir.path() + "/absent.props",
            thrownBy([] { Properties("absent"); }));
}

// A named file is served from memory while it is unchanged, so every kind
// of edit must show: rewritten in place with the same size and its old
// modification time put back (only the status-change time tells), replaced
// by another file of the same size and time stamps (only the inode tells),
// rewritten within the same second, removed. Each file is first left alone
// for longer than the settling time, so that its copy is trusted.
TEST_F(PropertiesTest, EveryEditOfANamedFileIsSeenByTheNextReader) {
  struct Edit {
    const char* what;
    std::function<void(const std::string& path)> apply;
    const char* expected;  // null: the reader throws
  };
  // Truncates in place, which keeps the inode. The temporary stream is closed at the end of the
  // statement, so the text is on file before a caller goes on to set times.
  const auto rewrite = [](const std::string& path, const char* text) {
    std::ofstream(path, std::ios::trunc) << text;
  };
  const auto modificationTime = [](const std::string& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status.st_mtim;
  };
  // The two entries are access time and modification time, in that order.
  const auto setModificationTime = [](const std::string& path, timespec when) {
    const timespec times[2] = {when, when};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  };
  // Row i is applied to the file edit<i>.props. The replacement texts are nine bytes long, like
  // the "k = aaaa" line they replace, so the size never gives an edit away.
  const Edit edits[] = {
      {"unchanged", [](const std::string&) {}, "k=aaaa"},
      {"same size, old modification time put back",
       [&](const std::string& path) {
         // Must be taken before the rewrite, which sets a new modification time.
         const timespec before = modificationTime(path);
         rewrite(path, "k = bbbb\n");
         setModificationTime(path, before);
       },
       "k=bbbb"},
      {"replaced by a file of the same size and time stamps",
       [&](const std::string& path) {
         const timespec before = modificationTime(path);
         rewrite(path + ".new", "k = cccc\n");
         setModificationTime(path + ".new", before);
         ::rename((path + ".new").c_str(), path.c_str());
       },
       "k=cccc"},
      {"same size, same second", [&](const std::string& path) { rewrite(path, "k = dddd\n"); },
       "k=dddd"},
      {"removed", [](const std::string& path) { ::unlink(path.c_str()); }, nullptr},
  };

  setenv("TELO_PROPS", dir.path().c_str(), 1);
  // Constructs a new reader on each call, as the file is looked up during construction. An
  // exception becomes its message, so values and failures compare as plain strings.
  const auto read = [](const std::string& name) {
    try {
      return "k=" + Properties(name).getProperty("k");
    } catch (const TELOException& e) {
      return std::string(e.what());
    }
  };
  // One file per edit keeps the edits apart, and writing all of them first lets a single wait
  // serve every row.
  for (size_t i = 0; i < sizeof edits / sizeof edits[0]; ++i)
    dir.write("edit" + std::to_string(i) + ".props", "k = aaaa\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  for (size_t i = 0; i < sizeof edits / sizeof edits[0]; ++i) {
    EXPECT_EQ("k=aaaa", read("edit" + std::to_string(i)));
    EXPECT_EQ("k=aaaa", read("edit" + std::to_string(i)));  // from memory now
  }
  for (size_t i = 0; i < sizeof edits / sizeof edits[0]; ++i) {
    SCOPED_TRACE(edits[i].what);
    const std::string name = "edit" + std::to_string(i);
    edits[i].apply(dir.path() + "/" + name + ".props");
    const std::string expected =
        edits[i].expected != nullptr
            ? std::string(edits[i].expected)
            : "Cannot find or open properties file: " + dir.path() + "/" + name + ".props";
    EXPECT_EQ(expected, read(name));
  }
}

// A file changed a moment ago cannot be told from its next edit by its time
// stamps, so it is read again by every reader until it has settled.
TEST_F(PropertiesTest, AFreshlyWrittenFileIsReadAgainEvenWithEqualTimeStamps) {
  setenv("TELO_PROPS", dir.path().c_str(), 1);
  const std::string path = dir.write("fresh.props", "k = 1111\n");
  EXPECT_EQ("1111", Properties("fresh").getProperty("k"));
  // Both values have four characters like the first, and nothing waits between writes, so neither
  // size nor a settled time stamp can help.
  for (const char* value : {"2222", "3333"}) {
    std::ofstream(path, std::ios::trunc) << "k = " << value << "\n";
    EXPECT_EQ(value, Properties("fresh").getProperty("k"));
  }
}

// With no directory known, the message carries the bare name "telo" instead of a path.
TEST_F(PropertiesTest, NamedFileWithoutTeloPropsThrowsTheName) {
  // No set-up scripts to be found: TELO_PROPS stays unset.
  unsetenv("TELO_PROPS");
  setenv("ZAM_LOCATION", dir.path().c_str(), 1);
  setenv("ZAM_LOCATION_VAR", dir.path().c_str(), 1);
  EXPECT_EQ("Cannot find or open properties file: telo", thrownBy([] { Properties("telo"); }));
}

TEST_F(PropertiesTest, UnreadableFileThrowsThePath) {
  Properties p("");
  const std::string path = dir.path() + "/none.props";
  EXPECT_EQ("Cannot find or open properties file: " + path, thrownBy([&] { p.load(path); }));
}

// The caller starts with a null buffer and capacity 0; getLine allocates and enlarges it, and the
// caller releases it with free. The result is the line's length including its line feed, and 0 at
// the end of the file.
TEST(PropertiesGetLineTest, ReadsLogicalLinesAndGrowsTheBuffer) {
  testsupport::TempDir dir;
  const std::string longLine(600, 'x');
  FILE* file = std::fopen(dir.write("lines", "ab\n" + longLine + "\nend").c_str(), "r");
  ASSERT_NE(nullptr, file);
  char* buffer = nullptr;
  size_t capacity = 0;
  EXPECT_EQ(3, Properties::getLine(&buffer, &capacity, file));
  EXPECT_EQ(255u, capacity);
  EXPECT_STREQ("ab\n", buffer);
  EXPECT_EQ(601, Properties::getLine(&buffer, &capacity, file));
  EXPECT_EQ(longLine + "\n", buffer);
  // 600 characters, the line feed and the terminating zero need 602 bytes.
  EXPECT_GE(capacity, 602u);
  EXPECT_EQ(3, Properties::getLine(&buffer, &capacity, file));
  EXPECT_STREQ("end", buffer);
  EXPECT_EQ(0, Properties::getLine(&buffer, &capacity, file));
  std::free(buffer);
  std::fclose(file);
}

// An error yields -1, distinct from the 0 for end of file, and it persists on the next call.
TEST(PropertiesGetLineTest, StreamInErrorGivesMinusOne) {
  testsupport::TempDir dir;
  // Reading a stream opened only for writing puts it in error.
  FILE* file = std::fopen(dir.write("w", "").c_str(), "w");
  ASSERT_NE(nullptr, file);
  char* buffer = nullptr;
  size_t capacity = 0;
  EXPECT_EQ(-1, Properties::getLine(&buffer, &capacity, file));
  EXPECT_EQ(-1, Properties::getLine(&buffer, &capacity, file));
  std::free(buffer);
  std::fclose(file);
}

// Needs a fresh process, because the log level is read once at process start. The probe's own
// report goes to standard output and the log to standard error, so each is checked alone. The mask
// is eight asterisks for a value of nine characters, so it does not give away the length.
TEST(PropertiesLogTest, KeyPasswordIsMaskedInTheDebugLog) {
  testsupport::TempDir dir;
  const std::string path =
      dir.write("auth.props", "sslCertFile = /c.pem\nsslKeyPassword = s3cr3t-pw\n");
  std::vector<std::string> env = testsupport::baseEnvironment();
  env.push_back("TELO_API_LOGGING=debug");
  const auto result = testsupport::runChild(testsupport::probePath("props_probe"),
                                            {path, "sslKeyPassword", "other"}, env);
  ASSERT_EQ(0, result.status) << result.out;
  EXPECT_EQ("sslKeyPassword present\nother absent\n", result.out);
  EXPECT_NE(std::string::npos,
            result.err.find("DEBUG Properties : Key = sslCertFile, value = /c.pem\n"));
  EXPECT_NE(std::string::npos,
            result.err.find("DEBUG Properties : Key = sslKeyPassword, value = ********\n"));
  EXPECT_NE(std::string::npos, result.err.find("DEBUG Properties : other absent\n"));
  // Searches the whole log, so the value may not slip out through some other line either.
  EXPECT_EQ(std::string::npos, result.err.find("s3cr3t")) << result.err;
}
