/*
 * Tests the three reply parsers that turn a node's JSON answers into records: the login reply into
 * a NodeRecord, the realtime reply into a RealtimeEntry, and the proxy list into ProxyEntry values
 * handed one at a time to a callback. Each table seeds its outputs with sentinels (-7, "old-…", 5,
 * 99) so a case shows both what the parser wrote and what it left alone on partial or failing
 * input. The cases pin down which fields must be strings, how text is cut to fixed buffers, how
 * numbers are converted, and how malformed, deeply nested or oversized bodies end in result 0. The
 * last test shows a size bound keeping long answers out of a document tree.
 */
#include "api/node_api_parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"

namespace {

// Nested arrays far deeper than jsoncpp's reader allows (it throws there).
std::string DeeplyNested(const std::string& prefix, const std::string& suffix) {
  // Yields prefix, then 5000 '[' and 5000 ']', then suffix; with prefix {"Return":"True","X": and
  // suffix } the document is well formed but nests over 5000 levels.
  return prefix + std::string(5000, '[') + std::string(5000, ']') + suffix;
}

// A fully accepted login with every read field given as a string; several cases build on it.
const char kLoginOk[] =
    R"({"Return":"True","ErrorNo":"0","RequestID":"9","SessionID":"S-1","UserType":"1",)"
    R"("LastLoginTime":"2024-1-2 3:4:5","Version":"3.1","VersionExt":"ext"})";

// One row per login case: the expected return value and the outputs after the call, including the
// three text fields that start as "old-session", "old-ver" and "old-ext".
struct LoginCase {
  const char* name;
  std::string body;
  int result;
  int returnTrue;
  int errorNo;  // expected output; starts at -7 to show whether it was set
  const char* sessionId;
  const char* version;
  const char* versionExt;
};

// Fields are written as they are read, so "no UserType" fails with the session already replaced
// while the version stays old. Return must be exactly the string "True". A string ErrorNo is
// converted like atoi and saturates at INT_MAX, giving result 1 for a refusal. Non-string Return,
// ErrorNo or SessionID, trailing commas and non-object top levels give 0. Comments are accepted.
TEST(ParseLoginReplyTest, Table) {
  const LoginCase cases[] = {
      {"accepted", kLoginOk, 1, 1, -7, "S-1", "3.1", "ext"},
      {"no VersionExt keeps the old one",
       R"({"Return":"True","SessionID":"S-2","UserType":"1","LastLoginTime":"t","Version":"3.2"})",
       1, 1, -7, "S-2", "3.2", "old-ext"},
      {"no UserType: session already replaced",
       R"({"Return":"True","SessionID":"S-3","LastLoginTime":"t","Version":"3.3"})", 0, 1, -7,
       "S-3", "old-ver", "old-ext"},
      {"SessionID as number",
       R"({"Return":"True","SessionID":5,"UserType":"1","LastLoginTime":"t","Version":"3"})", 0,
       1, -7, "old-session", "old-ver", "old-ext"},
      {"password refused", R"({"Return":"False","ErrorNo":"20"})", 1, 0, 20, "old-session",
       "old-ver", "old-ext"},
      {"lower-case true is a failure", R"({"Return":"true","ErrorNo":"7"})", 1, 0, 7,
       "old-session", "old-ver", "old-ext"},
      {"ErrorNo converted like atoi", R"({"Return":"False","ErrorNo":" 10abc"})", 1, 0, 10,
       "old-session", "old-ver", "old-ext"},
      {"ErrorNo saturates", R"({"Return":"False","ErrorNo":"99999999999"})", 1, 0, 2147483647,
       "old-session", "old-ver", "old-ext"},
      {"False without ErrorNo", R"({"Return":"False"})", 0, 0, -7, "old-session", "old-ver",
       "old-ext"},
      {"ErrorNo as number", R"({"Return":"False","ErrorNo":21})", 0, 0, -7, "old-session",
       "old-ver", "old-ext"},
      {"Return as boolean", R"({"Return":true,"ErrorNo":"0"})", 0, 0, -7, "old-session",
       "old-ver", "old-ext"},
      {"no Return", R"({"ErrorNo":"21"})", 0, 0, -7, "old-session", "old-ver", "old-ext"},
      {"comments are allowed", std::string("/* node */ ") + kLoginOk + " // end", 1, 1, -7,
       "S-1", "3.1", "ext"},
      {"trailing comma", R"({"Return":"False","ErrorNo":"20",})", 0, 0, -7, "old-session",
       "old-ver", "old-ext"},
      {"empty body", "", 0, 0, -7, "old-session", "old-ver", "old-ext"},
      {"html page", "<html><body>404 Not Found</body></html>", 0, 0, -7, "old-session",
       "old-ver", "old-ext"},
      {"top-level array", std::string("[") + kLoginOk + "]", 0, 0, -7, "old-session",
       "old-ver", "old-ext"},
      {"top-level string", R"("True")", 0, 0, -7, "old-session", "old-ver", "old-ext"},
      {"top-level number", "21", 0, 0, -7, "old-session", "old-ver", "old-ext"},
      {"top-level null", "null", 0, 0, -7, "old-session", "old-ver", "old-ext"},
      {"nested beyond the reader's limit", DeeplyNested(R"({"Return":"True","X":)", "}"), 0, 0,
       -7, "old-session", "old-ver", "old-ext"},
  };
  // A fresh record per case, seeded so that untouched fields show as the old values.
  for (const LoginCase& c : cases) {
    SCOPED_TRACE(c.name);
    NodeRecord node;
    CopyField(node.sessionId, "old-session");
    CopyField(node.nodeVersion, "old-ver");
    CopyField(node.versionExt, "old-ext");
    // -7 is a value the parser never produces, so an unchanged -7 proves the output was not
    // written.
    int returnTrue = -7, errorNo = -7;
    // Result 1 means the reply was understood, accepted or refused with an ErrorNo; 0 means it was
    // not.
    EXPECT_EQ(ParseLoginReply(c.body.c_str(), &node, &returnTrue, &errorNo), c.result);
    EXPECT_EQ(returnTrue, c.returnTrue);
    EXPECT_EQ(errorNo, c.errorNo);
    EXPECT_STREQ(node.sessionId, c.sessionId);
    EXPECT_STREQ(node.nodeVersion, c.version);
    EXPECT_STREQ(node.versionExt, c.versionExt);
  }
}

// Each text is longer than its field, so each is cut to the field's capacity; the 64 v's of
// Version are exactly one more than its 63 characters hold.
TEST(ParseLoginReplyTest, LongTextsAreCutToTheirFields) {
  const std::string body = R"({"Return":"True","SessionID":")" + std::string(500, 's') +
                           R"(","UserType":"1","LastLoginTime":")" + std::string(300, 't') +
                           R"(","Version":")" + std::string(64, 'v') + R"(","VersionExt":")" +
                           std::string(200, 'e') + R"("})";
  NodeRecord node;
  int returnTrue = 0, errorNo = 0;
  ASSERT_EQ(ParseLoginReply(body.c_str(), &node, &returnTrue, &errorNo), 1);
  // 500 characters of SessionID become 127; the other three fields keep 63.
  EXPECT_EQ(std::string(node.sessionId), std::string(127, 's'));
  EXPECT_EQ(std::string(node.lastLoginTime), std::string(63, 't'));
  EXPECT_EQ(std::string(node.nodeVersion), std::string(63, 'v'));
  EXPECT_EQ(std::string(node.versionExt), std::string(63, 'e'));
}

