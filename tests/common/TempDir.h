// A temporary folder of the test's own.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

// A folder of this test's own under the system's temporary folder, so tests
// of several builds running at once never share file names.
inline std::string PrivateTempDir() {
  std::string pattern = ::testing::TempDir() + "fwtest-XXXXXX";
  char* made = mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr) << "cannot make a folder under " << ::testing::TempDir();
  return made != nullptr ? std::string(made) + "/" : ::testing::TempDir();
}
