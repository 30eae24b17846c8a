// Thin stdio layer under the trace log and the console messages.
#pragma once
#include <cstdarg>
#include <cstdio>

FILE* fileOpen(const char* path, const char* mode);  // null when it cannot be opened
void fileClose(FILE* stream);                        // null ignored
void fileFlush(FILE* stream);                        // null ignored
FILE* fileOut(void);                                 // standard output

// printf-formatted output; a null stream writes nothing (result 0).
// Returns what vfprintf returns otherwise.
int fileWrite(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
int fileWriteV(FILE* stream, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
int fileWriteOut(const char* format, ...) __attribute__((format(printf, 1, 2)));
