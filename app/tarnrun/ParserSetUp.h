// Sets the parser of the service's answers up on a thread of its own: its
// static tables (milliseconds of work at the first use of the library's
// parser) and the grammar of the schema that the answers are validated
// against, the same location, as the library reads it from telo.props. The
// delivery thread does not wait for it: its first exchange connects, sends
// and waits for the service meanwhile, and only that answer's conversion
// waits, inside the library, for whatever of the set-up is not done yet.
// Nothing is reported here: a failure is met again, and reported, at the
// first answer. Construct it where telo.props may still be read (before
// other threads run); the destructor joins the thread.
#pragma once

#include <memory>
#include <thread>

namespace zam {
namespace info {
class XMLConverter;
}  // namespace info
}  // namespace zam

namespace tarnrun {

class ParserSetUp {
 public:
  ParserSetUp();
  ~ParserSetUp();
  ParserSetUp(const ParserSetUp&) = delete;
  ParserSetUp& operator=(const ParserSetUp&) = delete;

 private:
  std::unique_ptr<zam::info::XMLConverter> converter_;
  std::thread thread_;
};

}  // namespace tarnrun
