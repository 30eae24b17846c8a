/*
 * Wraps stdio so that a null stream, path or format is tolerated: opens return null, closes and
 * flushes are skipped, and writes return 0. The variadic writers collect their arguments into a
 * va_list and pass them to fileWriteV, so all formatted output takes that one path.
 */
#include "runtime/file.h"

FILE* fileOpen(const char* path, const char* mode) {
  if (!path || !mode) return nullptr;
  return std::fopen(path, mode);
}

void fileClose(FILE* stream) {
  if (stream) std::fclose(stream);
}

void fileFlush(FILE* stream) {
  if (stream) std::fflush(stream);
}

FILE* fileOut(void) { return stdout; }

int fileWriteV(FILE* stream, const char* format, va_list args) {
  if (!stream || !format) return 0;
  return std::vfprintf(stream, format, args);
}

int fileWrite(FILE* stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = fileWriteV(stream, format, args);
  va_end(args);
  return n;
}

int fileWriteOut(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = fileWriteV(fileOut(), format, args);
  va_end(args);
  return n;
}
