#include "stat/node_poller.h"

#include <algorithm>

#include "api/login.h"
#include "http/concurrent_requests.h"
#include "platform/process.h"
#include "platform/stop_flag.h"
#include "store/registry.h"

namespace {

// Bytes of answer bodies held at once (growing, or waiting to be read) by
// one job's requests: with proxy lists of a few MiB, some dozens at a time.
constexpr size_t kBodyBudgetBytes = 256u * 1048576u;
// Descriptors kept free for the database connections, the log, the status
// listener and libcurl's own.
constexpr uint64_t kReservedDescriptors = 64;

// The job that polls with command: each job has a command of its own.
SharedState::JobIndex JobOf(NodeCommand command) {
  return command == NodeCommand::kRealtimeList ? SharedState::kNodeJob : SharedState::kDomainJob;
}

NodeFailure FailureOf(const Status& result, const NodeRequest& request) {
  // A request without a URL was never sent: the node has no usable address.
  if (request.url.empty()) return NodeFailure::kNoAddress;
  if (result.ok()) return NodeFailure::kNone;
  if (result.code() == Status::Code::kRefused) return NodeFailure::kErrorCode;
  if (NotConnected(result)) {
    // The transfer's own kind; a failure it did not classify is a bad answer.
    const NodeFailure transfer = request.http.failure();
    return transfer == NodeFailure::kNone ? NodeFailure::kBadAnswer : transfer;
  }
  return NodeFailure::kBadAnswer;
}

}  // namespace

PollCounts PollCounts::Of(const std::vector<NodeOutcome>& outcomes) {
  PollCounts counts;
  for (const NodeOutcome& outcome : outcomes) counts.Add(outcome);
  return counts;
}

void PollCounts::Add(const NodeOutcome& outcome) {
  ++asked;
  if (outcome.loginTried) ++logins;
  if (outcome.failure == NodeFailure::kNone) {
    ++answered;
  } else {
    failed.Add(outcome.failure);
  }
}

std::vector<NodeRecord*> OpenNodes(const NodeMap& nodes) {
  std::vector<NodeRecord*> open;
  for (const auto& entry : nodes) {
    NodeRecord* node = entry.second.get();
    if (!node->stale && !node->closed) open.push_back(node);
  }
  return open;
}

size_t InFlightAllowedByDescriptors() {
  const uint64_t limit = platform::DescriptorLimit();
  if (limit == 0) return SIZE_MAX;  // not known: the setting alone bounds
  if (limit <= kReservedDescriptors + kPollingJobs) return 1;
  return static_cast<size_t>((limit - kReservedDescriptors) / kPollingJobs);
}

// One node's exchange: the request in flight (command or login) and where
// it stands.
struct NodePoller::Exchange {
  explicit Exchange(const NodeRequestOptions& options)
      : first(options), login(options), again(options) {}

  size_t index = 0;
  NodeRecord* node = nullptr;
  bool secondTry = false;  // the command after a login
  uint32_t startTick = 0;
  NodeApi first;  // the command
  NodeApi login;  // the login after an expired session
  NodeApi again;  // the command after the login
  std::unique_ptr<NodeRequest> request;       // the command in flight, or the last one
  std::unique_ptr<NodeRequest> loginRequest;
};

NodePoller::NodePoller(SharedState* shared, NodeCommand command)
    : shared_(shared),
      command_(command),
      maxInFlight_(std::max<size_t>(1, std::min<size_t>(shared->settings.maxRequestsInFlight,
                                                        InFlightAllowedByDescriptors()))),
      readers_(std::max<uint32_t>(1, shared->settings.answerReaders)) {}

