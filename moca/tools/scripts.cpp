/*
 * Runs a memory transaction script line by line against an open device handle, using only the
 * library's 4-byte read and write calls. Each accepted line yields address, data, mask and code.
 * The address is masked and offset by SCRIPT_BASE, and the current word is read first unless the
 * line is an unmasked write. The code then selects a masked write, a comparison or a poll.
 * Mismatches are only printed and do not change the result; a failed read ends the run, while a
 * failed write marks it failed and continues.
 */
#include "scripts.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// Zero from the library means success; anything else counts as a failed read.
bool readWord(QuorIf* handle, uint32_t addr, uint32_t* value) { return QuorLib_ReadMem(handle, addr, value, 4) == 0; }

}  // namespace

int scripts_process(QuorIf* handle, const char* path) {
  FILE* f = fopen(path, "r");
  if (f == nullptr) {
    printf("Couldn't open script file: %s\n", path);
    return -1;
  }
  printf("\nProcess transaction file: %s\n", path);

  int result = 0;
  int lines = 0;
  int commands = 0;
  char line[255];  // up to 254 characters a read
  // A last line without a line end hits the end of file while being read
  // and is not run.
  while (fgets(line, sizeof line, f) != nullptr && !feof(f)) {
    // Counts fgets reads, so a line longer than 254 characters counts twice, and its tail is
    // examined as its own line.
    ++lines;
    // A "//" anywhere skips the whole line. Lines of 15 characters or fewer, the line end
    // included, are skipped unparsed, so "0 0 0 0" is not run.
    if (strstr(line, "//") != nullptr || strlen(line) <= 15) continue;
    unsigned addr, data, mask, code;
    // %x accepts an optional 0x prefix, and any text after the fourth number is ignored.
    if (sscanf(line, "%x %x %x %x", &addr, &data, &mask, &code) != 4) {
      printf("Failed to parse line %i!\n", lines);
      continue;
    }
    ++commands;
    // Only the top four bits are dropped. For example, 0xf0000010 becomes 0x10, so the device
    // address is 0x100010.
    addr &= SCRIPT_ADDR_MASK;
    const uint32_t dev = SCRIPT_BASE + addr;

    uint32_t cur = 0;
    // A zero mask keeps no current bits, so the write needs no prior read; every other code uses
    // cur.
    const bool blindWrite = (code == SCRIPT_WRITE || code == SCRIPT_WRITE1) && mask == 0;
    if (!blindWrite && !readWord(handle, dev, &cur)) {
      printf("QuorLib_ReadMem Failed at line %i!\n", lines);
      result = -1;
      break;
    }

    bool mismatch = false;
    bool invalid = false;
    switch (code) {
      case SCRIPT_WRITE:
      case SCRIPT_WRITE1: {
        // Set mask bits keep the current value. For example, data 0x12345678, mask 0x0000ffff and
        // cur 0xaaaabbbb give 0x1234bbbb.
        uint32_t v = (data & ~mask) | (cur & mask);
        if (QuorLib_WriteMem(handle, dev, &v, 4) != 0) {
          printf("QuorLib_WriteMem Failed at line %i!\n", lines);
          result = -1;
        }
        break;
      }
      case SCRIPT_COMPARE:
      // Set mask bits are ignored: data 0x10, cur 0x11 and mask 0x1 match.
      case SCRIPT_COMPARE4: mismatch = ((cur ^ data) & ~mask) != 0; break;
      case SCRIPT_READ: break;
      // Both bound checks compare only unmasked bits, and equal values pass either one.
      case SCRIPT_NOT_BELOW: mismatch = (data & ~mask) < (cur & ~mask); break;
      case SCRIPT_NOT_ABOVE: mismatch = (cur & ~mask) < (data & ~mask); break;
      case SCRIPT_POLL: {
        // The read above is the first try; a failed later read is one more miss.
        bool ok = ((cur ^ data) & ~mask) == 0;
        // At most SCRIPT_POLL_TRIES reads in all, 5001 with the current constants, spaced
        // SCRIPT_POLL_GAP_US apart, so a poll that never matches sleeps at least 5000 × 10 µs = 50
        // ms.
        for (int tries = 1; !ok && tries < SCRIPT_POLL_TRIES; ++tries) {
          usleep(SCRIPT_POLL_GAP_US);
          uint32_t v = 0;
          if (readWord(handle, dev, &v)) {
            cur = v;
            ok = ((cur ^ data) & ~mask) == 0;
          }
        }
        mismatch = !ok;
        break;
      }
      // An unknown code stops the script without setting result to -1.
      default:
        printf("%04i addr:0x%08x data:0x%08x mask:0x%08x trans:0x%08x\n", lines, addr, data, mask, code);
        printf("Invalid Transaction at line %i!\n", lines);
        invalid = true;
        break;
    }
    if (invalid) break;
    // For a poll this prints the last successful read, which is the value that failed to match.
    if (mismatch)
      printf("%04i DATA_MIS 0x%02x @ 0x%08x read 0x%08x exp 0x%08x mask 0x%08x\n", lines, code, addr, cur, data, mask);
  }
  fclose(f);
  // commands counts every parsed line, including one that stopped the run.
  printf("\nScript process complete:\n    file_name: %s\n    num lines: %i\n num commands: %i\n\n", path, lines,
         commands);
  return result;
}
