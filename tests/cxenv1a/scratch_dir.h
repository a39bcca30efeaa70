// Fresh directories for tests that need several, each removed with its
// contents when the test program ends.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cxenv1a/temp_dir.h"

inline std::string scratch_dir() {
  static std::vector<std::unique_ptr<TempDir>> dirs;
  dirs.push_back(std::make_unique<TempDir>());
  EXPECT_FALSE(dirs.back()->path().empty());
  return dirs.back()->path();
}
