/*
 * Gives the MoCA command-line tools shared helpers that either finish their job or end the
 * process, plus 32-bit number parsers for option values. The four strict parsers all go through
 * one private converter. It strips an optional sign, needs a digit right after it and needs the
 * whole text consumed; each caller then applies its own range and sign rule. strtol32 is the
 * lenient one: it ignores trailing text and clamps out-of-range values instead of rejecting them.
 */
#include "quortool.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace quortool {

// The C library allows setvbuf only before any other operation on the stream, so this has to run
// before the first output to stdout.
void unbufferStdout() { setvbuf(stdout, nullptr, _IONBF, 0); }

void listInterfacesAndExit() {
  QuorLib_DisplayInterfaces();
  exit(0);  // not reached: the listing exits itself
}

void openOrExit(QuorIf* handle, const char* ifname) {
  int32_t ret = QuorLib_OpenByName(handle, ifname);
  // Any nonzero return from the library counts as failure, and its code is printed unchanged.
  if (ret != 0) {
    printf("Can't open device! err=%d.\n", ret);
    exit(1);
  }
}

void modeConflictExit() {
  puts("Error: specified more than one instruction");
  exit(1);
}

void helpLine(FILE* out, const char* option, const char* description, int width) {
  // Left-justified padding: with width 12, "-h" is followed by ten blanks, the separating blank,
  // then the description. An option longer than width is printed in full and pushes the
  // description right.
  fprintf(out, "%-*s %s\n", width, option, description);
}

namespace {

// Splits off an optional sign and converts the rest in `base`; the whole
// text must be used. The magnitude must fit 32 bits.
bool magnitude(const char* text, int base, bool* negative, uint64_t* value) {
  if (text == nullptr) return false;
  const char* p = text;
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  *negative = false;
  if (*p == '+' || *p == '-') {
    *negative = *p == '-';
    ++p;
  }
  // strtoull would take a second sign or more blanks; the digits start here.
  if (!isxdigit(static_cast<unsigned char>(*p))) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(p, &end, base);
  // Trailing characters, trailing blanks included, make the text invalid: "12 " fails while " 12"
  // passes.
  if (errno != 0 || end == p || *end != '\0') return false;
  // Callers apply tighter bounds; this only keeps the magnitude within 2^32.
  if (v > UINT32_MAX + 1ull) return false;
  *value = v;
  return true;
}

}  // namespace

bool parseU32(const char* text, uint32_t* out) {
  bool neg;
  uint64_t v;
  if (!magnitude(text, 0, &neg, &v) || v > UINT32_MAX) return false;
  *out = neg ? static_cast<uint32_t>(0u - static_cast<uint32_t>(v)) : static_cast<uint32_t>(v);
  return true;
}

bool parseHex32(const char* text, uint32_t* out) {
  bool neg;
  uint64_t v;
  // In base 16 strtoull accepts an optional 0x prefix, so "0x1F" and "1f" both give 31.
  if (!magnitude(text, 16, &neg, &v) || v > UINT32_MAX) return false;
  *out = neg ? static_cast<uint32_t>(0u - static_cast<uint32_t>(v)) : static_cast<uint32_t>(v);
  return true;
}

namespace {
bool signed32(const char* text, int base, int32_t* out) {
  bool neg;
  uint64_t v;
  if (!magnitude(text, base, &neg, &v)) return false;
  // The negative side allows one more so "-2147483648" maps to INT32_MIN; the 64-bit negation
  // below cannot overflow.
  if (neg ? v > 0x80000000ull : v > 0x7fffffffull) return false;
  *out = static_cast<int32_t>(neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v));
  return true;
}
}  // namespace

bool parseS32(const char* text, int32_t* out) { return signed32(text, 0, out); }
bool parseDec32(const char* text, int32_t* out) { return signed32(text, 10, out); }

int32_t strtol32(const char* text, bool* overflow) {
  *overflow = false;
  if (text == nullptr) return 0;
  errno = 0;
  // No end pointer is kept, so "12abc" gives 12 and text with no digits gives 0 without setting
  // overflow.
  long long v = strtoll(text, nullptr, 0);
  // strtoll sets ERANGE beyond long long and then returns LLONG_MIN or LLONG_MAX, so the sign of v
  // picks the clamp. For example, "3000000000" gives INT32_MAX with overflow set.
  if (errno == ERANGE || v > INT32_MAX) {
    *overflow = true;
    return v < 0 ? INT32_MIN : INT32_MAX;
  }
  if (v < INT32_MIN) {
    *overflow = true;
    return INT32_MIN;
  }
  return static_cast<int32_t>(v);
}

}  // namespace quortool
