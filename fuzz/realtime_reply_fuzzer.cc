// Feeds arbitrary bodies to ParseRealtimeReply, the parser of a node's
// answer to type=realtime&cmd=list. Besides memory errors and undefined
// behaviour it checks what the node statistics job relies on: the results
// are 0 or 1, an answer whose Return is not "True" leaves the cleared record
// as it was, and the two time texts keep at most 30 characters.
#include <cstdint>
#include <cstring>
#include <string>

#include "api/node_api_parse.h"
#include "fuzz_check.h"
#include "store/records.h"

namespace {

bool SameReading(const RealtimeEntry& a, const RealtimeEntry& b) {
  return a.currentUserConnections == b.currentUserConnections &&
         a.currentUpstreamConnections == b.currentUpstreamConnections &&
         a.totalSendKB == b.totalSendKB && a.totalRecvKB == b.totalRecvKB &&
         a.totalSendToResponseKB == b.totalSendToResponseKB &&
         a.totalRecvFromResponseKB == b.totalRecvFromResponseKB &&
         a.countOfAFRWR == b.countOfAFRWR && a.numOfDiskCaches == b.numOfDiskCaches &&
         a.currentTickCount == b.currentTickCount && strcmp(a.startTime, b.startTime) == 0 &&
         strcmp(a.currentTime, b.currentTime) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  RealtimeEntry realtime;  // cleared, as the caller hands it over
  int returnTrue = -7;
  int errorNo = -1;
  const int result = ParseRealtimeReply(body.c_str(), &realtime, &returnTrue, &errorNo);

  FuzzCheck(result == 0 || result == 1, "result other than 0 or 1");
  FuzzCheck(returnTrue == 0 || returnTrue == 1, "returnTrue other than 0 or 1");
  FuzzCheck(strnlen(realtime.startTime, sizeof(realtime.startTime)) <= 30 &&
                strnlen(realtime.currentTime, sizeof(realtime.currentTime)) <= 30,
            "time text longer than 30 characters");
  if (returnTrue == 0) {
    const RealtimeEntry cleared;
    FuzzCheck(SameReading(realtime, cleared),
              "an answer without Return \"True\" changed the record");
  }
  return 0;
}
