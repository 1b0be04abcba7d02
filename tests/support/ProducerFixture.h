// A scripted servlet named in a fresh telo.props, and producers connected
// to it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/ProbedProducer.h"
#include "support/ScriptedServlet.h"
#include "support/TempDir.h"

namespace testsupport {

class ProducerTest : public ::testing::Test {
 protected:
  void SetUp() override { useTeloProps(dir, servlet.url()); }

  // A producer connected to instance 17 of the scripted servlet.
  std::unique_ptr<ProbedProducer> connected() { return std::make_unique<ProbedProducer>(); }

  size_t sent() const { return servlet.requests().size(); }
  ServletRequest last() const { return servlet.requests().back(); }
  // The last target with the servlet's path cut off: "command?query".
  std::string lastSent() const {
    const std::string target = servlet.targets().back();
    return target.substr(target.rfind('/') + 1);
  }

  TempDir dir;
  ScriptedServlet servlet;
};

}  // namespace testsupport
