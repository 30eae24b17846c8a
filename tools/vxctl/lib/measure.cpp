/*
 * Accumulates receive statistics for one flow and splits them into time intervals (Bins) after t0.
 * DelayStats keeps min, max, sum and an optionally kept subset of one-way delays for quantiles.
 * Jitter keeps a smoothed transit difference, and EvenSamples keeps a bounded, evenly thinned time
 * series. committed must raise the sequence limit before datagram counts any arrival with those
 * numbers. finish then spreads the send and receive spans over bins, assigns expected and lost
 * counts, and rebuilds the total delay stats. decimate halves the kept delays and doubles the keep
 * stride to bound memory.
 */
#include "measure.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ctl {

// ---- DelayStats ----

void DelayStats::add(int32_t us, bool keep) {
  // While count_ is 0, the first value sets both min and max.
  if (!count_ || us < min_) min_ = us;
  if (!count_ || us > max_) max_ = us;
  ++count_;
  sum_ += us;
  if (keep) kept_.push_back(us);
}

void DelayStats::merge(const DelayStats& o) {
  if (!o.count_) return;
  // An empty receiver takes the other's min and max outright.
  if (!count_ || o.min_ < min_) min_ = o.min_;
  if (!count_ || o.max_ > max_) max_ = o.max_;
  count_ += o.count_;
  sum_ += o.sum_;
  kept_.insert(kept_.end(), o.kept_.begin(), o.kept_.end());
}

void DelayStats::decimate() {
  size_t j = 0;
  // Keeps the even indices: [a,b,c,d,e] becomes [a,c,e].
  for (size_t i = 0; i < kept_.size(); i += 2) kept_[j++] = kept_[i];
  kept_.resize(j);
  kept_.shrink_to_fit();
}

double DelayStats::quantileMs(double q) const {
  if (kept_.empty()) return 0;
  std::vector<int32_t> v = kept_;
  size_t n = v.size();
  // Nearest rank: with n=10 and q=0.95, ceil(9.5)=10, giving index 9. With q=0 the rank clamps up
  // to 1, giving index 0. A copy is sorted because nth_element reorders.
  size_t rank = size_t(std::ceil(q * double(n)));
  rank = std::clamp<size_t>(rank, 1, n) - 1;
  std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(rank), v.end());
  return double(v[rank]) / 1000;
}

// ---- Jitter ----

void Jitter::add(int64_t transitUs) {
  if (have_) {
    double d = double(transitUs - last_);
    // The first arrival only sets last_. After that, each step moves j_ 1/16 of the way toward
    // |D|: from 0, a difference of 160 us gives 10.
    j_ += (std::fabs(d) - j_) / 16;
  }
  have_ = true;
  last_ = transitUs;
}

// ---- EvenSamples ----

void EvenSamples::offer(double t, double v) {
  // Only every stride_-th offer is stored. At cap_, even indices are kept and stride_ doubles, so
  // the points stay evenly spaced in offer count. With stride 1 and cap 4, offers 0-3 thin to 0
  // and 2, and the next stored offers are 4, 6 and so on.
  if (offered_++ % stride_) return;
  s_.emplace_back(t, v);
  if (s_.size() < cap_) return;
  size_t j = 0;
  for (size_t i = 0; i < s_.size(); i += 2) s_[j++] = s_[i];
  s_.resize(j);
  stride_ *= 2;
}

std::vector<std::pair<double, double>> EvenSamples::take(size_t n) const {
  if (s_.size() <= n) return s_;
  std::vector<std::pair<double, double>> out;
  out.reserve(n);
  // Index i*size/n spreads the picks evenly from s_[0]: size 10 and n=4 give indices 0, 2, 5, 7.
  for (size_t i = 0; i < n; ++i) out.push_back(s_[i * s_.size() / n]);
  return out;
}

// ---- FlowAccount ----

FlowAccount::FlowAccount(uint64_t t0, double interval) : t0_(t0), intervalUs_(interval > 0 ? interval * 1e6 : 0) {}

size_t FlowAccount::binOf(uint64_t t) const {
  // With no interval, or at or before t0, everything falls into bin 0.
  if (intervalUs_ <= 0 || t <= t0_) return 0;
  return size_t(double(t - t0_) / intervalUs_);
}

Bin& FlowAccount::binAt(size_t i) {
  if (bins_.size() <= i) bins_.resize(i + 1);
  return bins_[i];
}

void FlowAccount::committed(uint64_t n) {
  if (n <= committed_) return;
  committed_ = n;
  // seen_ is indexed by sequence number 1..n; slot 0 is unused. The limit never shrinks.
  seen_.resize(n + 1, 0);
}

