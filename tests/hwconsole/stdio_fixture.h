// Feeds standard input from a string and captures standard output, for
// tests of code that talks to the terminal.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

class StdioTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!inPath_.empty()) unlink(inPath_.c_str());
  }

  // Standard input reads `text` from now on (then end of input).
  void feed(const std::string& text) {
    if (inPath_.empty()) {
      char tmpl[] = "/tmp/hwcon-stdin-XXXXXX";
      int fd = mkstemp(tmpl);
      ASSERT_GE(fd, 0);
      close(fd);
      inPath_ = tmpl;
    }
    FILE* f = std::fopen(inPath_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
    ASSERT_NE(std::freopen(inPath_.c_str(), "r", stdin), nullptr);
  }

  void capture() { ::testing::internal::CaptureStdout(); }
  std::string output() {
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
  }

 private:
  std::string inPath_;
};
