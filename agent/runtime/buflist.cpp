#include "runtime/buflist.h"

// First cut: the interface only; the operations report E_NOIMPL.
Status bufListNew(BufList** out) {
  if (out) *out = nullptr;
  return out ? E_NOIMPL : E_FAULT;
}
void bufListDelete(BufList*) {}
Status bufListCleanup(BufList* list) { return list ? E_OK : E_FAULT; }
Status bufListAppendEmptyNoAvail(BufList*, uint32_t) { return E_NOIMPL; }
Status bufListAppendCopyMemNoAvail(BufList*, const void*, uint32_t) { return E_NOIMPL; }
Status bufListAppendRefMemNoAvail(BufList*, const void*, uint32_t, uint32_t) { return E_NOIMPL; }
Status bufListAppendBufRangeNoAvail(BufList*, const Buf*, uint32_t, uint32_t) { return E_NOIMPL; }
Status bufListAppendEmpty(BufList*, uint32_t) { return E_NOIMPL; }
Status bufListAppendCopyMem(BufList*, const void*, uint32_t) { return E_NOIMPL; }
Status bufListAppendRefMem(BufList*, const void*, uint32_t) { return E_NOIMPL; }
Status bufListAppendBufRange(BufList*, const Buf*, uint32_t, uint32_t) { return E_NOIMPL; }
Status bufListAppendBufListRange(BufList*, BufListPos, uint32_t) { return E_NOIMPL; }
uint32_t bufListReadPos(BufListPos, void*, uint32_t) { return 0; }
uint32_t bufListWritePos(BufListPos, const void*, uint32_t) { return 0; }
