// CKemBaseHttp: one HTTP request through one libcurl easy handle, with the
// options every request of the service uses (5 s connect and transfer
// limits, "Connection: Close", a browser user agent, redirects followed,
// compressed answers when requestZip is set). A form body given with
// SetPostData makes the request a POST, otherwise it is a GET. The response
// body is collected in a growable buffer that always keeps one free byte
// after the data, so Body() is a NUL-terminated text.
//
// Usage: construct, set_collect_body(1), optionally SetPostData, Request
// once, read Body()/BodyLength(), destroy. A second Request returns -1.
//
// Thread safety: an object belongs to the one thread that makes it; several
// objects may run requests at the same time on different threads.
// Lifetime: curl_global_init must have run before the first Request and
// curl_global_cleanup must wait until every object is gone.
#ifndef DAVORUV_HTTP_KEM_BASE_HTTP_H_
#define DAVORUV_HTTP_KEM_BASE_HTTP_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace nsKemHttp {

class CKemBaseHttp {
 public:
  // Request results.
  static constexpr int kOk = 0;
  static constexpr int kAlreadyUsed = -1;    // this object already ran a request
  static constexpr int kInitFailed = -2;     // curl_easy_init returned null
  static constexpr int kPerformFailed = -3;  // any transfer error or time-out

  // The body buffer starts at 1 MiB; a chunk that would leave no free byte
  // grows it to what is needed plus another 1 MiB.
  static constexpr uint32_t kInitialCapacity = 1048576;
  static constexpr uint32_t kGrowthStep = 1048576;
  // Default limit of the decoded body: a larger one aborts the transfer
  // (-3), which protects the service from endless or compressed-bomb
  // answers.
  static constexpr uint32_t kMaxBodyBytes = 256u * 1048576u;

  CKemBaseHttp();
  virtual ~CKemBaseHttp();
  CKemBaseHttp(const CKemBaseHttp&) = delete;
  CKemBaseHttp& operator=(const CKemBaseHttp&) = delete;

  // Nonzero: response bytes are appended to the body buffer.
  void set_collect_body(int on) { collectBody = on; }
  int collect_body() const { return collectBody; }

  // Lowers (or raises, up to kMaxBodyBytes) the body limit for this request.
  void set_body_limit(uint32_t bytes) {
    bodyLimit = bytes < kMaxBodyBytes ? bytes : kMaxBodyBytes;
  }

  // Stores a copy of the form body; an empty text changes nothing.
  void SetPostData(const std::string& text);

  // Performs the request; returns kOk whatever the HTTP status, or one of
  // the negative codes above.
  int Request(const std::string& url);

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
    uint32_t readOffset = 0;   // nothing consumes from the front: stays 0
    uint32_t writeOffset = 0;
  };

  static size_t WriteCallback(char* ptr, size_t size, size_t count,
                              void* user);
  // Appends a chunk, growing the array as needed; false when the body
  // would exceed bodyLimit or memory runs out.
  bool AppendBody(const char* ptr, size_t length);
  void SetFixedOptions();

  void* curlHandle = nullptr;         // CURL*, from the first Request
  std::string url;
  ResponseBuffer response;
  int32_t collectBody = 0;
  uint32_t bodyLimit = kMaxBodyBytes;
  std::unique_ptr<char[]> postData;   // NUL-terminated copy of the form body
  int32_t postDataLength = 0;
};

// Percent-encodes exactly length bytes: letters, digits and -_.!~*'() stay,
// a space becomes %20, every other byte %XX (upper-case hex).
std::string UrlEncode(const char* bytes, size_t length);
inline std::string UrlEncode(const std::string& text) {
  return UrlEncode(text.data(), text.size());
}

}  // namespace nsKemHttp

#endif  // DAVORUV_HTTP_KEM_BASE_HTTP_H_
