// ConcurrentRequests: runs many requests (http::Request) at once on one libcurl
// multi handle, and hands each finished one to a small pool of reader
// threads. The thread that calls Run only moves bytes: it starts transfers,
// receives their bodies and passes them on, so the time spent reading one
// answer never holds up the transfers of the others (their time limits
// measure the network, not this process's work).
//
// At most maxInFlight transfers run at a time. The bodies held at once
// (those growing, and those finished but not yet read) stay within
// bodyBudget bytes while they grow: a transfer whose next bytes would pass
// the budget pauses until readers free room; when nothing could free room
// (no body waits for a reader and every other transfer is paused) it ends
// as too large instead. Requests wait in the order they were added. Each
// request keeps every option of a single request (body limit, protocols,
// compression, no signals) but its whole-transfer time limit, which this
// class keeps instead (timeLimitMs from the start of the transfer, as
// CURLOPT_TIMEOUT would) and stops while the transfer is paused for the
// budget: waiting for this process to make room is not the node's delay.
// The connect limit stays with libcurl (a connect never pauses).
//
// Usage: Add requests, then Run. A request's done callback runs on one of
// the reader threads once that request has finished, with the request's
// outcome (Request::Finish); callbacks of different requests may run at
// the same time. A callback may Add further requests, which run in the same
// Run before those still waiting from the start. When a callback returns,
// its body no longer counts against the budget: the caller reads it there
// and gives it back (Request::DiscardBody) or keeps it at its own cost.
// The Request objects belong to the caller and must outlive their done
// callback, or Run when it gives up.
//
// Thread safety: one thread runs Run; Add may be called from any thread
// (before Run, or from a done callback). Objects on different threads may
// run at the same time.
// Lifetime: curl_global_init must have run before the first Run. The reader
// threads live only within Run.
#ifndef DAVORUV_HTTP_CONCURRENT_REQUESTS_H_
#define DAVORUV_HTTP_CONCURRENT_REQUESTS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "http/request.h"
#include "platform/mutex.h"

namespace http {

class ConcurrentRequests {
 public:
  using Done = std::function<void(Request* http, const Status& status)>;

  // maxInFlight and readers 0 count as 1.
  ConcurrentRequests(size_t maxInFlight, size_t bodyBudget, size_t readers = 1,
                     uint32_t timeLimitMs = RequestTimeLimitMs());
  ~ConcurrentRequests();
  ConcurrentRequests(const ConcurrentRequests&) = delete;
  ConcurrentRequests& operator=(const ConcurrentRequests&) = delete;

  void Add(Request* http, const std::string& url, Done done) EXCLUDES(lock_);

  // Runs until every request added (before or during the run) has finished
  // and been read: true. When shouldStop returns true (it is asked at least
  // every 100 ms), the requests still waiting, running or waiting for a
  // reader are dropped without their done callbacks, the callbacks under
  // way are waited for, and Run returns false.
  bool Run(const std::function<bool()>& shouldStop) EXCLUDES(lock_);

  // The most body bytes held at once during the last Run (growing, or
  // finished and waiting for a reader or being read).
  size_t PeakBodyBytes() const EXCLUDES(lock_);

 private:
  struct Pending {
    Request* http;
    std::string url;
    Done done;
  };
  class Transfer;
  // A finished request on its way to a reader, with the body bytes it holds.
  struct Finished {
    Pending request;
    Status status;
    size_t bytes;
  };

  // ---- Run's thread ----
  bool RunUntilDone(const std::function<bool()>& shouldStop) EXCLUDES(lock_);
  // Moves the requests added during the run to the front of the waiting ones.
  void TakeAdded() EXCLUDES(lock_);
  // Starts waiting requests while a slot and the body budget allow.
  void StartWaiting() EXCLUDES(lock_);
  // Hands every finished transfer to the readers; true when there was one.
  bool CompleteFinished() EXCLUDES(lock_);
  // Ends the transfers past their time limit as timed out; true when there
  // was one.
  bool ExpireOverdue() EXCLUDES(lock_);
  // Takes a transfer off the multi handle and hands it to the readers with
  // the outcome of curlCode.
  void Complete(void* easy, int curlCode) EXCLUDES(lock_);
  // Lets paused transfers ask again once room was freed, or when none could
  // free it (then the one that asks ends).
  void ResumePaused() EXCLUDES(lock_);
  BodyGate::Answer Admit(Transfer* transfer, size_t bytes) EXCLUDES(lock_);
  void HandOver(Pending request, Status status, size_t bytes) EXCLUDES(lock_);
  // Nothing left to start, receive or read.
  bool AllDone() EXCLUDES(lock_);
  void DropAll() EXCLUDES(lock_);
  // Takes a transfer that leaves the multi handle out of the budget.
  void Forget(Transfer* transfer) REQUIRES(lock_);

  // ---- reader threads ----
  void ReadAnswers() EXCLUDES(lock_);

  void* multi_;  // CURLM*
  const size_t maxInFlight_;
  const size_t bodyBudget_;
  const size_t readers_;
  const std::chrono::milliseconds timeLimit_;

  // Used by Run's thread alone.
  std::deque<Pending> waiting_;
  std::unordered_map<void*, std::unique_ptr<Transfer>> running_;  // by easy handle
  size_t runningBytes_ = 0;  // bodies of the running transfers
  size_t paused_ = 0;        // running transfers paused for the budget
  bool readInline_ = false;  // no reader thread could start: Run reads

  // State below is shared with Add and the readers, protected by lock_.
  mutable platform::Mutex lock_;
  platform::CondVar readable_;  // toRead_ got an answer, or closing_ was set
  bool inRun_ GUARDED_BY(lock_) = false;
  bool closing_ GUARDED_BY(lock_) = false;  // readers leave once toRead_ is empty
  std::deque<Pending> added_ GUARDED_BY(lock_);
  std::deque<Finished> toRead_ GUARDED_BY(lock_);
  size_t reading_ GUARDED_BY(lock_) = 0;      // callbacks under way
  size_t unreadBytes_ GUARDED_BY(lock_) = 0;  // bodies in toRead_ or being read
  size_t peakBytes_ GUARDED_BY(lock_) = 0;
};

}  // namespace http

#endif  // DAVORUV_HTTP_CONCURRENT_REQUESTS_H_