bool NodePoller::Run(const std::vector<NodeRecord*>& nodes, Handler* handler) {
  // The exchanges own the requests: they must outlive the multi loop.
  std::vector<std::unique_ptr<Exchange>> exchanges(nodes.size());
  // No more requests in flight than nodes to ask.
  http::ConcurrentRequests requests(std::min(maxInFlight_, std::max<size_t>(1, nodes.size())),
                                         kBodyBudgetBytes, readers_);
  platform::Clock* clock = shared_->clock;
  SharedState* shared = shared_;
  const NodeCommand command = command_;
  const NodeRequestOptions options = NodeRequestOptionsOf(shared_->settings);
  NodeConnectionSessionStore sessions(shared_);

  // An exchange that is over gives back its requests and their bodies at
  // once: the memory of a run is that of the exchanges still under way.
  auto releaseRequests = [](Exchange* x) {
    x->request.reset();
    x->loginRequest.reset();
  };
  auto finish = [&](Exchange* x, const Status& result, const NodeRequest& last) {
    NodeOutcome outcome;
    outcome.result = result;
    outcome.failure = FailureOf(result, last);
    outcome.loginTried = x->loginRequest != nullptr;
    outcome.answerMs = clock->TickCount() - x->startTick;
    handler->Done(x->index, outcome);
    // An exchange that ended, answered or not, shows the job is not hung.
    shared->MarkProgress(JobOf(command));
    releaseRequests(x);
  };
  // Sends the command; a node without a usable address gets its answer
  // (nothing sent) at once.
  std::function<void(Exchange*)> sendCommand;
  std::function<void(Exchange*, const Status&)> onAnswer;
  std::function<void(Exchange*, const Status&)> onLogin;

  sendCommand = [&](Exchange* x) {
    x->request = std::make_unique<NodeRequest>();
    const Status prepared = PrepareNodeRequest(*x->node, command, options, x->request.get());
    if (!prepared.ok()) {
      onAnswer(x, prepared);
      return;
    }
    requests.Add(&x->request->http, x->request->url,
                 [&, x](http::Request*, const Status& transfer) {
                   onAnswer(x, transfer);
                 });
  };

  onAnswer = [&](Exchange* x, const Status& transfer) {
    // A node without an address never sent anything: that is its answer.
    const bool sent = !x->request->url.empty();
    NodeApi* api = x->secondTry ? &x->again : &x->first;
    const Status result =
        sent ? handler->ReadAnswer(x->index, api, *x->request, transfer) : transfer;
    x->request->http.DiscardBody();  // read: its memory goes back at once
    if (x->secondTry) {
      handler->SessionRenewed(x->index);
      finish(x, result, *x->request);
      return;
    }
    handler->FirstAnswer(x->index, result);
    // A stop request must not wait for a login and a second request.
    if (!api->SessionExpired(result) || !handler->RenewsSessions() || StopRequested()) {
      finish(x, result, *x->request);
      return;
    }
    x->loginRequest = std::make_unique<NodeRequest>();
    NodeRequest* login = x->loginRequest.get();
    const Status prepared = PrepareNodeRequest(*x->node, NodeCommand::kLogin, options, login);
    if (!prepared.ok()) {
      onLogin(x, prepared);
      return;
    }
    requests.Add(&login->http, login->url,
                 [&, x, login](http::Request*, const Status& transfer) {
                   const Status loginResult = x->login.FinishLogin(x->node, *login, transfer);
                   login->http.DiscardBody();
                   onLogin(x, loginResult);
                 });
  };

  onLogin = [&](Exchange* x, const Status& loginResult) {
    const bool loggedIn = CompleteLogin(&sessions, x->node, x->login, loginResult);
    if (loggedIn && !StopRequested()) {
      x->secondTry = true;
      sendCommand(x);
      return;
    }
    handler->SessionRenewed(x->index);
    // The expired session stands.
    finish(x, Status::Refused("the session has run out"), *x->request);
  };

  for (size_t i = 0; i < nodes.size(); ++i) {
    exchanges[i] = std::make_unique<Exchange>(options);
    Exchange* x = exchanges[i].get();
    x->index = i;
    x->node = nodes[i];
    x->startTick = clock->TickCount();
    sendCommand(x);
  }
  return requests.Run([] { return StopRequested(); });
}
