// A producer that declares the tables its instance publishes into: a table
// name, an SQL WHERE predicate and an optional description, passed to the
// servlet as text.
#pragma once

#include <zaminfo/common/Export.h>

#include <string>

#include <zaminfo/common/APILogging.h>
#include <zaminfo/producer/APIBase.h>

namespace zam {
namespace info {

class ZAMINFO_API Declarable : public APIBase {
 public:
  static const APILogging cat;

  Declarable();
  ~Declarable() override;

  // An empty description is not sent.
  virtual void declareTable(std::string tableName, std::string predicate, std::string tableDesc);
  // The three-argument form (as a virtual call) with an empty description.
  virtual void declareTable(std::string tableName, std::string predicate);
  void undeclareTable(std::string tableName);
};

}  // namespace info
}  // namespace zam
