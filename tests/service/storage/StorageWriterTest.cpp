// The storage writer's group commit: commands queued while a transaction
// is written are stored together, and a command that cannot be stored
// takes back only its own rows, however the batch was formed.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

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

}  // namespace
}  // namespace servicetest