bool FlowAccount::datagram(uint64_t seq, uint32_t bytes, uint64_t arrival, std::optional<uint64_t> stamp) {
  // Sequence 0 and numbers not yet committed are rejected and leave no trace in any count.
  if (seq == 0 || seq > committed_) return false;
  // Results of one socket come in order; a clock-sync step that sets an
  // arrival slightly back does not reopen an earlier interval.
  size_t b = std::max(binOf(arrival), lastBin_);
  lastBin_ = b;
  Bin& bin = binAt(b);
  if (!firstArrival_) firstArrival_ = arrival;
  lastArrival_ = std::max(lastArrival_, arrival);
  // Duplicates count only as duplicates; they add no bytes, delay or jitter.
  if (seen_[seq]) {
    ++duplicates_;
    ++bin.duplicates;
    return true;
  }
  seen_[seq] = 1;
  ++received_;
  bytes_ += bytes;
  bin.bytes += bytes;
  ++bin.arrived;
  // Any number below the highest seen so far counts as out of order.
  if (seq < maxSeq_) {
    ++outOfOrder_;
    ++bin.outOfOrder;
  } else {
    maxSeq_ = seq;
  }
  // finish uses this highest-so-far value to decide which sequence numbers each bin owns.
  bin.seqHigh = maxSeq_;
  if (stamp) {
    // The unsigned difference is cast to signed, so a stamp later than the arrival gives a
    // negative transit.
    int64_t transit = int64_t(arrival - *stamp);
    jitter_.add(transit);
    bin.jitterMs = jitter_.ms();
    bin.jitterSet = true;
    int32_t us =
        int32_t(std::clamp<int64_t>(transit, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
    // Every arrival counts toward min, max and sum. Only every stride_-th arrival, counted across
    // all bins, is kept for quantiles.
    bin.owd.add(us, strideCount_++ % stride_ == 0);
    // Time is seconds since t0; arrivals before t0 map to 0.
    samples_.offer(double(arrival - std::min(arrival, t0_)) * 1e-6, double(us) / 1000);
  }
  return true;
}

size_t FlowAccount::samplesKept() const {
  size_t n = 0;
  for (const Bin& b : bins_) n += b.owd.kept();
  return n;
}

void FlowAccount::decimate() {
  for (Bin& b : bins_) b.owd.decimate();
  stride_ *= 2;
}

void FlowAccount::spread(const Span& s, bool sender) {
  auto add = [&](size_t i, double share) {
    Bin& b = binAt(i);
    if (sender) {
      b.sentBytes += s.bytes * share;
      b.sentPackets += s.packets * share;
    } else {
      b.recvSpanBytes += s.bytes * share;
    }
  };
  size_t first = binOf(s.start), last = binOf(std::max(s.start, s.end));
  // Spans inside one bin, zero-length spans or reversed spans go wholly into start's bin.
  if (first == last || s.end <= s.start) return add(first, 1.0);
  double len = double(s.end - s.start);
  for (size_t i = first; i <= last; ++i) {
    // Each bin gets its overlap's share of the span. Example: a 1 s interval and a span from 0.5 s
    // to 2.5 s past t0 (length 2) give bins 0, 1 and 2 the shares 0.25, 0.5 and 0.25.
    double a = std::max(double(s.start), double(t0_) + double(i) * intervalUs_);
    double e = std::min(double(s.end), double(t0_) + double(i + 1) * intervalUs_);
    if (e > a) add(i, (e - a) / len);
  }
}

void FlowAccount::finish(size_t lastBin) {
  lastBin = std::max(lastBin, lastBin_);
  // Creates bins up to lastBin, so trailing intervals without arrivals still exist.
  binAt(lastBin);
  for (const Span& s : sends_) spread(s, true);
  for (const Span& s : recvs_) spread(s, false);
  // Each sequence number belongs to the interval in which it or a later
  // one first arrived; those after the last arrival to the last interval.
  uint64_t prev = 0;
  double jitter = 0;
  for (size_t i = 0; i < bins_.size(); ++i) {
    Bin& b = bins_[i];
    // high never falls below prev and never exceeds committed_. The first bin at or past lastBin
    // takes all remaining committed numbers, so those are charged as lost there.
    uint64_t high = std::max(prev, std::min(b.seqHigh, committed_));
    if (i >= lastBin) high = std::max(high, committed_);
    b.expected = high - prev;
    uint64_t arrived = 0;
    // Walks every owned sequence number, so this costs time linear in committed_.
    for (uint64_t q = prev + 1; q <= high; ++q) arrived += seen_[q];
    b.lost = b.expected - arrived;
    prev = high;
    // Bins without their own jitter value carry the last one forward.
    if (b.jitterSet)
      jitter = b.jitterMs;
    else
      b.jitterMs = jitter;
  }
  // Rebuilt from the bins, so a second finish does not count delays twice.
  owd_ = DelayStats();
  for (const Bin& b : bins_) owd_.merge(b.owd);
}

}  // namespace ctl