// Every realtime field is taken from string values and stored as 64-bit: INT64_MAX, 6000000000 and
// 4294967296 (2^32) are past 32 bits, and -3 shows signs are kept.
TEST(ParseRealtimeReplyTest, AllFieldsAreTaken) {
  const char body[] =
      R"({"Return":"True","ErrorNo":"0","StartTime":"2024-1-2 3:4:5","CurrentTime":"2024-1-2 4:4:5",)"
      R"("CurrentUserConnections":"12","CurrentUpstreamConnections":"-3",)"
      R"("TotalSendKB":"9223372036854775807","TotalRecvKB":"200","TotalSendToResponseKB":"300",)"
      R"("TotalRecvFromResponseKB":"400","CountOfAFRWR":"5","NumOfDiskCaches":"6000000000",)"
      R"("CurrentTickCount":"4294967296"})";
  RealtimeEntry rt;
  int returnTrue = 0, errorNo = -1;
  ASSERT_EQ(ParseRealtimeReply(body, &rt, &returnTrue, &errorNo), 1);
  EXPECT_EQ(returnTrue, 1);
  EXPECT_EQ(errorNo, 0);
  EXPECT_STREQ(rt.startTime, "2024-1-2 3:4:5");
  EXPECT_STREQ(rt.currentTime, "2024-1-2 4:4:5");
  EXPECT_EQ(rt.currentUserConnections, 12);
  EXPECT_EQ(rt.currentUpstreamConnections, -3);
  EXPECT_EQ(rt.totalSendKB, INT64_MAX);
  EXPECT_EQ(rt.totalRecvKB, 200);
  EXPECT_EQ(rt.totalSendToResponseKB, 300);
  EXPECT_EQ(rt.totalRecvFromResponseKB, 400);
  EXPECT_EQ(rt.countOfAFRWR, 5);
  EXPECT_EQ(rt.numOfDiskCaches, 6000000000);
  EXPECT_EQ(rt.currentTickCount, 4294967296);
}

