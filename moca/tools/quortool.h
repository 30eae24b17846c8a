// Pieces shared by the MoCA command-line tools: opening the library
// handle, listing interfaces, parsing option values and printing help.
#pragma once

#include <cstdint>
#include <cstdio>

#include "QuorLib.h"

namespace quortool {

// Makes stdout unbuffered, so progress text without a line end shows at once
// and interleaves with stderr in order.
void unbufferStdout();

// -L: prints the MoCA interfaces and exits (status 0, or 1 on a listing error).
[[noreturn]] void listInterfacesAndExit();

// Opens the handle on `ifname` (null: the first interface found). On failure
// prints "Can't open device! err=%d.\n" and exits with status 1.
void openOrExit(QuorIf* handle, const char* ifname);

// "-g"/"-s" or "-r"/"-w" given together.
[[noreturn]] void modeConflictExit();

// One help line: the option column padded to `width` characters, one blank,
// the description.
void helpLine(FILE* out, const char* option, const char* description, int width);

// Option values. Each returns false for text that is not a number in the
// stated form (empty text, stray characters) or that does not fit 32 bits.

// Unsigned, base 0 (decimal, 0x hexadecimal, 0 octal). A leading minus sign
// negates modulo 2^32, as strtoul does on the 32-bit device.
bool parseU32(const char* text, uint32_t* out);
// Signed, base 0, -2^31 .. 2^31-1.
bool parseS32(const char* text, int32_t* out);
// Hexadecimal with an optional 0x prefix (scanf's "%x").
bool parseHex32(const char* text, uint32_t* out);
// Decimal (scanf's "%d").
bool parseDec32(const char* text, int32_t* out);

// strtol in base 0 with the range of the device's 32-bit long: text that is
// not a number gives 0; a value outside the range sets *overflow and gives
// the clamped value (as errno ERANGE does there).
int32_t strtol32(const char* text, bool* overflow);

}  // namespace quortool
