#include "tarnrun/ParserSetUp.h"

#include <exception>

#include <zaminfo/response/XMLConverter.h>

namespace tarnrun {

ParserSetUp::ParserSetUp() {
  try {
    converter_ = std::make_unique<zam::info::XMLConverter>();
    thread_ = std::thread([this] {
      try {
        converter_->grammarPool();
      } catch (...) {
        // Met again at the first answer.
      }
    });
  } catch (const std::exception&) {
    // No properties (the publisher reports that when it sends), or no
    // thread: the first answer does the set-up.
  }
}

ParserSetUp::~ParserSetUp() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace tarnrun