// The realtime parser resets returnTrue and errorNo to 0 even when the body cannot be parsed,
// unlike the login parser. With Return "True" an absent or non-string CurrentTickCount becomes 0
// while other absent fields keep their values; with Return "False" no field is read, so the tick
// stays 99. StartTime is cut to 30 characters: "2024-01-02 03:04:05." plus ten digits.
TEST(ParseRealtimeReplyTest, AbsentOrNonStringFields) {
  const struct {
    const char* name;
    const char* body;
    int result, returnTrue, errorNo;
    int64_t totalSendKB, tick;
    const char* startTime;
  } cases[] = {
      // The record comes in with totalSendKB 5, tick 99 and startTime "old".
      {"True alone: tick to 0, the rest kept", R"({"Return":"True"})", 1, 1, 0, 5, 0, "old"},
      {"numbers are not strings",
       R"({"Return":"True","CurrentTickCount":123,"TotalSendKB":7,"StartTime":1})", 1, 1, 0, 5,
       0, "old"},
      {"time text cut to 30 characters",
       R"({"Return":"True","StartTime":"2024-01-02 03:04:05.123456789012345"})", 1, 1, 0, 5, 0,
       "2024-01-02 03:04:05.1234567890"},
      {"session expired", R"({"Return":"False","ErrorNo":"21","CurrentTickCount":"5"})", 1, 0,
       21, 5, 99, "old"},
      {"unparsable", R"({"Return":"True",)", 0, 0, 0, 5, 99, "old"},
      {"unterminated", "[[[[[[[[", 0, 0, 0, 5, 99, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RealtimeEntry rt;
    rt.totalSendKB = 5;
    rt.currentTickCount = 99;
    CopyField(rt.startTime, "old");
    int returnTrue = -7, errorNo = -7;
    EXPECT_EQ(ParseRealtimeReply(c.body, &rt, &returnTrue, &errorNo), c.result);
    EXPECT_EQ(returnTrue, c.returnTrue);
    EXPECT_EQ(errorNo, c.errorNo);
    EXPECT_EQ(rt.totalSendKB, c.totalSendKB);
    EXPECT_EQ(rt.currentTickCount, c.tick);
    EXPECT_STREQ(rt.startTime, c.startTime);
  }
  RealtimeEntry rt;
  int returnTrue = 0, errorNo = 0;
  // A bare array nested 5000 deep is refused as well, after the table's cases.
  EXPECT_EQ(ParseRealtimeReply(DeeplyNested("", "").c_str(), &rt, &returnTrue, &errorNo), 0);
}

// Entries handed to the sink, as "<no>:<host>".
std::vector<std::string> ParseList(const std::string& body, int* result, int* returnTrue,
                                   int* errorNo, std::vector<ProxyEntry>* entries = nullptr) {
  // The 4 passed on becomes each entry's groupId, as the ordered test checks.
  std::vector<std::string> seen;
  *result = ParseProxyListReply(
      body.c_str(), 4,
      [&](ProxyEntry& e) {
        seen.push_back(std::to_string(e.no) + ":" + e.host);
        // The whole entry is copied only when the caller asks for it.
        if (entries) entries->push_back(e);
      },
      returnTrue, errorNo);
  return seen;
}

// NumOfLists stays "3" whatever Lists holds; the empty and longer lists in the table show the
// parser goes by the array itself.
std::string ListBody(const std::string& lists) {
  return R"({"Return":"True","ErrorNo":"0","NumOfLists":"3","Lists":)" + lists + "}";
}

// Minimal entries: NO, ProxyID, Host and Balance as strings, nothing else.
const char kEntryA[] = R"({"NO":"1","ProxyID":"11","Host":"a.example.com","Balance":"0"})";
const char kEntryB[] = R"({"NO":"2","ProxyID":"12","Host":"b.example.com","Balance":"0"})";

// Entries reach the callback in array order; the third one carries every optional field.
TEST(ParseProxyListReplyTest, EntriesAreHandedOnInOrder) {
  const std::string full =
      R"({"NO":"3","ProxyID":"13","Host":"c.example.com","Balance":"-2",)"
      R"("StartTime":"2024-1-2 3:4:5","EndTime":"2024-1-2 3:9:5","RequestCount":"100",)"
      R"("UploadCount":"5000000000","DownloadCount":"7000000000","IpCount":"9",)"
      R"("UserConnections":"4","UpstreamConnections":"2","CurrentTickCount":"123456"})";
  int result = 0, returnTrue = 0, errorNo = -1;
  std::vector<ProxyEntry> entries;
  const auto seen = ParseList(ListBody(std::string("[") + kEntryA + "," + kEntryB + "," + full +
                                       "]"),
                              &result, &returnTrue, &errorNo, &entries);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(returnTrue, 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"1:a.example.com", "2:b.example.com",
                                            "3:c.example.com"}));
  ASSERT_EQ(entries.size(), 3u);
  const ProxyEntry& c = entries[2];
  EXPECT_EQ(c.proxyId, 13);
  EXPECT_EQ(c.balance, -2);
  // groupId comes from the 4 passed in, and nodeId is not taken from the reply, so it stays 0.
  EXPECT_EQ(c.groupId, 4);
  EXPECT_EQ(c.nodeId, 0);
  EXPECT_STREQ(c.startTime, "2024-1-2 3:4:5");
  EXPECT_STREQ(c.endTime, "2024-1-2 3:9:5");
  EXPECT_EQ(c.requestCount, 100);
  EXPECT_EQ(c.uploadCount, 5000000000);
  EXPECT_EQ(c.downloadCount, 7000000000);
  EXPECT_EQ(c.ipCount, 9);
  EXPECT_EQ(c.userConnections, 4);
  EXPECT_EQ(c.upstreamConnections, 2);
  EXPECT_EQ(c.currentTickCount, 123456);
  // An absent CurrentTickCount leaves 0 in the entry.
  EXPECT_EQ(entries[0].currentTickCount, 0);  // absent
}

