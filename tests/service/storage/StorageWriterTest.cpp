// The storage writer's group commit: commands queued while a transaction
// is written are stored together, and a command that cannot be stored
// takes back only its own rows, however the batch was formed. The threads
// that submit lead the commits: none waits for another's, and what is
// queued behind a commit is handed to the thread of its oldest command.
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

std::unique_ptr<telod::Storage> sqliteStorage(const std::string& database) {
  return telod::Engine::forDatabase(database)
      ->serve(std::string(TARNMIN_SOURCE_DIR) + "/service/tables.sql")
      .storage;
}

// The first command's completion, on the thread that leads its commit,
// holds the commit in flight until the others are queued, so that they
// form one batch; one of them holds a value no engine may store (a zero
// byte), which fails the batch as a whole.
TEST(StorageWriter, ABatchWithARefusedCommandStoresEveryOtherCommandWhole) {
  testsupport::TempDir dir;
  const std::string database = dir.path() + "/telo.db";
  std::unique_ptr<telod::Storage> storage = sqliteStorage(database);
  std::promise<void> leading, queued;
  std::shared_future<void> allQueued = queued.get_future().share();
  std::vector<std::promise<bool>> stored(5);
  {
    telod::StorageWriter writer(*storage);
    std::thread leader([&] {
      writer.submit({message(*storage, "0", "first")}, [&](std::exception_ptr error) {
        leading.set_value();
        allQueued.wait();
        stored[0].set_value(error == nullptr);
      });
    });
    leading.get_future().wait();
    const std::vector<std::string> values = {"a", std::string("b\0c", 3), "d", "e"};
    for (size_t i = 0; i < values.size(); ++i) {
      const std::string job = std::to_string(i + 1);
      writer.submit({message(*storage, job, values[i]), message(*storage, job, values[i] + "2")},
                    [&, i](std::exception_ptr error) { stored[i + 1].set_value(error == nullptr); });
    }
    queued.set_value();
    writer.flush();
    leader.join();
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
  // Runs work on the loop and returns once it has run.
  template <typename Work>
  void run(Work work) {
    std::promise<void> ran;
    boost::asio::post(io_, [&] {
      work();
      ran.set_value();
    });
    ran.get_future().wait();
  }
  telod::StorageWriter::Post post() {
    return [this](std::function<void()> task) { boost::asio::post(io_, std::move(task)); };
  }

 private:
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{
      io_.get_executor()};
  std::thread thread_;
};

// Loops race to commit: while loop A's commit is in flight (held there by
// the test hook), loops B and C submit. Neither may wait for A's commit;
// the commands they queued are handed to B, the oldest, which commits them
// both on its own thread, and A's own command is completed on A at once.
TEST(StorageWriter, LoopsRacingToCommitQueueBehindTheLeaderAndTheOldestCommitsNext) {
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
    // Inside A's commit: B and C submit on their own loops, and return
    // while it is still in flight (else this would never end: A's commit
    // waits here for them).
    b.run([&] { writer.submit({message(*storage, "2", "b")}, done("b"), b.post()); });
    c.run([&] { writer.submit({message(*storage, "3", "c")}, done("c"), c.post()); });
    followersReturned = true;
  });
  a.run([&] { writer.submit({message(*storage, "1", "a")}, done("a"), a.post()); });
  EXPECT_TRUE(followersReturned);
  // B's commit runs when its loop takes the task; a flush() here could
  // commit first, on this thread.
  for (int waited = 0; waited < 10000; ++waited) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (completions.size() == 3) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(commits, 2);  // A's, then B's of B and C together
  EXPECT_EQ(completions, (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"c", 1}}));
  EXPECT_EQ(completedOn["a"], a.id());
  EXPECT_EQ(completedOn["b"], b.id());
  EXPECT_EQ(completedOn["c"], b.id());
  EXPECT_EQ(query(database, "SELECT tarnJobId, paramValue FROM tarnJobExOutMessage ORDER BY rowid"),
            (Rows{{"1", "a"}, {"2", "b"}, {"3", "c"}}));
}

// A commit handed to a thread that never runs the task (a loop stopped
// after its drain time) is not left queued: flush() commits it.
TEST(StorageWriter, ACommitHandedToAThreadThatNoLongerRunsIsFlushed) {
  testsupport::TempDir dir;
  const std::string database = dir.path() + "/telo.db";
  std::unique_ptr<telod::Storage> storage = sqliteStorage(database);
  std::vector<std::function<void()>> dropped;
  std::atomic<int> stored{0};
  auto count = [&](std::exception_ptr error) { stored += error ? 0 : 1; };
  {
    telod::StorageWriter writer(*storage);
    bool once = true;
    writer.setCommitHook([&] {
      if (!once) return;
      once = false;
      std::thread([&] {
        writer.submit({message(*storage, "2", "b")}, count,
                      [&](std::function<void()> task) { dropped.push_back(std::move(task)); });
      }).join();
    });
    writer.submit({message(*storage, "1", "a")}, count);
    EXPECT_EQ(stored, 1);
    EXPECT_EQ(dropped.size(), 1u);  // handed over, never run
    writer.flush();
    EXPECT_EQ(stored, 2);
    // Run late, the task finds nothing left to commit.
    dropped.front()();
  }
  EXPECT_EQ(query(database, "SELECT count(*) FROM tarnJobExOutMessage"), (Rows{{"2"}}));
}

// Many loops submitting at once: every command completes exactly once, on
// the loop that led its commit, and every row is stored.
TEST(StorageWriter, ManyLoopsSubmittingAtOnceLoseNoCommand) {
  testsupport::TempDir dir;
  const std::string database = dir.path() + "/telo.db";
  std::unique_ptr<telod::Storage> storage = sqliteStorage(database);
  constexpr int kLoops = 8;
  constexpr int kEach = 150;
  std::atomic<int> completed{0}, strays{0}, failures{0};
  std::atomic<int> commits{0};
  {
    telod::StorageWriter writer(*storage);
    // After the writer: the loops end first, as in the service.
    std::vector<std::unique_ptr<TestLoop>> loops;
    std::set<std::thread::id> loopIds;
    for (int i = 0; i < kLoops; ++i) {
      loops.emplace_back(new TestLoop);
      loopIds.insert(loops.back()->id());
    }
    writer.setCommitHook([&] { ++commits; });
    std::vector<std::thread> feeders;
    for (int l = 0; l < kLoops; ++l) {
      feeders.emplace_back([&, l] {
        for (int i = 0; i < kEach; ++i) {
          loops[l]->run([&, l, i] {
            writer.submit({message(*storage, std::to_string(l), std::to_string(i))},
                          [&](std::exception_ptr error) {
                            if (error) ++failures;
                            if (loopIds.count(std::this_thread::get_id()) == 0) ++strays;
                            ++completed;
                          },
                          loops[l]->post());
          });
        }
      });
    }
    for (auto& feeder : feeders) feeder.join();
    // Every hand-off goes to a running loop: all completes without flush().
    for (int waited = 0; completed < kLoops * kEach && waited < 10000; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(completed, kLoops * kEach);
    loops.clear();
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(strays, 0);
  EXPECT_LE(commits, kLoops * kEach);
  EXPECT_EQ(query(database, "SELECT count(*) FROM tarnJobExOutMessage"),
            (Rows{{std::to_string(kLoops * kEach)}}));
}

}  // namespace
}  // namespace servicetest
