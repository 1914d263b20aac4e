// Feeds arbitrary text to TextToTime, the reader of the time texts that come
// from the database and from the nodes' answers ("%d-%d-%d %d:%d:%d").
// Besides memory errors and undefined behaviour (huge numbers, signs in odd
// places, missing fields) it checks that a time the conversion accepted
// reads back to itself: the canonical text of the result, converted again,
// gives the same second. Runs in UTC so the check needs no time-zone rules.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "config/config.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "UTC", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const int64_t seconds = TextToTime(text.c_str());
  if (seconds == -1) return 0;

  const time_t t = static_cast<time_t>(seconds);
  struct tm parts;
  FuzzCheck(gmtime_r(&t, &parts) != nullptr, "an accepted time cannot be broken down");
  char canonical[96];
  snprintf(canonical, sizeof(canonical), "%lld-%d-%d %d:%d:%d",
           static_cast<long long>(parts.tm_year) + 1900, parts.tm_mon + 1, parts.tm_mday,
           parts.tm_hour, parts.tm_min, parts.tm_sec);
  FuzzCheck(TextToTime(canonical) == seconds, "canonical text reads back as another time");
  return 0;
}
