// Test helpers: boot a fresh foundation in the host harness.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/TempDir.h"
#include "platform/host/HostBoot.h"

// Boots a fresh foundation with the given options; fails the test if the
// hand-off list does not fit.
inline std::unique_ptr<HostBoot> BootFoundation(HostBootOptions options = {}) {
  auto boot = std::make_unique<HostBoot>(std::move(options));
  EXPECT_TRUE(boot->Boot());
  return boot;
}

// A fixture that boots a fresh foundation before each test.
class FoundationTest : public ::testing::Test {
 protected:
  void SetUp() override { Boot = BootFoundation(Options()); }
  virtual HostBootOptions Options() { return {}; }
  std::unique_ptr<HostBoot> Boot;
};

