/*
 * Runs one HTTP request on one libcurl easy handle. Prepare creates the handle once and SetOptions
 * configures it; then either Send performs it on the calling thread, or an outside multi handle
 * runs it and Finish turns its CURLcode into a Status and a NodeFailure. Each body chunk goes from
 * WriteCallback to TakeBody, which checks the request's own limit, then the optional gate, and
 * then lets AppendBody grow the buffer. The time limit is a process-wide atomic that SetOptions
 * reads once per request.
 */
#include "http/request.h"

#include <curl/curl.h>

#include <atomic>
#include <cstring>
#include <new>


namespace http {

namespace {

constexpr char kUserAgent[] =
    "Mozilla/5.0 (Windows NT 10.0; WOW64; rv:49.0) Gecko/20100101 Firefox/49.0";
// The connect and transfer limit; see RequestTimeLimitMs.
std::atomic<uint32_t> requestTimeLimitMs{Request::kTimeLimitMs};
constexpr long kMaxRedirects = 5;

// Connect and resolve failures count as refused and a time-out as a timeout; every other nonzero
// code counts as a bad answer.
NodeFailure ClassifyFailure(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return NodeFailure::kNone;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return NodeFailure::kRefused;
    case CURLE_OPERATION_TIMEDOUT:
      return NodeFailure::kTimeout;
    default:
      return NodeFailure::kBadAnswer;
  }
}

}  // namespace

uint32_t RequestTimeLimitMs() { return requestTimeLimitMs.load(std::memory_order_relaxed); }

void SetRequestTimeLimitSeconds(long seconds) {
  // The limit is stored in milliseconds, so 2 seconds becomes 2000.
  requestTimeLimitMs.store(static_cast<uint32_t>(seconds * 1000), std::memory_order_relaxed);
}

void Request::HeaderListFree::operator()(void* list) const {
  curl_slist_free_all(static_cast<curl_slist*>(list));
}

Request::Request() {
  response.data.reset(new char[kInitialCapacity]);
  // The terminator makes Body() an empty text before any data arrives.
  response.data[0] = '\0';
  response.capacity = kInitialCapacity;
}

Request::~Request() {
  if (curlHandle != nullptr) curl_easy_cleanup(static_cast<CURL*>(curlHandle));
}

void Request::SetPostData(const std::string& text) {
  if (text.empty()) return;
  postData.reset(new (std::nothrow) char[text.size() + 1]);
  // If allocation fails or the text is too long, any earlier form body is dropped as well, so the
  // request goes out as a GET.
  if (!postData || text.size() > INT32_MAX) {
    postData.reset();
    postDataLength = 0;
    return;
  }
  memcpy(postData.get(), text.data(), text.size());
  postData[text.size()] = '\0';
  postDataLength = static_cast<int32_t>(text.size());
}

// DiscardBody leaves data null, so this returns a literal empty text instead.
const char* Request::Body() const { return response.data ? response.data.get() : ""; }

size_t Request::BodyLength() const { return response.length; }

uint32_t Request::BodyCapacity() const { return response.capacity; }

void Request::DiscardBody() {
  response.data.reset();
  response.capacity = 0;
  response.length = 0;
}

// Subtracting avoids overflowing held + length: with a limit of 100 and 90 bytes held, 10 more
// bytes fit and 11 do not.
bool Request::FitsLimit(size_t length) const {
  const size_t held = response.length;
  return held <= bodyLimit && length <= bodyLimit - held;
}

bool Request::AppendBody(const char* ptr, size_t length) {
  if (!FitsLimit(length)) return false;
  const size_t held = response.length;
  const size_t needed = held + length;
  // The array must keep one free byte after the data for the terminator.
  if (needed >= response.capacity) {
    // Example: capacity 16384, 16000 bytes held and 1000 arriving gives needed 17000, so the
    // capacity doubles to 32768. After DiscardBody the capacity is 0, so needed + 1 is used.
    // FitsLimit keeps needed + 1 within the cap of bodyLimit + 1.
    size_t newCapacity = static_cast<size_t>(response.capacity) * 2;
    if (newCapacity < needed + 1) newCapacity = needed + 1;
    const size_t most = static_cast<size_t>(bodyLimit) + 1;
    if (newCapacity > most) newCapacity = most;
    std::unique_ptr<char[]> grown(new (std::nothrow) char[newCapacity]);
    if (!grown) return false;
    if (held > 0) memcpy(grown.get(), response.data.get(), held);
    response.data = std::move(grown);
    response.capacity = static_cast<uint32_t>(newCapacity);
  }
  memcpy(response.data.get() + held, ptr, length);
  response.length = static_cast<uint32_t>(needed);
  response.data[needed] = '\0';
  return true;
}

