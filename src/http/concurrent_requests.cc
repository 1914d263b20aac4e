#include "http/concurrent_requests.h"

#include <curl/curl.h>

#include <utility>

namespace nsKemHttp {

namespace {

constexpr int kPollMs = 100;

}  // namespace

ConcurrentRequests::ConcurrentRequests(size_t maxInFlight, size_t bodyBudget)
    : multi_(curl_multi_init()),
      maxInFlight_(maxInFlight == 0 ? 1 : maxInFlight),
      bodyBudget_(bodyBudget) {}

ConcurrentRequests::~ConcurrentRequests() {
  DropAll();
  if (multi_ != nullptr) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

void ConcurrentRequests::Add(CKemBaseHttp* http, const std::string& url, Done done) {
  // A follow-up of a finished request (a login and its second request)
  // goes first: with one request in flight the exchanges then run exactly
  // one after another, and otherwise a started exchange ends sooner.
  if (inRun_) {
    waiting_.push_front(Request{http, url, std::move(done)});
  } else {
    waiting_.push_back(Request{http, url, std::move(done)});
  }
}

size_t ConcurrentRequests::BodyBytesHeld() const {
  size_t held = 0;
  for (const auto& entry : running_) held += entry.second.http->BodyLength();
  return held;
}

void ConcurrentRequests::StartWaiting() {
  // The budget is checked once per round: a round starts at most
  // maxInFlight transfers, whose bodies only begin to grow afterwards.
  const bool underBudget = BodyBytesHeld() < bodyBudget_;
  while (!waiting_.empty() && running_.size() < maxInFlight_ &&
         (underBudget || running_.empty())) {
    Request request = std::move(waiting_.front());
    waiting_.pop_front();
    int result = CKemBaseHttp::kOk;
    void* easy = request.http->Prepare(request.url, &result);
    if (easy == nullptr || multi_ == nullptr ||
        curl_multi_add_handle(static_cast<CURLM*>(multi_), static_cast<CURL*>(easy)) !=
            CURLM_OK) {
      if (easy != nullptr) result = CKemBaseHttp::kInitFailed;
      request.done(request.http, result);
      continue;
    }
    running_.emplace(easy, std::move(request));
  }
}

void ConcurrentRequests::CompleteFinished() {
  CURLM* multi = static_cast<CURLM*>(multi_);
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    const CURLcode code = message->data.result;
    curl_multi_remove_handle(multi, easy);
    auto it = running_.find(easy);
    if (it == running_.end()) continue;
    Request request = std::move(it->second);
    running_.erase(it);
    request.done(request.http, request.http->Finish(code));
  }
}

void ConcurrentRequests::DropAll() {
  waiting_.clear();
  if (multi_ == nullptr) return;
  for (auto& entry : running_) {
    curl_multi_remove_handle(static_cast<CURLM*>(multi_), static_cast<CURL*>(entry.first));
  }
  running_.clear();
}

bool ConcurrentRequests::Run(const std::function<bool()>& shouldStop) {
  inRun_ = true;
  const bool finished = RunUntilDone(shouldStop);
  inRun_ = false;
  return finished;
}

bool ConcurrentRequests::RunUntilDone(const std::function<bool()>& shouldStop) {
  CURLM* multi = static_cast<CURLM*>(multi_);
  while (!waiting_.empty() || !running_.empty()) {
    if (shouldStop()) {
      DropAll();
      return false;
    }
    StartWaiting();
    if (running_.empty()) continue;
    int stillRunning = 0;
    curl_multi_perform(multi, &stillRunning);
    CompleteFinished();
    if (!running_.empty() && stillRunning > 0) {
      int ready = 0;
      curl_multi_poll(multi, nullptr, 0, kPollMs, &ready);
    }
  }
  return true;
}

}  // namespace nsKemHttp
