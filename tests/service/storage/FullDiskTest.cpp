// The database's file system filling up under a running telod, for real: a
// small tmpfs mounted for the test in a scratch directory (so the test needs
// root and leave to mount; it is skipped, saying why, otherwise), filled to
// the last block by a ballast file while producers insert, then given room
// again by removing the ballast. SQLite keeps its database file there;
// PostgreSQL the tablespace of the record table, while its WAL stays on the
// large file system (the server stops when it cannot write its WAL).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <strings.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engines/Engine.h"
#include "support/HttpProbe.h"
#include "support/TelodProcess.h"
#include "support/PostgresServer.h"
#include "support/TempDir.h"
#include <zaminfo/common/MsgCat.h>

namespace servicetest {
namespace {

using Clock = std::chrono::steady_clock;
using zam::info::MsgCat;

const char* const kTable = "tarnJobExOutMessage";
const char* const kEmpty = "<resultSet/>";
const char* const kJob = "5";

// A tmpfs of a few megabytes, mounted in a scratch directory of its own and
// unmounted with the object.
class SmallFileSystem {
 public:
  // Null, with whyNot set, where no file system can be mounted here.
  static std::unique_ptr<SmallFileSystem> mount(const std::string& size, std::string& whyNot) {
    if (::geteuid() != 0) {
      whyNot = "mounting a small file system needs root";
      return nullptr;
    }
    std::unique_ptr<SmallFileSystem> fs(new SmallFileSystem);
    // The database server's own user must reach the mount point.
    ::chmod(fs->scratch_.path().c_str(), 0755);
    fs->path_ = fs->scratch_.path() + "/small";
    const std::string options = "size=" + size + ",mode=0755";
    if (::mkdir(fs->path_.c_str(), 0755) != 0 ||
        ::mount("tmpfs", fs->path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      whyNot = "cannot mount a tmpfs at " + fs->path_ + ": " + std::strerror(errno);
      return nullptr;
    }
    fs->mounted_ = true;
    return fs;
  }

  ~SmallFileSystem() {
    // Lazily: a server that still holds a file there lets go of it later.
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }

  const std::string& path() const { return path_; }

  // Takes every free block with the ballast file; true when none is left.
  bool fill() {
    const std::string ballast = path_ + "/ballast";
    const int fd = ::open(ballast.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) return false;
    std::vector<char> block(64 * 1024, 'b');
    // Ever smaller writes, down to one byte, until none fits.
    for (size_t size = block.size(); size > 0;) {
      if (::write(fd, block.data(), size) < 0) {
        if (errno != ENOSPC) break;
        size /= 2;
      }
    }
    ::close(fd);
    struct statvfs room;
    return ::statvfs(path_.c_str(), &room) == 0 && room.f_bavail == 0;
  }

  // Gives the ballast's blocks back.
  void release() { ::unlink((path_ + "/ballast").c_str()); }

 private:
  SmallFileSystem() = default;

  testsupport::TempDir scratch_;  // destroyed after the unmount
  std::string path_;
  bool mounted_ = false;
};

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string record(const std::string& value) {
  return "INSERT into tarnJobExOutMessage VALUES ('db.example','tarnDummyProducer','" +
         std::string(kJob) + "','test','counter','" + value + "','1000000000')";
}

std::string command(uint16_t port, const std::string& name, const std::string& query) {
  return get(port, "/telo/StreamProducer/" + name + "?" + query).body;
}

std::string withId(uint16_t port, int id, const std::string& name, const std::string& query = "") {
  return command(port, name, "connectionId=" + std::to_string(id) + (query.empty() ? "" : "&" + query));
}

int create(uint16_t port) {
  const std::string body =
      command(port, "createInstance", "connectionId=0&terminationInterval=1200000");
  const size_t at = body.find("<value>");
  return at == std::string::npos ? 0 : std::atoi(body.c_str() + at + 7);
}

std::string declare(uint16_t port, int id) {
  return reportMessage(withId(port, id, "declareTable",
                              "tableName=" + escape(kTable) + "&predicate=" +
                                  escape(std::string("WHERE (tarnJobId=") + kJob + ")")));
}

// What each inserted value came to.
struct Tally {
  std::mutex mutex;
  std::vector<std::string> acknowledged;
  std::vector<std::string> refused;
  std::map<std::string, int> reports;  // report message -> how often
};

// Inserts value as one command: true when acknowledged; a refusal's report
// is counted in tally.
bool insertOne(uint16_t port, int id, const std::string& value, Tally& tally) {
  const std::string answer = withId(port, id, "insert", "insert=" + escape(record(value)));
  std::lock_guard<std::mutex> lock(tally.mutex);
  if (answer.find(kEmpty) != std::string::npos) {
    tally.acknowledged.push_back(value);
    return true;
  }
  tally.refused.push_back(value);
  ++tally.reports[reportMessage(answer)];
  return false;
}

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    fs_ = SmallFileSystem::mount("4m", why);
    if (!fs_) GTEST_SKIP() << why;
  }

