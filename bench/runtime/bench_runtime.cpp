// Scheduler dispatch rates (0 ms timers, heap timers, flag wake-ups), timer
// heap add/remove, and gather-send throughput over a loopback TCP pair.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/address.h"
#include "runtime/buflist.h"
#include "runtime/flow.h"
#include "runtime/fsmflag.h"
#include "runtime/scheduler.h"
#include "runtime/socket.h"
#include "runtime/socketopt.h"

namespace {

// ---- Scheduler dispatch ----

struct Loop {
  int64_t left;
  uint32_t ms;
};

Status loopState(Flow* f, FsmEvent*, ErrorContext*) {
  Loop* l = static_cast<Loop*>(flowGetContext(f));
  if (--l->left > 0) flowTransitionOnTimer(f, loopState, l->ms);
  return E_OK;
}

// One flow re-registering a 0 ms timer: the same-step path, no heap, no wait.
void BM_DispatchZeroMsTimer(benchmark::State& state) {
  const int64_t n = 10000;
  for (auto _ : state) {
    Scheduler* s = nullptr;
    schedulerNew(&s);
    Loop l{n, 0};
    schedulerStart(s, loopState, &l, nullptr);
    schedulerDelete(s);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_DispatchZeroMsTimer)->Unit(benchmark::kMillisecond);

// Many flows each re-registering a 1 ms timer: heap insertion and removal,
// one demultiplexer wait per iteration.
void BM_DispatchHeapTimers(benchmark::State& state) {
  const int flows = static_cast<int>(state.range(0));
  const int64_t rounds = 20;
  for (auto _ : state) {
    Scheduler* s = nullptr;
    schedulerNew(&s);
    std::vector<Loop> loops(flows, Loop{rounds, 1});
    for (Loop& l : loops) schedulerNewFlow(s, loopState, &l, nullptr);
    schedulerMainLoop(s);
    schedulerDelete(s);
  }
  state.SetItemsProcessed(state.iterations() * flows * rounds);
}
BENCHMARK(BM_DispatchHeapTimers)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// Two flows waking each other through two flags: every wake-up goes
// through the sync ring and costs one loop iteration with a 0 ms poll.
struct PingPong {
  FsmFlag* mine;
  FsmFlag* other;
  int64_t left;
};

Status pongState(Flow* f, FsmEvent*, ErrorContext*) {
  PingPong* p = static_cast<PingPong*>(flowGetContext(f));
  fsmFlagReset(p->mine);
  fsmFlagSet(p->other);
  if (--p->left >= 0) flowTransitionOnFlagWait(f, pongState, p->mine);
  return E_OK;
}

void BM_DispatchFlagWakeUps(benchmark::State& state) {
  const int64_t n = 10000;
  for (auto _ : state) {
    Scheduler* s = nullptr;
    schedulerNew(&s);
    FsmFlag* a = nullptr;
    FsmFlag* b = nullptr;
    fsmFlagNew(&a, 1);
    fsmFlagNew(&b, 0);
    PingPong pa{a, b, n / 2}, pb{b, a, n / 2};
    schedulerNewFlow(s, pongState, &pa, nullptr);
    schedulerNewFlow(s, pongState, &pb, nullptr);
    schedulerMainLoop(s);
    schedulerDelete(s);
    fsmFlagDelete(a);
    fsmFlagDelete(b);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_DispatchFlagWakeUps)->Unit(benchmark::kMillisecond);

// ---- Timer heap ----

Status noState(Flow*, FsmEvent*, ErrorContext*) { return E_OK; }

// Adds N timers of random durations, then withdraws them in random order.
void BM_TimerHeapAddRemove(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  Scheduler* s = nullptr;
  schedulerNew(&s);
  std::vector<FsmEvent> ev(n);
  std::mt19937 rng(7);
  std::vector<uint32_t> durations(n);
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) {
    durations[i] = 1000 + rng() % 100000;
    order[i] = i;
  }
  std::shuffle(order.begin(), order.end(), rng);
  for (FsmEvent& e : ev) {
    e = FsmEvent{};
    maxHeapDataInit(&e.heapNode);
    e.target = noState;
  }
  for (auto _ : state) {
    for (size_t i = 0; i < n; ++i) schedulerAddTimerEvent(s, &ev[i], durations[i]);
    for (size_t i : order) schedulerRemEvent(s, &ev[i]);
  }
  state.SetItemsProcessed(state.iterations() * n * 2);
  schedulerDelete(s);
}
BENCHMARK(BM_TimerHeapAddRemove)->Arg(16)->Arg(256)->Arg(4096);

// ---- Gather send over loopback TCP ----

// A list over caller memory: `blocks` blocks of `pages` 512-byte pages.
struct PageList {
  std::string bytes;
  std::vector<BufListPiece> pieces;
  BufList list{};
  PageList(uint32_t blocks, uint32_t pages) : bytes(static_cast<size_t>(blocks) * pages * 512, 'x') {
    uint8_t* base = reinterpret_cast<uint8_t*>(bytes.data());
    for (uint32_t b = 0; b < blocks; ++b)
      for (uint32_t j = 0; j < pages; ++j)
        pieces.push_back(BufListPiece{0, base + (b * pages + j) * 512, (pages - j) * 512});
    list.pieces = pieces.data();
    list.pieceCount = list.pieceCapacity = static_cast<uint32_t>(pieces.size());
    list.totalLength = static_cast<uint32_t>(bytes.size());
  }
};

struct LoopbackPair {
  Socket* lst = nullptr;
  Socket* tx = nullptr;
  Socket* rx = nullptr;
  std::atomic<bool> stop{false};
  std::thread drain;
  LoopbackPair() {
    Address a;
    addressReset(&a, SOCK_DOMAIN_INET);
    addressSetAddrStr(&a, ADDRESS_LOCALHOST_STR);
    socketNew(&lst, SOCK_DOMAIN_INET, SOCK_TYPE_STREAM, SOCK_PROTO_DEFAULT);
    socketBind(lst, &a);
    socketListen(lst, 1);
    socketGetLocalAddress(lst, &a);
    socketNew(&tx, SOCK_DOMAIN_INET, SOCK_TYPE_STREAM, SOCK_PROTO_DEFAULT);
    socketConnect(tx, &a);
    socketAccept(lst, &rx, nullptr);
    drain = std::thread([this] {
      std::vector<char> buf(1 << 20);
      while (recv(rx->descriptor, buf.data(), buf.size(), 0) > 0) {}
    });
  }
  ~LoopbackPair() {
    socketShutdown(tx, SOCK_SHUT_SEND);
    drain.join();
    socketDelete(tx);
    socketDelete(rx);
    socketDelete(lst);
  }
};

// range(0): pages per block (1 = 128 single-page runs, 128 = one run) of a
// 64 KiB list; range(1): 0 gather (one sendmsg per pass), 1 run-by-run fallback.
void BM_SendBufLoopback(benchmark::State& state) {
  const uint32_t pages = static_cast<uint32_t>(state.range(0));
  PageList pl(128 / pages, pages);
  LoopbackPair pair;
  const bool fallback = state.range(1) != 0;
  for (auto _ : state) {
    BufListPos cur{&pl.list, 0};
    Status st = fallback ? socketSendBufTo_fallback(pair.tx, nullptr, &cur) : socketSendBuf(pair.tx, &cur);
    if (st != E_OK) state.SkipWithError("send failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(pl.bytes.size()));
  state.SetLabel(std::string(fallback ? "fallback" : "gather") + ", " + std::to_string(128 / pages) + " runs");
}
BENCHMARK(BM_SendBufLoopback)->Args({1, 0})->Args({1, 1})->Args({128, 0})->Args({128, 1})->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