// An absent, null, object or empty Lists is an accepted empty list. Non-object elements are
// skipped, but a null element or an entry with a missing or non-string Host or Balance ends the
// list with result 0, after the earlier entries were already handed on. "No" is read only when
// "NO" is absent or not a string. With Return "True" errorNo is never written, so it stays -1.
TEST(ParseProxyListReplyTest, Table) {
  const std::string hostNul =
      R"({"NO":"9","ProxyID":"1","Host":"nul\u0000.example.com","Balance":"0"})";
  const std::string longHost =
      R"({"NO":"8","ProxyID":"1","Host":")" + std::string(500, 'h') + R"(","Balance":"0"})";
  const struct {
    const char* name;
    std::string body;
    int result, returnTrue, errorNo;
    std::vector<std::string> seen;
  } cases[] = {
      {"Lists absent", R"({"Return":"True"})", 1, 1, -1, {}},
      {"Lists null", ListBody("null"), 1, 1, -1, {}},
      {"Lists an object", ListBody(std::string(R"({"0":)") + kEntryA + "}"), 1, 1, -1, {}},
      {"Lists empty", ListBody("[]"), 1, 1, -1, {}},
      {"strings and numbers are skipped",
       ListBody(std::string(R"(["x",7,)") + kEntryA + R"(,true,[1],)" + kEntryB + "]"), 1, 1,
       -1, {"1:a.example.com", "2:b.example.com"}},
      {"a null entry ends the list", ListBody(std::string("[") + kEntryA + ",null," + kEntryB + "]"),
       0, 1, -1, {"1:a.example.com"}},
      {"third entry without Host",
       ListBody(std::string("[") + kEntryA + "," + kEntryB +
                R"(,{"NO":"3","ProxyID":"1","Balance":"0"}])"),
       0, 1, -1, {"1:a.example.com", "2:b.example.com"}},
      {"Balance as number ends the list",
       ListBody(R"([{"NO":"1","ProxyID":"1","Host":"a","Balance":0}])"), 0, 1, -1, {}},
      {"No in place of NO", ListBody(R"([{"No":"5","ProxyID":"1","Host":"a","Balance":"0"}])"), 1,
       1, -1, {"5:a"}},
      {"NO wins over No",
       ListBody(R"([{"NO":"5","No":"6","ProxyID":"1","Host":"a","Balance":"0"}])"), 1, 1, -1,
       {"5:a"}},
      {"NO as number falls back to No",
       ListBody(R"([{"NO":5,"No":"6","ProxyID":"1","Host":"a","Balance":"0"}])"), 1, 1, -1,
       {"6:a"}},
      {"long Host cut to 127", ListBody("[" + longHost + "]"), 1, 1, -1,
       {"8:" + std::string(127, 'h')}},
      {"Host with an escaped NUL ends there", ListBody("[" + hostNul + "]"), 1, 1, -1, {"9:nul"}},
      {"session expired", R"({"Return":"False","ErrorNo":"21","Lists":[]})", 1, 0, 21, {}},
      {"top-level array", std::string("[") + kEntryA + "]", 0, 0, -1, {}},
      {"nested list entry beyond the reader's limit", ListBody(DeeplyNested("[", "]")), 0, 0, -1,
       {}},
      {"garbage", "\x01\x02garbage", 0, 0, -1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // result and returnTrue start at -7 to show they are written in every case, including 0 on
    // failure.
    int result = -7, returnTrue = -7, errorNo = -1;
    EXPECT_EQ(ParseList(c.body, &result, &returnTrue, &errorNo), c.seen);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(returnTrue, c.returnTrue);
    EXPECT_EQ(errorNo, c.errorNo);
  }
}

}  // namespace