  // The whole story on the database named by database, whose refusals carry
  // reason: filled while four producers insert until each has been refused,
  // every other command answered and /healthz saying so while full; room
  // given back, inserts stored again; then, telod stopped, every
  // acknowledged row stored once and no refused one.
  // flaps: rows may still be stored now and then while full (PostgreSQL
  // stores a row that fits a page's free space), each such change is then
  // logged too: the full and the recovery lines pair up instead of being one
  // each.
  void fillAndRecover(const std::string& database, const std::string& reason, bool flaps = false,
                      const std::function<void()>& afterStart = nullptr) {
    const std::string logPath = logs_.path() + "/telod.log";
    TelodProcess telod({"--db", database}, logPath);
    if (afterStart) afterStart();
    const uint16_t port = telod.port();
    const int id = create(port);
    ASSERT_GT(id, 0);
    ASSERT_EQ(declare(port, id), "");
    // A long value: the full state comes after fewer rows.
    const std::string padding(400, 'p');
    Tally before;
    for (int n = 0; n < 20; ++n) ASSERT_TRUE(insertOne(port, id, "before-" + std::to_string(n), before));
    ASSERT_EQ(get(port, "/healthz").body, "ok\n");

    ASSERT_TRUE(fs_->fill()) << "the small file system kept free blocks";
    Tally during;
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
      producers.emplace_back([&, t] {
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        int refusals = 0;
        for (int n = 0; refusals < 3 && Clock::now() < deadline; ++n) {
          const std::string value = std::to_string(t) + "-" + std::to_string(n) + "-" + padding;
          if (!insertOne(port, id, value, during)) ++refusals;
        }
      });
    }
    for (std::thread& producer : producers) producer.join();
    ASSERT_GE(during.refused.size(), 12u) << "inserts still stored on a full file system";
    // Each refusal is the one clear report, with the engine's reason.
    for (const auto& report : during.reports) {
      EXPECT_EQ(report.first.rfind(MsgCat::MSG71, 0), 0u) << report.first;
      EXPECT_NE(report.first.find(reason), std::string::npos) << report.first;
    }

