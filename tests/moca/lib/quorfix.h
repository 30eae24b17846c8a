// A connected handle on a fresh simulator, per test.
#ifndef TESTS_QUOR_QUORFIX_H
#define TESTS_QUOR_QUORFIX_H

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "QuorLib.h"
#include "quorsim.h"

class QuorFix : public testing::Test {
 protected:
  void start(std::vector<std::string> args = {}) {
    if (opened) QuorLib_Close(&h);
    opened = false;
    sim.reset();  // the old simulator removes its socket when it stops
    sim = std::make_unique<quortest::Sim>("moca0", std::move(args));
    h = QuorIf{};
    ASSERT_EQ(QuorLib_OpenByName(&h, "moca0"), 0);
    opened = true;
  }
  void TearDown() override {
    if (opened) QuorLib_Close(&h);
  }
  bool opened = false;
  std::vector<quortest::Req> log() const { return sim->log(); }
  std::vector<uint32_t> commands() const {
    std::vector<uint32_t> c;
    for (auto& r : sim->log()) c.push_back(r.command);
    return c;
  }

  std::unique_ptr<quortest::Sim> sim;
  QuorIf h{};
};

// "--reply CODE=w,w,..." arguments.
inline std::vector<std::string> replyWords(uint32_t code, const std::vector<uint32_t>& words) {
  std::string s = std::to_string(code) + "=";
  for (size_t i = 0; i < words.size(); ++i) s += (i ? "," : "") + std::to_string(words[i]);
  return {"--reply", s};
}

inline std::vector<std::string> refuse(uint32_t code, uint32_t status) {
  return {"--refuse", std::to_string(code) + "=" + std::to_string(status)};
}

inline std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Words 0..n-1 with value base + i.
inline std::vector<uint32_t> seqWords(size_t n, uint32_t base) {
  std::vector<uint32_t> w(n);
  for (size_t i = 0; i < n; ++i) w[i] = base + static_cast<uint32_t>(i);
  return w;
}

template <typename T>
std::vector<uint8_t> bytesOf(const T& v) {
  std::vector<uint8_t> b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

// Words packed with the first byte most significant (the order of the
// library's byte-stream reader).
inline std::vector<uint32_t> streamWords(const std::vector<uint8_t>& bytes) {
  std::vector<uint32_t> w((bytes.size() + 3) / 4, 0);
  for (size_t i = 0; i < bytes.size(); ++i) w[i / 4] |= uint32_t{bytes[i]} << (24 - 8 * (i % 4));
  return w;
}

#endif
