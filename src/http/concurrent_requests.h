// ConcurrentRequests: runs many CKemBaseHttp requests at once on one libcurl
// multi handle, from the one thread that calls Run. At most maxInFlight
// transfers run at a time, and no new one starts while the bodies received
// by the running ones hold more than bodyBudget bytes; the rest wait in the
// order they were added. Each request keeps every option of a single
// request (time limits, body limit, protocols, compression, no signals).
//
// Usage: Add requests, then Run. A request's done callback runs on the Run
// thread as soon as that request has finished, with the request's result
// (CKemBaseHttp::Finish); it may Add further requests, which run in the
// same Run before those still waiting from the start. The CKemBaseHttp objects belong to the caller and must outlive
// their done callback, or Run when it gives up.
//
// Thread safety: one thread uses an object. Objects on different threads
// may run at the same time.
// Lifetime: curl_global_init must have run before the first Run.
#ifndef DAVORUV_HTTP_CONCURRENT_REQUESTS_H_
#define DAVORUV_HTTP_CONCURRENT_REQUESTS_H_

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>

#include "http/kem_base_http.h"

namespace nsKemHttp {

class ConcurrentRequests {
 public:
  using Done = std::function<void(CKemBaseHttp* http, int result)>;

  // maxInFlight 0 counts as 1.
  ConcurrentRequests(size_t maxInFlight, size_t bodyBudget);
  ~ConcurrentRequests();
  ConcurrentRequests(const ConcurrentRequests&) = delete;
  ConcurrentRequests& operator=(const ConcurrentRequests&) = delete;

  void Add(CKemBaseHttp* http, const std::string& url, Done done);

  // Runs until every request added (before or during the run) has finished:
  // true. When shouldStop returns true (it is asked at least every 100 ms),
  // the requests still waiting or running are dropped without their done
  // callbacks and Run returns false.
  bool Run(const std::function<bool()>& shouldStop);

 private:
  struct Request {
    CKemBaseHttp* http;
    std::string url;
    Done done;
  };

  // Starts waiting requests while a slot and the body budget allow.
  void StartWaiting();
  size_t BodyBytesHeld() const;
  // Hands every finished transfer to its done callback.
  void CompleteFinished();
  void DropAll();
  bool RunUntilDone(const std::function<bool()>& shouldStop);

  void* multi_;  // CURLM*
  const size_t maxInFlight_;
  const size_t bodyBudget_;
  std::deque<Request> waiting_;
  std::unordered_map<void*, Request> running_;  // by easy handle
  bool inRun_ = false;                           // Run is under way
};

}  // namespace nsKemHttp

#endif  // DAVORUV_HTTP_CONCURRENT_REQUESTS_H_
