#include "http/concurrent_requests.h"

#include <curl/curl.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace http {

namespace {

constexpr int kPollMs = 100;

using SteadyClock = std::chrono::steady_clock;

}  // namespace

// A running transfer: its request, and the body bytes it was let take.
// Its gate is asked on Run's thread, from inside the transfer's callbacks.
class ConcurrentRequests::Transfer final : public BodyGate {
 public:
  Transfer(ConcurrentRequests* owner, Pending request)
      : owner_(owner), request(std::move(request)) {}

  Answer Admit(size_t bytes) override { return owner_->Admit(this, bytes); }

  // Stops the transfer's clock (Run's thread).
  void Pause() {
    paused = true;
    pausedAt = SteadyClock::now();
  }
  // Starts it again: the time paused does not count.
  void Resume() {
    paused = false;
    deadline += SteadyClock::now() - pausedAt;
  }

  ConcurrentRequests* const owner_;
  Pending request;
  size_t admitted = 0;
  bool paused = false;
  SteadyClock::time_point deadline;  // while running; moves on by the time paused
  SteadyClock::time_point pausedAt;
};

ConcurrentRequests::ConcurrentRequests(size_t maxInFlight, size_t bodyBudget, size_t readers,
                                       uint32_t timeLimitMs)
    : multi_(curl_multi_init()),
      maxInFlight_(maxInFlight == 0 ? 1 : maxInFlight),
      bodyBudget_(bodyBudget),
      readers_(readers == 0 ? 1 : readers),
      timeLimit_(timeLimitMs) {}

