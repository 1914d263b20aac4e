// Samples: the measured durations of one benchmark case, in seconds, with
// the summary figures the tables print.
//
// Thread safety: one thread.
#ifndef DAVORUV_BENCH_SAMPLES_H_
#define DAVORUV_BENCH_SAMPLES_H_

#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

class Samples {
 public:
  void Add(double seconds) { values_.push_back(seconds); }
  size_t count() const { return values_.size(); }
  // The middle value (the mean of the two middle ones for an even count);
  // 0 without samples.
  double Median() const {
    if (values_.empty()) return 0;
    std::vector<double> sorted = values_;
    std::sort(sorted.begin(), sorted.end());
    size_t mid = sorted.size() / 2;
    return sorted.size() % 2 == 1 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
  }
  double Min() const {
    return values_.empty() ? 0 : *std::min_element(values_.begin(), values_.end());
  }
  double Max() const {
    return values_.empty() ? 0 : *std::max_element(values_.begin(), values_.end());
  }

 private:
  std::vector<double> values_;
};

// Seconds on the steady clock since start.
inline double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// CPU seconds the calling thread has used: for work that runs on one
// thread, a per-core figure that other load on the machine does not stretch
// the way it stretches wall-clock time.
inline double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

#endif  // DAVORUV_BENCH_SAMPLES_H_
