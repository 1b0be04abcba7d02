// A producer that inserts tuples into its declared tables as SQL INSERT
// statements (forwarded unexamined), and sets the instance's minimum
// retention period, automatic time stamps and archiver role.
#pragma once

#include <zaminfo/common/Export.h>

#include <string>
#include <vector>

#include <zaminfo/common/APILogging.h>
#include <zaminfo/producer/Declarable.h>
#include <zaminfo/producer/TimeInterval.h>
#include <zaminfo/transport/ServletConnection.h>

namespace zam {
namespace info {

class ZAMINFO_API Insertable : public Declarable {
 public:
  static const APILogging cat;

  Insertable();
  // Re-attaches to the instance that connection names.
  explicit Insertable(ServletConnection connection);
  ~Insertable() override;

  void insert(std::string statement);
  // All statements travel in one request; an empty list raises
  // "Not an insert statement: " and sends nothing.
  void insert(std::vector<std::string> statements);

  // Sent as whole seconds times 1000; raises "Invalid minRetentionPeriod: "
  // when that does not fit a signed 32-bit integer.
  void setMinRetentionPeriod(TimeInterval period);
  TimeInterval getMinRetentionPeriod();
  void setAutoInsertTimestamp(bool on);
  bool getAutoInsertTimestamp();
  void declareAsArchiver();
};

}  // namespace info
}  // namespace zam