ConcurrentRequests::~ConcurrentRequests() {
  DropAll();
  if (multi_ != nullptr) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

void ConcurrentRequests::Add(Request* http, const std::string& url, Done done) {
  platform::MutexLock guard(&lock_);
  added_.push_back(Pending{http, url, std::move(done)});
  // Run may be asleep in its poll.
  if (inRun_ && multi_ != nullptr) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

size_t ConcurrentRequests::PeakBodyBytes() const {
  platform::MutexLock guard(&lock_);
  return peakBytes_;
}

void ConcurrentRequests::TakeAdded() {
  platform::MutexLock guard(&lock_);
  // A follow-up of a finished request (a login and its second request)
  // goes first: a started exchange ends sooner.
  while (!added_.empty()) {
    waiting_.push_front(std::move(added_.back()));
    added_.pop_back();
  }
}

BodyGate::Answer ConcurrentRequests::Admit(Transfer* transfer, size_t bytes) {
  platform::MutexLock guard(&lock_);
  const size_t held = runningBytes_ + unreadBytes_;
  if (held <= bodyBudget_ && bytes <= bodyBudget_ - held) {
    transfer->admitted += bytes;
    runningBytes_ += bytes;
    peakBytes_ = std::max(peakBytes_, held + bytes);
    return BodyGate::kTake;
  }
  // Room comes back when a reader is done with a body, or when another
  // transfer finishes and is read. With neither in sight, waiting would
  // last until the time limits: the transfer that asks ends instead.
  const size_t active = running_.size() - paused_ - (transfer->paused ? 0 : 1);
  if (unreadBytes_ == 0 && active == 0) return BodyGate::kRefuse;
  if (!transfer->paused) {
    transfer->Pause();
    ++paused_;
  }
  return BodyGate::kPause;
}

void ConcurrentRequests::ResumePaused() {
  if (paused_ == 0) return;
  bool room;
  bool stuck;
  {
    platform::MutexLock guard(&lock_);
    room = runningBytes_ + unreadBytes_ < bodyBudget_;
    stuck = unreadBytes_ == 0 && paused_ == running_.size();
  }
  if (!room && !stuck) return;
  std::vector<std::pair<void*, Transfer*>> paused;
  for (auto& entry : running_) {
    if (entry.second->paused) paused.emplace_back(entry.first, entry.second.get());
  }
  for (const auto& entry : paused) {
    entry.second->Resume();
    --paused_;
    // The held-back bytes are offered again from in here; the gate may
    // pause the transfer once more.
    curl_easy_pause(static_cast<CURL*>(entry.first), CURLPAUSE_CONT);
  }
}

void ConcurrentRequests::StartWaiting() {
  // The budget is checked once per round: a round starts at most
  // maxInFlight transfers, whose bodies only begin to grow afterwards.
  bool underBudget;
  {
    platform::MutexLock guard(&lock_);
    underBudget = runningBytes_ + unreadBytes_ < bodyBudget_;
  }
  while (!waiting_.empty() && running_.size() < maxInFlight_ &&
         (underBudget || running_.empty())) {
    Pending request = std::move(waiting_.front());
    waiting_.pop_front();
    void* easy = nullptr;
    Status prepared = request.http->Prepare(request.url, &easy);
    if (prepared.ok() && multi_ == nullptr) prepared = Status::Internal("curl_multi_init failed");
    if (!prepared.ok()) {
      HandOver(std::move(request), std::move(prepared), 0);
      continue;
    }
    auto transfer = std::make_unique<Transfer>(this, std::move(request));
    transfer->request.http->set_body_gate(transfer.get());
    curl_easy_setopt(static_cast<CURL*>(easy), CURLOPT_TIMEOUT_MS, 0L);  // kept here instead
    transfer->deadline = SteadyClock::now() + timeLimit_;
    if (curl_multi_add_handle(static_cast<CURLM*>(multi_), static_cast<CURL*>(easy)) !=
        CURLM_OK) {
      transfer->request.http->set_body_gate(nullptr);
      HandOver(std::move(transfer->request), Status::Internal("curl_multi_add_handle failed"), 0);
      continue;
    }
    running_.emplace(easy, std::move(transfer));
  }
}

void ConcurrentRequests::Forget(Transfer* transfer) {
  transfer->request.http->set_body_gate(nullptr);
  runningBytes_ -= transfer->admitted;
  if (transfer->paused) --paused_;
}

bool ConcurrentRequests::CompleteFinished() {
  bool any = false;
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(static_cast<CURLM*>(multi_), &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    Complete(message->easy_handle, message->data.result);
    any = true;
  }
  return any;
}

bool ConcurrentRequests::ExpireOverdue() {
  const SteadyClock::time_point now = SteadyClock::now();
  std::vector<void*> overdue;
  for (const auto& entry : running_) {
    if (!entry.second->paused && entry.second->deadline <= now) overdue.push_back(entry.first);
  }
  for (void* easy : overdue) Complete(easy, CURLE_OPERATION_TIMEDOUT);
  return !overdue.empty();
}

void ConcurrentRequests::Complete(void* easy, int curlCode) {
  curl_multi_remove_handle(static_cast<CURLM*>(multi_), static_cast<CURL*>(easy));
  auto it = running_.find(easy);
  if (it == running_.end()) return;
  std::unique_ptr<Transfer> transfer = std::move(it->second);
  running_.erase(it);
  Request* http = transfer->request.http;
  size_t bytes;
  {
    // The body moves from growing to waiting for a reader in one step,
    // so the budget never sees it twice or not at all.
    platform::MutexLock guard(&lock_);
    Forget(transfer.get());
    bytes = http->BodyLength();
    unreadBytes_ += bytes;
  }
  HandOver(std::move(transfer->request), http->Finish(curlCode), bytes);
}

void ConcurrentRequests::HandOver(Pending request, Status status, size_t bytes) {
  if (readInline_) {
    request.done(request.http, status);
    platform::MutexLock guard(&lock_);
    unreadBytes_ -= bytes;
    return;
  }
  platform::MutexLock guard(&lock_);
  toRead_.push_back(Finished{std::move(request), std::move(status), bytes});
  readable_.Signal();
}

void ConcurrentRequests::ReadAnswers() {
  lock_.Lock();
  for (;;) {
    while (toRead_.empty() && !closing_) readable_.Wait(&lock_);
    if (toRead_.empty()) break;  // closing, and nothing left
    Finished finished = std::move(toRead_.front());
    toRead_.pop_front();
    ++reading_;
    lock_.Unlock();
    finished.request.done(finished.request.http, finished.status);
    lock_.Lock();
    --reading_;
    unreadBytes_ -= finished.bytes;
    // Room was freed, or the run may be over: Run may be asleep in its poll.
    if (multi_ != nullptr) curl_multi_wakeup(static_cast<CURLM*>(multi_));
  }
  lock_.Unlock();
}

bool ConcurrentRequests::AllDone() {
  if (!waiting_.empty() || !running_.empty()) return false;
  platform::MutexLock guard(&lock_);
  return added_.empty() && toRead_.empty() && reading_ == 0;
}

void ConcurrentRequests::DropAll() {
  waiting_.clear();
  for (auto& entry : running_) {
    if (multi_ != nullptr) {
      curl_multi_remove_handle(static_cast<CURLM*>(multi_), static_cast<CURL*>(entry.first));
    }
    platform::MutexLock guard(&lock_);
    Forget(entry.second.get());
  }
  running_.clear();
  platform::MutexLock guard(&lock_);
  for (const Finished& finished : toRead_) unreadBytes_ -= finished.bytes;
  toRead_.clear();
  added_.clear();
}

bool ConcurrentRequests::Run(const std::function<bool()>& shouldStop) {
  {
    platform::MutexLock guard(&lock_);
    inRun_ = true;
    closing_ = false;
    peakBytes_ = 0;
    for (Pending& request : added_) waiting_.push_back(std::move(request));
    added_.clear();
  }
  std::vector<std::thread> readers;
  for (size_t i = 0; i < readers_; ++i) {
    try {
      readers.emplace_back([this] { ReadAnswers(); });
    } catch (const std::system_error&) {
      break;  // fewer readers; with none, Run reads itself
    }
  }
  readInline_ = readers.empty();
  const bool finished = RunUntilDone(shouldStop);
  {
    platform::MutexLock guard(&lock_);
    closing_ = true;
    readable_.SignalAll();
  }
  for (std::thread& reader : readers) reader.join();
  platform::MutexLock guard(&lock_);
  // What a callback added while the run was being stopped is not sent.
  added_.clear();
  inRun_ = false;
  return finished;
}

bool ConcurrentRequests::RunUntilDone(const std::function<bool()>& shouldStop) {
  CURLM* multi = static_cast<CURLM*>(multi_);
  for (;;) {
    if (shouldStop()) {
      DropAll();
      return false;
    }
    TakeAdded();
    if (AllDone()) return true;
    StartWaiting();
    bool freedSlots = false;
    if (!running_.empty()) {
      int stillRunning = 0;
      curl_multi_perform(multi, &stillRunning);
      freedSlots = CompleteFinished();
      ResumePaused();
      freedSlots = ExpireOverdue() || freedSlots;
    }
    // Freed slots are filled at once; otherwise wait, woken early by a
    // socket, an Add or a reader that is done.
    if (!freedSlots && multi != nullptr) curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
  }
}

}  // namespace http