    // Full: inserts refused, everything else answered.
    const HttpAnswer health = get(port, "/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "storage full: inserts refused\n");
    EXPECT_FALSE(insertOne(port, id, "while-full-" + padding, during));
    const int second = create(port);
    EXPECT_GT(second, 0);
    EXPECT_EQ(declare(port, second), "");
    for (int instance : {id, second}) {
      const std::string status = withId(port, instance, "getStatus");
      EXPECT_EQ(reportMessage(status), "") << status;
      EXPECT_NE(status.find("<column>status</column>"), std::string::npos) << status;
    }
    EXPECT_NE(withId(port, second, "setMaxBufferSize", "maxBufferSize=17").find(kEmpty),
              std::string::npos);

    // Room again: stored at once, no restart.
    fs_->release();
    Tally after;
    for (int n = 0; n < 20; ++n) {
      EXPECT_TRUE(insertOne(port, id, "after-" + std::to_string(n) + "-" + padding, after))
          << (after.reports.empty() ? "" : after.reports.begin()->first);
    }
    EXPECT_EQ(get(port, "/healthz").body, "ok\n");

    // The log said each change once (it is written within 100 ms).
    std::string log;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while ((log = readWhole(logPath)).find("stores inserts again") == std::string::npos &&
           Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string fullText = " full, inserts refused until it can grow: ";
    if (flaps) {
      EXPECT_GE(countOf(log, fullText), 1u) << log;
      EXPECT_EQ(countOf(log, " stores inserts again"), countOf(log, fullText)) << log;
    } else {
      EXPECT_EQ(countOf(log, fullText), 1u) << log;
      EXPECT_EQ(countOf(log, " stores inserts again"), 1u) << log;
    }
    const size_t fullAt = log.find(fullText);
    const std::string fullLine =
        fullAt == std::string::npos ? "" : log.substr(fullAt, log.find('\n', fullAt) - fullAt);
    EXPECT_NE(fullLine.find(reason), std::string::npos) << fullLine;
    ASSERT_EQ(telod.stop(SIGTERM), 0);

    // Every acknowledged row is there once; no refused one is.
    const telod::TableDump::Rows rows =
        telod::Engine::forDatabase(database)->readTable(kTable, telod::TableDump::Filter());
    size_t valueAt = rows.columns.size();
    for (size_t c = 0; c < rows.columns.size(); ++c) {
      if (strcasecmp(rows.columns[c].c_str(), "paramValue") == 0) valueAt = c;
    }
    ASSERT_LT(valueAt, rows.columns.size());
    std::map<std::string, int> stored;
    for (const auto& row : rows.values) ++stored[row[valueAt]];
    size_t acknowledged = 0;
    for (Tally* tally : {&before, &during, &after}) {
      for (const std::string& value : tally->acknowledged) {
        EXPECT_EQ(stored[value], 1) << "acknowledged " << value.substr(0, 12) << " lost";
      }
      for (const std::string& value : tally->refused) {
        EXPECT_EQ(stored[value], 0) << "refused " << value.substr(0, 12) << " stored";
      }
      acknowledged += tally->acknowledged.size();
    }
    EXPECT_EQ(rows.values.size(), acknowledged);
    std::cerr << acknowledged << " rows acknowledged, all stored; " << during.refused.size()
              << " refused while full\n";
  }

  std::unique_ptr<SmallFileSystem> fs_;
  testsupport::TempDir logs_;
};

TEST_F(FullDisk, SqliteRefusesInsertsWhileFullAndStoresThemAgainOnceThereIsRoom) {
  fillAndRecover(fs_->path() + "/records.db", "database or disk is full");
}

TEST_F(FullDisk, PostgresRefusesInsertsWhileItsTablespaceIsFullAndStoresThemAgain) {
  std::string why;
  std::unique_ptr<testsupport::PostgresServer> pg = testsupport::PostgresServer::start(why);
  if (!pg) GTEST_SKIP() << "no PostgreSQL server can be started here: " << why;
  const std::string tablespace = fs_->path() + "/tablespace";
  ASSERT_EQ(::mkdir(tablespace.c_str(), 0700), 0);
  pg->createTablespace("small", tablespace);
  // telod creates the table; it then moves to the small file system while
  // the instance table and the WAL stay on the large one.
  fillAndRecover(pg->uri(), "No space left on device", true, [&pg] {
    pg->psql("ALTER TABLE tarnjobexoutmessage SET TABLESPACE small");
  });
}

}  // namespace
}  // namespace servicetest
