#include "cron/cron_call.h"

#include <strings.h>

#include <memory>
#include <new>

#include "http/request.h"

using http::Request;

namespace {

int32_t CallAndClassify(const std::string& url, bool compressed) {
  std::unique_ptr<Request> http(new Request());
  http->set_collect_body(1);
  http->set_body_limit(kCronBodyLimit);
  http->set_accept_compressed(compressed);

  const Status sent = http->Send(url);
  if (!sent.ok()) {
    return sent.code() == Status::Code::kNetwork ? kCronTransferFailed : kCronRequestFailed;
  }
  if (http->collect_body() == 0 || http->Body() == nullptr) return kCronNoBody;
  // The whole body as a C string: a NUL byte inside it ends it.
  return strcasecmp(http->Body(), "true") == 0 ? kCronAnswerTrue : kCronAnswerOther;
}

}  // namespace

int32_t CallCronUrl(const std::string& url, bool compressed) {
  try {
    return CallAndClassify(url, compressed);
  } catch (const std::bad_alloc&) {
    // No memory for the HTTP object (its 1 MiB body buffer) or the URL.
    return kCronAnswerOther;
  }
}
