// What one flow measured: its received datagrams (sequence numbers, loss,
// reordering, duplicates, one-way delay and jitter) and the spans of its
// Send and Receive commands, binned into intervals of the controller's
// clock. Pure accounting, fed by the traffic engine.
#pragma once
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace ctl {

// One-way delays (microseconds): min, max, mean and count over every
// sample added; median and 99th percentile from the samples kept (all of
// them, unless the caller keeps only some to bound the memory).
class DelayStats {
 public:
  void add(int32_t us, bool keep = true);
  void merge(const DelayStats& o);
  void decimate();  // keeps every other sample
  uint64_t count() const { return count_; }
  size_t kept() const { return kept_.size(); }
  bool empty() const { return count_ == 0; }
  double minMs() const { return double(min_) / 1000; }
  double maxMs() const { return double(max_) / 1000; }
  double meanMs() const { return count_ ? double(sum_) / double(count_) / 1000 : 0; }
  // The q-quantile (0..1) of the kept samples: the nearest-rank value.
  double quantileMs(double q) const;

 private:
  uint64_t count_ = 0;
  int64_t sum_ = 0;
  int32_t min_ = 0, max_ = 0;
  std::vector<int32_t> kept_;
};

// RFC 3550 interarrival jitter: J += (|D| - J) / 16, D the difference of
// two consecutive transit times (arrival - stamp) in arrival order.
class Jitter {
 public:
  void add(int64_t transitUs);
  double ms() const { return j_ / 1000; }

 private:
  bool have_ = false;
  int64_t last_ = 0;
  double j_ = 0;  // microseconds
};

// At most `cap` (time, value) samples spread evenly over everything
// offered: when full, every other one is dropped and from then on only
// every 2^k-th offered sample is taken.
class EvenSamples {
 public:
  explicit EvenSamples(size_t cap = 20000) : cap_(cap) {}
  void offer(double t, double v);
  // At most n samples, evenly spaced over those kept.
  std::vector<std::pair<double, double>> take(size_t n) const;

 private:
  size_t cap_;
  uint64_t offered_ = 0, stride_ = 1;
  std::vector<std::pair<double, double>> s_;
};

// A command's span: its data counted evenly over [start, end] (controller
// clock, us), for binning Sends and stream Receives.
struct Span {
  uint64_t start = 0, end = 0;
  double bytes = 0, packets = 0;
};

// What one interval of one flow saw.
struct Bin {
  uint64_t bytes = 0;    // received (UDP: the first copy of each datagram)
  uint64_t arrived = 0;  // datagrams that arrived in it
  uint64_t outOfOrder = 0, duplicates = 0;
  uint64_t seqHigh = 0;  // highest sequence number seen by its end
  double jitterMs = 0;   // the jitter at its end
  bool jitterSet = false;
  DelayStats owd;
  // Filled by finish():
  uint64_t expected = 0;  // datagrams whose loss this interval answers for
  uint64_t lost = 0;
  double sentBytes = 0, sentPackets = 0;  // the sender's view
  double recvSpanBytes = 0;               // stream receives
};

// The accounting of one flow. Times are the agents' controller-clock
// microseconds; intervals count from t0 in steps of `interval` seconds (0:
// one interval for the whole test).
class FlowAccount {
 public:
  FlowAccount(uint64_t t0, double interval);

  // One datagram's result: its sequence number (from 1), bytes, the time
  // the receiver read it, the sender's stamp when there is one, whether it
  // matched the pattern. Sequence numbers above `sent` are refused (false).
  bool datagram(uint64_t seq, uint32_t bytes, uint64_t arrival, std::optional<uint64_t> stamp);
  // Datagrams the sender committed so far (sequence numbers 1..n).
  void committed(uint64_t n);
  void sendSpan(const Span& s) { sends_.push_back(s); }
  void recvSpan(const Span& s) { recvs_.push_back(s); }

  // Closes the accounting: distributes the spans over the intervals and
  // gives every sequence number that never arrived to the interval in
  // which a later one arrived first (the tail to the last interval), so
  // the intervals' losses add up to the flow's. `lastBin`: the index of
  // the last interval the flow reaches.
  void finish(size_t lastBin);

  size_t binOf(uint64_t t) const;
  std::vector<Bin>& bins() { return bins_; }
  const std::vector<Bin>& bins() const { return bins_; }
  Bin& binAt(size_t i);

  // Totals.
  uint64_t committed() const { return committed_; }
  uint64_t received() const { return received_; }  // distinct datagrams
  uint64_t bytesReceived() const { return bytes_; }
  uint64_t lost() const { return committed_ - received_; }
  uint64_t outOfOrder() const { return outOfOrder_; }
  uint64_t duplicates() const { return duplicates_; }
  double jitterMs() const { return jitter_.ms(); }
  const DelayStats& owd() const { return owd_; }  // after finish(): every interval's
  const EvenSamples& owdSamples() const { return samples_; }
  uint64_t lastArrival() const { return lastArrival_; }
  uint64_t firstArrival() const { return firstArrival_; }
  const std::vector<Span>& sends() const { return sends_; }
  const std::vector<Span>& recvs() const { return recvs_; }
  // Samples kept for the delay quantiles, over every bin; decimate() halves
  // them and from then on keeps every other one of those it used to keep.
  size_t samplesKept() const;
  void decimate();

 private:
  void spread(const Span& s, bool sender);

  uint64_t t0_;
  double intervalUs_;
  std::vector<Bin> bins_;
  std::vector<uint8_t> seen_;  // per sequence number
  uint64_t committed_ = 0, received_ = 0, bytes_ = 0, maxSeq_ = 0;
  uint64_t outOfOrder_ = 0, duplicates_ = 0;
  uint64_t firstArrival_ = 0, lastArrival_ = 0;
  size_t lastBin_ = 0;  // arrivals never go back to an earlier bin
  uint64_t stride_ = 1, strideCount_ = 0;
  Jitter jitter_;
  DelayStats owd_;
  EvenSamples samples_;
  std::vector<Span> sends_, recvs_;
};

}  // namespace ctl