// No answer longer than the tree bound goes into a document tree: a proxy
// list the fast reader refuses (here for its comment) is read by the tree
// within the bound and refused beyond it, marked as too large; a short
// answer beyond the bound is unparsable. Within the bound nothing changes.
TEST(ParseProxyListTreeBoundTest, AnswersBeyondTheBoundNeverReachATree) {
  // The leading comment makes the fast reader refuse this list, so it goes to the tree reader,
  // where the bound applies.
  const std::string list = "/* node */" + ListBody(std::string("[") + kEntryA + "]");
  const std::string realtime = R"({"Return":"True","TotalSendKB":"5"})";
  const struct {
    const char* name;
    size_t bound;
    int listResult;
    bool tooLarge;
    int realtimeResult;
  } cases[] = {
      {"within the bound", list.size(), 1, false, 1},
      {"one byte beyond", list.size() - 1, 0, true, 1},
      {"short answers too", realtime.size() - 1, 0, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int returnTrue = -7, errorNo = -1;
    bool tooLarge = false;
    std::vector<std::string> seen;
    const int result = ParseProxyListReply(
        list.c_str(), 4, [&](ProxyEntry& e) { seen.push_back(e.host); }, &returnTrue,
        &errorNo, c.bound, &tooLarge);
    EXPECT_EQ(result, c.listResult);
    EXPECT_EQ(tooLarge, c.tooLarge);
    // Entries reach the callback only when the whole reply was accepted.
    EXPECT_EQ(seen.size(), c.listResult == 1 ? 1u : 0u);
    RealtimeEntry rt;
    EXPECT_EQ(ParseRealtimeReply(realtime.c_str(), &rt, &returnTrue, &errorNo, c.bound),
              c.realtimeResult);
  }
  // The fast reader needs no tree: a plain list far beyond the bound is read.
  const std::string plain = ListBody(std::string("[") + kEntryA + "," + kEntryB + "]");
  int returnTrue = -7, errorNo = -1;
  bool tooLarge = false;
  int entries = 0;
  // Bound 16 is far below the plain list's length, yet the fast reader parses it without a tree,
  // so tooLarge stays false.
  EXPECT_EQ(ParseProxyListReply(plain.c_str(), 4, [&](ProxyEntry&) { ++entries; },
                                  &returnTrue, &errorNo, 16, &tooLarge),
            1);
  EXPECT_EQ(entries, 2);
  EXPECT_FALSE(tooLarge);
}
