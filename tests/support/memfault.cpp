/*
 * Counts allocation checks in vxMemFaultHit and fails the armed one; failAt, failFrom and reset
 * each restart the count and clear fired.
 */
#include "memfault.h"

namespace {
uint32_t g_calls = 0;
uint32_t g_failAt = 0;
bool g_from = false;
bool g_fired = false;
}  // namespace

extern "C" bool vxMemFaultHit(void) {
  ++g_calls;
  // With g_from set, failFrom(3) fails calls 3, 4, 5 and on, while a g_failAt of 0 never fails.
  if (g_failAt != 0 && (g_calls == g_failAt || (g_from && g_calls > g_failAt))) {
    g_fired = true;
    return true;
  }
  return false;
}

namespace memfault {
void failAt(uint32_t n) {
  g_calls = 0;
  g_failAt = n;
  g_from = false;
  g_fired = false;
}
void failFrom(uint32_t n) {
  g_calls = 0;
  g_failAt = n;
  g_from = true;
  g_fired = false;
}
void reset() {
  g_calls = 0;
  g_failAt = 0;
  g_from = false;
  g_fired = false;
}
uint32_t calls() { return g_calls; }
bool fired() { return g_fired; }
}  // namespace memfault
