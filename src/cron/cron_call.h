// CallCronUrl: one GET of a crontab URL through Request, with its
// answer classified. The result does not change any schedule.
//
// Thread safety: any thread; each call makes its own HTTP object.
// Lifetime: libcurl's global initialisation must last across the call.
#ifndef DAVORUV_CRON_CRON_CALL_H_
#define DAVORUV_CRON_CRON_CALL_H_

#include <cstdint>
#include <string>

// Results of CallCronUrl.
constexpr int32_t kCronAnswerTrue = 1;        // the body is "true", ignoring case
constexpr int32_t kCronAnswerOther = 0;       // any other body, or no HTTP object
constexpr int32_t kCronRequestFailed = -1;    // failed before the transfer began
constexpr int32_t kCronTransferFailed = -2;   // the transfer failed
constexpr int32_t kCronNoBody = -3;           // no body was collected

// The largest answer a crontab call reads: the answer only says "true" or
// not, so a bigger one is refused (a transfer failure) instead of held.
constexpr uint32_t kCronBodyLimit = 65536;

// compressed: ask for a gzip or deflate answer and decode it.
int32_t CallCronUrl(const std::string& url, bool compressed = false);

#endif  // DAVORUV_CRON_CRON_CALL_H_
