// The storage writer's group commit: commands queued while a transaction
// is written are stored together, and a command that cannot be stored
// takes back only its own rows, however the batch was formed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "engines/Engine.h"
#include "storage/Storage.h"
#include "storage/StorageWriter.h"
#include "support/TestDatabase.h"
#include "support/TempDir.h"

namespace servicetest {
namespace {

telod::Storage::Row message(const telod::Storage& storage, const std::string& job,
                            const std::string& value) {
  const telod::TableSchema::Table* table = storage.schema().find("tarnJobExOutMessage");
  telod::Storage::Row row{table, {}};
  for (const std::string& text : {std::string("h"), std::string("d"), job, std::string("g"),
                                  std::string("n"), value, std::string("1797600000")}) {
    row.values.push_back(telod::SqlValue{telod::SqlValue::Kind::String, text});
  }
  return row;
}

// The first command's completion holds the writer until the others are
// queued, so that they form one batch; one of them holds a value no engine
// may store (a zero byte), which fails the batch as a whole.
TEST(StorageWriter, ABatchWithARefusedCommandStoresEveryOtherCommandWhole) {
  testsupport::TempDir dir;
  const std::string database = dir.path() + "/telo.db";
  std::unique_ptr<telod::Storage> storage =
      telod::Engine::forDatabase(database)
          ->serve(std::string(TARNMIN_SOURCE_DIR) + "/service/tables.sql")
          .storage;
  std::promise<void> queued;
  std::shared_future<void> allQueued = queued.get_future().share();
  std::vector<std::promise<bool>> stored(5);
  {
    telod::StorageWriter writer(*storage);
    writer.submit({message(*storage, "0", "first")}, [&](std::exception_ptr error) {
      allQueued.wait();
      stored[0].set_value(error == nullptr);
    });
    const std::vector<std::string> values = {"a", std::string("b\0c", 3), "d", "e"};
    for (size_t i = 0; i < values.size(); ++i) {
      const std::string job = std::to_string(i + 1);
      writer.submit({message(*storage, job, values[i]), message(*storage, job, values[i] + "2")},
                    [&, i](std::exception_ptr error) { stored[i + 1].set_value(error == nullptr); });
    }
    queued.set_value();
    writer.flush();
  }
  std::vector<bool> outcome;
  for (auto& promise : stored) outcome.push_back(promise.get_future().get());
  EXPECT_EQ(outcome, (std::vector<bool>{true, true, false, true, true}));
  EXPECT_EQ(query(database, "SELECT tarnJobId, paramValue FROM tarnJobExOutMessage ORDER BY rowid"),
            (Rows{{"0", "first"},
                  {"1", "a"},
                  {"1", "a2"},
                  {"3", "d"},
                  {"3", "d2"},
                  {"4", "e"},
                  {"4", "e2"}}));
}

std::unique_ptr<telod::Storage> sqliteStorage(const std::string& database) {
  return telod::Engine::forDatabase(database)
      ->serve(std::string(TARNMIN_SOURCE_DIR) + "/service/tables.sql")
      .storage;
}

// An event loop as the front end has one: a thread running its own
// io_context until told to stop.
class TestLoop {
 public:
  TestLoop() : thread_([this] { io_.run(); }) {}
  ~TestLoop() {
    guard_.reset();
    thread_.join();
  }
  std::thread::id id() const { return thread_.get_id(); }
  // Runs work on the loop; false when it has not returned within 10 s.
  template <typename Work>
  bool run(Work work) {
    auto ran = std::make_shared<std::promise<void>>();
    std::future<void> returned = ran->get_future();
    boost::asio::post(io_, [work, ran] {
      work();
      ran->set_value();
    });
    return returned.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }

 private:
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{
      io_.get_executor()};
  std::thread thread_;
};

// Loops race to commit: while a commit is in flight (held there by the
// test hook), two loops submit. Neither waits for it: both submits return
// while it is still running, and their commands are stored together in the
// next commit, off the loops.
TEST(StorageWriter, LoopsRacingToCommitGoOnWhileACommitIsInFlight) {
  testsupport::TempDir dir;
  const std::string database = dir.path() + "/telo.db";
  std::unique_ptr<telod::Storage> storage = sqliteStorage(database);
  telod::StorageWriter writer(*storage);
  TestLoop a, b, c;
  std::mutex mutex;
  std::map<std::string, std::thread::id> completedOn;
  std::map<std::string, int> completions;
  std::atomic<int> failures{0};
  auto done = [&](const std::string& name) {
    return [&, name](std::exception_ptr error) {
      if (error) ++failures;
      std::lock_guard<std::mutex> lock(mutex);
      completedOn[name] = std::this_thread::get_id();
      ++completions[name];
    };
  };
  std::atomic<int> commits{0};
  std::atomic<bool> followersReturned{false};
  writer.setCommitHook([&] {
    if (commits++ != 0) return;
    // Inside A's commit: B and C submit on their own loops and must return
    // while it is still in flight.
    followersReturned =
        b.run([&] { writer.submit({message(*storage, "2", "b")}, done("b")); }) &&
        c.run([&] { writer.submit({message(*storage, "3", "c")}, done("c")); });
  });
  EXPECT_TRUE(a.run([&] { writer.submit({message(*storage, "1", "a")}, done("a")); }));
  writer.flush();

  EXPECT_TRUE(followersReturned);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(commits, 2);  // A's, then B's and C's together
  EXPECT_EQ(completions, (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"c", 1}}));
  for (const auto& [name, on] : completedOn) {
    EXPECT_TRUE(on != a.id() && on != b.id() && on != c.id()) << name;
  }
  EXPECT_EQ(completedOn["b"], completedOn["c"]);
  EXPECT_EQ(query(database, "SELECT tarnJobId, paramValue FROM tarnJobExOutMessage ORDER BY rowid"),
            (Rows{{"1", "a"}, {"2", "b"}, {"3", "c"}}));
}

// Many loops submitting at once: every command completes exactly once, and
// every row is stored.
TEST(StorageWriter, ManyLoopsSubmittingAtOnceLoseNoCommand) {
  testsupport::TempDir dir;
  const std::string database = dir.path() + "/telo.db";
  std::unique_ptr<telod::Storage> storage = sqliteStorage(database);
  constexpr int kLoops = 8;
  constexpr int kEach = 150;
  std::atomic<int> completed{0}, failures{0}, commits{0};
  {
    telod::StorageWriter writer(*storage);
    writer.setCommitHook([&] { ++commits; });
    std::vector<std::unique_ptr<TestLoop>> loops;
    for (int i = 0; i < kLoops; ++i) loops.emplace_back(new TestLoop);
    std::vector<std::thread> feeders;
    for (int l = 0; l < kLoops; ++l) {
      feeders.emplace_back([&, l] {
        for (int i = 0; i < kEach; ++i) {
          loops[l]->run([&, l, i] {
            writer.submit({message(*storage, std::to_string(l), std::to_string(i))},
                          [&](std::exception_ptr error) {
                            if (error) ++failures;
                            ++completed;
                          });
          });
        }
      });
    }
    for (auto& feeder : feeders) feeder.join();
    writer.flush();
    EXPECT_EQ(completed, kLoops * kEach);
    loops.clear();
  }
  EXPECT_EQ(failures, 0);
  EXPECT_LE(commits, kLoops * kEach);
  EXPECT_EQ(query(database, "SELECT count(*) FROM tarnJobExOutMessage"),
            (Rows{{std::to_string(kLoops * kEach)}}));
}

}  // namespace
}  // namespace servicetest