size_t Request::WriteCallback(char* ptr, size_t size, size_t count,
                                   void* user) {
  const size_t length = size * count;
  auto* self = static_cast<Request*>(user);
  // Returning 0 makes libcurl abort the transfer.
  if (self == nullptr) return 0;
  // When the body is not collected, the bytes are acknowledged and dropped.
  if (self->collectBody == 0) return length;
  switch (self->TakeBody(ptr, length)) {
    case BodyGate::kTake:
      return length;
    case BodyGate::kPause:
      // libcurl pauses the transfer and delivers the same chunk again once it is resumed.
      return CURL_WRITEFUNC_PAUSE;
    case BodyGate::kRefuse:
      break;
  }
  // A short count makes libcurl end the transfer with a write error; the flag lets Finish report
  // it as too large instead.
  self->bodyRefused = true;
  return 0;
}

BodyGate::Answer Request::TakeBody(const char* ptr, size_t length) {
  // The answer's own limit first: a body that can never fit is not held
  // back waiting for room.
  if (!FitsLimit(length)) return BodyGate::kRefuse;
  if (bodyGate != nullptr) {
    // The gate sees only chunks that fit this request's own limit.
    const BodyGate::Answer answer = bodyGate->Admit(length);
    if (answer != BodyGate::kTake) return answer;
  }
  return AppendBody(ptr, length) ? BodyGate::kTake : BodyGate::kRefuse;
}

void Request::SetOptions() {
  CURL* curl = static_cast<CURL*>(curlHandle);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  if (IsHttpsUrl(url)) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 1L);
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Request::WriteCallback);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, followRedirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_AUTOREFERER, 1L);
  // Redirects are bounded and may not leave http(s) (no file:// or others).
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (postData && postDataLength > 0) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, postData.get());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(postDataLength));
  }
  headers.reset(curl_slist_append(nullptr, "Connection: Close"));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(headers.get()));
  const long limitMs = static_cast<long>(RequestTimeLimitMs());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, limitMs);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limitMs);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  if (acceptCompressed) {
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
  }
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // The process ignores SIGPIPE itself; the library must not touch signal
  // handlers from worker threads (nor use alarm() for resolver time-outs).
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Do not wait for a hung resolver thread when the handle is cleaned up,
  // or a 5 s time-out stretches to twice that.
  curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
}

Status Request::Prepare(const std::string& requestUrl, void** handle) {
  *handle = nullptr;
  url = requestUrl;
  // The url is stored before this check, but a second call leaves the existing handle untouched.
  if (curlHandle != nullptr) return Status::InvalidArgument("the request was already sent");
  curlHandle = curl_easy_init();
  if (curlHandle == nullptr) return Status::Internal("curl_easy_init failed");
  SetOptions();
  *handle = curlHandle;
  return Status::Ok();
}

Status Request::Finish(int curlCode) {
  const CURLcode code = static_cast<CURLcode>(curlCode);
  // A refused body is a bad answer whatever CURLcode the abort produced.
  failure_ = bodyRefused ? NodeFailure::kBadAnswer : ClassifyFailure(code);
  if (code == CURLE_OK) return Status::Ok();
  if (bodyRefused) {
    return Status::Network("answer too large (limit " + std::to_string(bodyLimit) + " bytes)");
  }
  return Status::Network(curl_easy_strerror(code));
}

Status Request::Send(const std::string& requestUrl) {
  void* curl = nullptr;
  Status prepared = Prepare(requestUrl, &curl);
  if (!prepared.ok()) return prepared;
  // The transfer runs on the calling thread, so Send blocks for up to the time limit.
  return Finish(curl_easy_perform(static_cast<CURL*>(curl)));
}

bool IsHttpsUrl(const std::string& url) {
  // A URL shorter than 8 bytes is compared whole, so it never matches.
  return url.compare(0, 8, "https://") == 0;
}

std::string UrlEncode(const char* bytes, size_t length) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(length * 3);
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    // strchr also finds the terminator, so a zero byte is excluded here and encoded as %00.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
        (c >= '0' && c <= '9') ||
        (c != '\0' && strchr("-_.!~*'()", c) != nullptr)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out += "%20";
    } else {
      out.push_back('%');
      // The high nibble comes first, so byte 0x2F becomes %2F.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace http
