// Option-value parsing shared by the MoCA tools.
#include <gtest/gtest.h>

#include "quortool.h"

namespace {

// Shared by the unsigned parsers; `value` is checked only where `ok` is true.
struct U32Case {
  const char* text;
  bool ok;
  uint32_t value;
};

// Base 0 takes decimal, 0x hex and leading-zero octal ("089" fails since 8 and 9 are not octal
// digits). A leading space is allowed, but the whole text must be consumed, and anything beyond 32
// bits fails even where unsigned long is wider.
TEST(QuortoolParse, U32Base0) {
  const U32Case cases[] = {
      {"0", true, 0},
      {"17", true, 17},
      {"0x20", true, 0x20},
      {"0X1f", true, 0x1f},
      {"010", true, 8},  // octal
      {"4294967295", true, 0xffffffffu},
      {"0xffffffff", true, 0xffffffffu},
      {"-1", true, 0xffffffffu},  // strtoul wraps negatives
      {"-5", true, 0xfffffffbu},
      {" 7", true, 7},
      {"4294967296", false, 0},  // does not fit 32 bits
      {"0x100000001", false, 0},
      {"", false, 0},
      {"abc", false, 0},
      {"12x", false, 0},
      {"0x", false, 0},
      {"5 ", false, 0},
      {"--5", false, 0},
      {"089", false, 0},  // not octal
  };
  for (const U32Case& c : cases) {
    // The 0xdeadbeef preset is compared only on success.
    uint32_t v = 0xdeadbeef;
    EXPECT_EQ(quortool::parseU32(c.text, &v), c.ok) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(v, c.value) << '"' << c.text << '"';
    }
  }
  uint32_t v;
  // Null text gives false.
  EXPECT_FALSE(quortool::parseU32(nullptr, &v));
}

TEST(QuortoolParse, S32Base0AndDecimal) {
  struct Case {
    const char* text;
    bool ok;
    int32_t value;
  };
  // The base-0 signed parser accepts the full int32 range and rejects one past either end.
  const Case base0[] = {
      {"-1", true, -1},
      {"4", true, 4},
      {"0x10", true, 16},
      {"-0x80000000", true, INT32_MIN},
      {"2147483647", true, INT32_MAX},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"x", false, 0},
      {"", false, 0},
  };
  for (const Case& c : base0) {
    int32_t v = 77;
    EXPECT_EQ(quortool::parseS32(c.text, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  // The decimal parser reads "010" as ten and rejects hex and exponent forms.
  const Case dec[] = {
      {"20", true, 20}, {"010", true, 10}, {"-4", true, -4}, {"0x10", false, 0}, {"1e3", false, 0},
  };
  for (const Case& c : dec) {
    int32_t v = 77;
    EXPECT_EQ(quortool::parseDec32(c.text, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

// Base 16 with an optional 0x prefix: the whole text must be consumed and the value must fit 32
// bits, so "100000000" fails.
TEST(QuortoolParse, Hex) {
  const U32Case cases[] = {
      {"100", true, 0x100},
      {"0x102", true, 0x102},
      {"DEADbeef", true, 0xdeadbeef},
      {"ffffffff", true, 0xffffffff},
      {"100000000", false, 0},
      {"zz", false, 0},
      {"", false, 0},
      {"10 20", false, 0},
  };
  for (const U32Case& c : cases) {
    uint32_t v = 0;
    EXPECT_EQ(quortool::parseHex32(c.text, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

// strtol with the device's 32-bit long: non-numbers are 0 without error,
// values beyond the range overflow (and clamp) even on a 64-bit host.
TEST(QuortoolParse, Strtol32) {
  struct Case {
    const char* text;
    int32_t value;
    bool overflow;
  };
  const Case cases[] = {
      {"10", 10, false},
      {"0x3", 3, false},
      {"-1", -1, false},
      {"abc", 0, false},
      {"7zz", 7, false},
      {"0x7fffffff", INT32_MAX, false},
      {"0xffffffff", INT32_MAX, true},
      {"0x80000000", INT32_MAX, true},
      {"-2147483649", INT32_MIN, true},
      {"99999999999999999999999", INT32_MAX, true},
  };
  for (const Case& c : cases) {
    // The flag starts opposite to the expected value, so the check proves strtol32 writes it
    // either way.
    bool overflow = !c.overflow;
    EXPECT_EQ(quortool::strtol32(c.text, &overflow), c.value) << c.text;
    EXPECT_EQ(overflow, c.overflow) << c.text;
  }
}

TEST(QuortoolHelp, LinePadsTheOptionColumn) {
  char buf[256] = {};
  // fmemopen writes into the zeroed buf, so the text fclose flushes ends in a terminator.
  FILE* f = fmemopen(buf, sizeof buf, "w");
  // Options are padded to width 30 and followed by one space, so the exactly 30-character second
  // option still gets its separator before the text.
  quortool::helpLine(f, "-L", "Lists all Quor interfaces", 30);
  quortool::helpLine(f, "    --miipauseprilevel[=VALUE]", "x", 30);
  fclose(f);
  EXPECT_STREQ(buf,
               "-L                             Lists all Quor interfaces\n"
               "    --miipauseprilevel[=VALUE] x\n");
}

}  // namespace
