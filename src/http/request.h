// Request: one HTTP request through one libcurl easy handle, with the
// options every request of the service uses (5 s connect and transfer
// limits, "Connection: Close", a browser user agent, compressed answers when
// the caller asks for them). Redirects are followed unless the caller turns that
// off (node requests carry the node's password and must not be sent on). A
// form body given with SetPostData makes the request a POST, otherwise it is
// a GET. The response body is collected in a buffer that grows geometrically
// and always keeps one free byte after the data, so Body() is a
// NUL-terminated text.
//
// Usage: construct, set_collect_body(1), optionally SetPostData, then either
// Send once (blocking), or Prepare, run the handle on a multi handle
// (ConcurrentRequests) and Finish with its result. Read Body()/BodyLength(),
// destroy. A second Send or Prepare fails as an invalid argument.
//
// Thread safety: an object belongs to one thread at a time; several objects
// may run requests at the same time on different threads.
// Lifetime: curl_global_init must have run before the first Send and
// curl_global_cleanup must wait until every object is gone.
#ifndef DAVORUV_HTTP_REQUEST_H_
#define DAVORUV_HTTP_REQUEST_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "log/node_failure.h"
#include "platform/status.h"

namespace http {

// Asked by a request's write callback before its body grows, when one is
// set: whether the bytes may be taken now. Lets a caller running many
// requests keep the bodies held at once within a budget while they grow.
// Called on the thread that performs the transfer.
class BodyGate {
 public:
  enum Answer {
    kTake,    // append them
    kPause,   // not now: the transfer pauses; the same bytes come again once resumed
    kRefuse,  // never: the transfer ends as too large
  };
  virtual Answer Admit(size_t bytes) = 0;

 protected:
  ~BodyGate() = default;
};

// The connect and transfer limit of the requests prepared from now on, in
// milliseconds: Request::kTimeLimitMs unless changed. The service never
// changes it: the setter is for tests whose simulated nodes are all healthy,
// so that a machine loaded far beyond what a real node allows for cannot
// make one of them look timed out. Any thread.
uint32_t RequestTimeLimitMs();
void SetRequestTimeLimitSeconds(long seconds);

class Request {
 public:
  // The body buffer starts small and doubles, so a large answer costs
  // copies of about its own size in all, and a thousand small answers in
  // flight cost little memory.
  static constexpr uint32_t kInitialCapacity = 16384;
  // Hard limit of the decoded body: a larger one aborts the transfer,
  // which protects the service from endless or compressed-bomb answers.
  static constexpr uint32_t kMaxBodyBytes = 256u * 1048576u;
  // A request's limit for connecting, and for connecting and receiving its
  // whole answer.
  static constexpr uint32_t kTimeLimitMs = 5000;

  Request();
  virtual ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // Nonzero: response bytes are appended to the body buffer.
  void set_collect_body(int on) { collectBody = on; }
  int collect_body() const { return collectBody; }

  // Lowers (or raises, up to kMaxBodyBytes) the body limit for this request.
  void set_body_limit(uint32_t bytes) {
    bodyLimit = bytes < kMaxBodyBytes ? bytes : kMaxBodyBytes;
  }
  // False: a redirect answer is the answer (its body, usually empty).
  void set_follow_redirects(bool on) { followRedirects = on; }
  // True: ask for gzip or deflate and decode what comes.
  void set_accept_compressed(bool on) { acceptCompressed = on; }
  // Null: the body grows up to its limit without asking anyone.
  void set_body_gate(BodyGate* gate) { bodyGate = gate; }

  // Gives the body's memory back once the caller has read it (Body() is
  // then an empty text).
  void DiscardBody();

  // Stores a copy of the form body; an empty text changes nothing.
  void SetPostData(const std::string& text);

  // Performs the request. Ok whatever the HTTP status; a network error for
  // any transfer error or time-out (failure() says which kind); an invalid
  // argument when this object already ran a request; an internal error
  // when libcurl could not make a handle (nothing sent).
  Status Send(const std::string& url);

  // Sets *handle to the configured easy handle (a CURL*) for a caller that
  // performs it itself, or fails as Send does before sending. The handle
  // stays owned by this object.
  Status Prepare(const std::string& url, void** handle);
  // The request's outcome for the transfer's CURLcode (as an int).
  Status Finish(int curlCode);

  // Why the transfer failed, for operators' counts: kRefused, kTimeout, or
  // kBadAnswer (body over its limit, reset, malformed HTTP, any other
  // transfer error); kNone after kOk.
  NodeFailure failure() const { return failure_; }

  // The body received so far, NUL-terminated (an embedded NUL byte ends it
  // as a C string; BodyLength counts every byte received).
  const char* Body() const;
  size_t BodyLength() const;
  // Current size of the body array (for observing the growth rule).
  uint32_t BodyCapacity() const;

 private:
  struct ResponseBuffer {
    std::unique_ptr<char[]> data;
    uint32_t capacity = 0;
    uint32_t length = 0;
  };
  struct HeaderListFree {
    void operator()(void* list) const;
  };

  static size_t WriteCallback(char* ptr, size_t size, size_t count,
                              void* user);
  // Takes a chunk of the body: kTake when it was appended, kPause when the
  // gate holds it back, kRefuse when it would pass bodyLimit or the gate's
  // budget, or memory runs out.
  BodyGate::Answer TakeBody(const char* ptr, size_t length);
  bool FitsLimit(size_t length) const;
  // Appends a chunk, growing the array as needed; false when the body
  // would exceed bodyLimit or memory runs out.
  bool AppendBody(const char* ptr, size_t length);
  void SetOptions();

  void* curlHandle = nullptr;         // CURL*, from the first Send
  std::string url;
  ResponseBuffer response;
  int32_t collectBody = 0;
  uint32_t bodyLimit = kMaxBodyBytes;
  bool followRedirects = true;
  bool acceptCompressed = false;
  BodyGate* bodyGate = nullptr;       // not owned
  bool bodyRefused = false;           // AppendBody said no: the cause of an abort
  NodeFailure failure_ = NodeFailure::kNone;
  std::unique_ptr<char[]> postData;   // NUL-terminated copy of the form body
  int32_t postDataLength = 0;
  std::unique_ptr<void, HeaderListFree> headers;  // curl_slist*, lives with the handle
};

// True when url starts with "https://", exactly: a URL written "HTTPS://"
// keeps its certificate checks.
bool IsHttpsUrl(const std::string& url);

// Percent-encodes exactly length bytes: letters, digits and -_.!~*'() stay,
// a space becomes %20, every other byte %XX (upper-case hex).
std::string UrlEncode(const char* bytes, size_t length);
inline std::string UrlEncode(const std::string& text) {
  return UrlEncode(text.data(), text.size());
}

}  // namespace http

#endif  // DAVORUV_HTTP_REQUEST_H_
