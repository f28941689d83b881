#pragma once
// A fixture that puts tests/tools/platform_child_echo.cpp on PATH, where the
// program under test finds it like any program, and restores PATH afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace kc {

class ChildEchoOnPath : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("PATH");
    old_path_ = old ? old : "";
    std::string path = KC_CHILD_ECHO_DIR;
    if (!old_path_.empty()) path += PATH_SEPARATOR + old_path_;
    set_path(path);
  }
  void TearDown() override { set_path(old_path_); }

  static void set_path(const std::string& value) {
#ifdef _WIN32
    _putenv_s("PATH", value.c_str());
#else
    setenv("PATH", value.c_str(), 1);
#endif
  }

 private:
#ifdef _WIN32
  static constexpr char PATH_SEPARATOR = ';';
#else
  static constexpr char PATH_SEPARATOR = ':';
#endif
  std::string old_path_;
};

}  // namespace kc
