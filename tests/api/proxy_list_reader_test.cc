// The tree-free proxy-list reader against the jsoncpp reader it stands in
// for: on every answer it reads, everything handed on and every output must
// be the same; every answer it refuses must be read by the fallback, as
// ParseProxyListReply shows.
#include "api/proxy_list_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/node_api_parse.h"

namespace {

// Passed as the group id to all three readers, so any difference in their outcomes comes from the
// body alone.
constexpr int32_t kGroup = 5;

// -7 marks a field no reader has written. A refused fast read must leave all three fields at -7
// and hand on no entry, which is checked by comparing with a default-built Outcome.
struct Outcome {
  int result = -7;
  int returnTrue = -7;
  int errorNo = -7;
  std::vector<ProxyEntry> entries;
};

// Returns a sink that appends a copy of each entry handed on to out->entries.
ProxyEntrySink Collect(Outcome* out) {
  return [out](ProxyEntry& e) { out->entries.push_back(e); };
}

// The jsoncpp tree reader is the reference every other outcome is compared with.
Outcome ReadTree(const std::string& body) {
  Outcome out;
  out.result = ParseProxyListTree(body.c_str(), kGroup, Collect(&out), &out.returnTrue,
                                         &out.errorNo);
  return out;
}

// The service's own entry point, which must end exactly like the tree reader on every body.
Outcome ReadService(const std::string& body) {
  Outcome out;
  out.result = ParseProxyListReply(body.c_str(), kGroup, Collect(&out), &out.returnTrue,
                                     &out.errorNo);
  return out;
}

// False when the fast reader refused the body.
bool ReadFast(const std::string& body, Outcome* out) {
  // Unlike the other two readers, this one reports through its return value whether it took the
  // body; its result goes out through a pointer.
  return ProxyListReadFast(body.c_str(), kGroup, Collect(out), &out->result, &out->returnTrue,
                           &out->errorNo);
}

// Compares all N bytes, including those after the terminating NUL, so two readers that leave
// different bytes in a field's tail count as different.
template <size_t N>
bool SameField(const char (&a)[N], const char (&b)[N]) {
  return memcmp(a, b, N) == 0;
}

// Every field of both entries, the bytes after a text's end included.
::testing::AssertionResult SameEntry(const ProxyEntry& a, const ProxyEntry& b) {
  // Checks every field of ProxyEntry. The failure message prints only a few of them, enough to
  // tell the two entries apart.
  const bool same =
      a.no == b.no && a.proxyId == b.proxyId && SameField(a.host, b.host) &&
      a.balance == b.balance && a.nodeId == b.nodeId && a.groupId == b.groupId &&
      SameField(a.startTime, b.startTime) && SameField(a.endTime, b.endTime) &&
      a.requestCount == b.requestCount && a.uploadCount == b.uploadCount &&
      a.downloadCount == b.downloadCount && a.ipCount == b.ipCount &&
      a.userConnections == b.userConnections && a.upstreamConnections == b.upstreamConnections &&
      a.currentTickCount == b.currentTickCount && a.bandwidthDown == b.bandwidthDown &&
      a.bandwidthUp == b.bandwidthUp && a.downIncrease == b.downIncrease &&
      a.upIncrease == b.upIncrease && a.requestCountIncrease == b.requestCountIncrease &&
      a.ipCountIncrease == b.ipCountIncrease;
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "entries differ: " << a.no << "/" << a.proxyId << "/" << a.host << "/" << a.balance
         << "/" << a.startTime << "/" << a.requestCount << "/" << a.currentTickCount << " vs "
         << b.no << "/" << b.proxyId << "/" << b.host << "/" << b.balance << "/" << b.startTime
         << "/" << b.requestCount << "/" << b.currentTickCount;
}

// The sizes are asserted first, so the loop never indexes past the shorter vector. A failed ASSERT
// returns from ExpectSame only, not from the calling test.
void ExpectSame(const Outcome& got, const Outcome& want) {
  EXPECT_EQ(got.result, want.result);
  EXPECT_EQ(got.returnTrue, want.returnTrue);
  EXPECT_EQ(got.errorNo, want.errorNo);
  ASSERT_EQ(got.entries.size(), want.entries.size());
  for (size_t i = 0; i < got.entries.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    EXPECT_TRUE(SameEntry(got.entries[i], want.entries[i]));
  }
}

// Checks body both ways: the fast reader either reads it exactly like the
// tree or refuses it without touching anything, and the service's parser
// always ends like the tree. Returns whether the fast reader read it.
bool CheckBody(const std::string& body) {
  // The tree reader runs first and becomes the reference for both other readers.
  const Outcome tree = ReadTree(body);
  Outcome fast;
  const bool read = ReadFast(body, &fast);
  if (read) {
    SCOPED_TRACE("fast reader");
    ExpectSame(fast, tree);
  } else {
    SCOPED_TRACE("fast reader refused");
    // A refusal must leave everything untouched: no sentinel overwritten and no entry handed on,
    // just as if the fast reader had never been called.
    ExpectSame(fast, Outcome());
  }
  SCOPED_TRACE("ZelApiParse_ProxyList");
  // Checked whether or not the fast reader took the body, so the fallback path is compared with
  // the tree on every refused body too.
  ExpectSame(ReadService(body), tree);
  return read;
}

// NumOfLists is always "2", whatever the number of entries in lists.
std::string ListBody(const std::string& lists) {
  return R"({"Return":"True","ErrorNo":"0","NumOfLists":"2","Lists":)" + lists + "}";
}

// An entry with ProxyID 7 and Balance 1. Any extra text in more is inserted before the closing
// brace, so it has to begin with a comma.
std::string Entry(const std::string& no, const std::string& host, const std::string& more = "") {
  return R"({"NO":")" + no + R"(","ProxyID":"7","Host":")" + host + R"(","Balance":"1")" + more +
         "}";
}

// An entry whose RequestID holds depth levels of nested arrays.
std::string NestedEntry(size_t depth) {
  // The key is "X", and it holds depth levels of nested arrays. Counting the top object, the Lists
  // array and the entry object, depth 61 gives 64 levels in all and depth 62 gives 65.
  return R"({"NO":"1","ProxyID":"1","Host":"deep","Balance":"0","X":)" + std::string(depth, '[') +
         std::string(depth, ']') + "}";
}

TEST(ParseProxyListDiffTest, SeedCorpusReadsLikeTheTree) {
  const std::filesystem::path dir =
      std::filesystem::path(DAVORUV_SOURCE_DIR) / "fuzz/corpus/proxy_list_reply";
  bool any = false;
  // Every file in the corpus directory is one reply body, read in binary mode so its bytes reach
  // the readers unchanged.
  for (const auto& file : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(file.path().filename().string());
    std::ifstream in(file.path(), std::ios::binary);
    std::stringstream body;
    body << in.rdbuf();
    // The seeds are all plain JSON: the fast reader must take each one.
    EXPECT_TRUE(CheckBody(body.str()));
    any = true;
  }
  // Fails when the directory holds no file, so the test cannot pass by checking nothing.
  EXPECT_TRUE(any) << "no seed in " << dir;
}

TEST(ParseProxyListDiffTest, TrickyAnswersReadLikeTheTree) {
  const std::string a = Entry("1", "a.example.com");
  const std::string b = Entry("2", "b.example.com");
  // RequestCount " 100x" has a leading space and trailing text; UploadCount and DownloadCount
  // overflow 64 bits in both directions; UserConnections and UpstreamConnections carry a sign. All
  // of these must be read the same way by every reader.
  const std::string full = Entry(
      "3", "c.example.com",
      R"(,"StartTime":"2024-1-2 3:4:5","EndTime":"2024-1-2 3:9:5","RequestCount":" 100x",)"
      R"("UploadCount":"99999999999999999999","DownloadCount":"-99999999999999999999",)"
      R"("IpCount":"99999999999","UserConnections":"-4","UpstreamConnections":"+2",)"
      R"("CurrentTickCount":"123456")");
  // In the "no Return" case, replace(2, 6, ...) turns the six letters of Return, which start after
  // the opening brace and quote, into "Retour". "cut off in the middle" keeps the first 120 bytes
  // of a two-entry answer.
  const struct {
    const char* name;
    std::string body;
    bool fastReads;  // whether the fast reader must take it (else refuse it)
  } cases[] = {
      // What nodes send, and the rules of the reading.
      {"three entries, every field", ListBody("[" + a + "," + b + "," + full + "]"), true},
      {"whitespace around everything", " \t\r\n" + ListBody("[ " + a + " ,\n" + b + " ]") + "\n",
       true},
      {"Lists before Return", R"({"Lists":[)" + a + R"(],"Return":"True"})", true},
      {"Return lower case", R"({"Return":"true","ErrorNo":"21","Lists":[)" + a + "]}", true},
      {"Return False without ErrorNo", R"({"Return":"False"})", true},
      {"ErrorNo as number", R"({"Return":"False","ErrorNo":21})", true},
      {"ErrorNo with text after the digits", R"({"Return":"False","ErrorNo":" 21abc"})", true},
      {"Return as boolean", R"({"Return":true,"Lists":[)" + a + "]}", true},
      {"Return with an escaped NUL", R"({"Return":"True\u0000","ErrorNo":"3"})", true},
      {"no Return", ListBody("[" + a + "]").replace(2, 6, "Retour"), true},
      {"Lists an object", R"({"Return":"True","Lists":)" + a + "}", true},
      {"Lists a string", R"({"Return":"True","Lists":"x"})", true},
      {"skipped entries", ListBody(R"(["s",1,true,false,[)" + a + "]," + a + ",{\"z\":[]}]"),
       true},
      {"null entry ends the list", ListBody("[" + a + ",null," + b + "]"), true},
      {"entry without Balance ends the list",
       ListBody("[" + a + R"(,{"NO":"2","ProxyID":"1","Host":"h"},)" + b + "]"), true},
      {"No only, and NO as number",
       ListBody(R"([{"NO":5,"No":"6","ProxyID":"1","Host":"h","Balance":"0"}])"), true},
      {"NO and No both texts, No first",
       ListBody(R"([{"No":"6","NO":"5","ProxyID":"1","Host":"h","Balance":"0"}])"), true},
      {"fields that are not texts stay empty",
       ListBody(R"([{"NO":"1","ProxyID":"1","Host":"h","Balance":"0","StartTime":null,)"
                R"("RequestCount":5,"CurrentTickCount":{"CurrentTickCount":"9"}}])"),
       true},
      {"key with an escaped NUL is another key",
       ListBody(R"([{"NO":"1","ProxyID":"1","Host\u0000":"h","Balance":"0"}])"), true},
      {"texts with escapes and NULs",
       ListBody("[" + Entry("1", R"(a\u0000b\"\\\/\b\f\n\r\t)", R"(,"EndTime":"x\u0000y")") + "]"),
       true},
      {"long texts cut at a character boundary",
       ListBody("[" + Entry("1", std::string(126, 'h') + "\xC3\xA9",
                            R"(,"StartTime":")" + std::string(30, 't') + "\xE2\x82\xAC\"") +
                "]"),
       true},
      {"invalid UTF-8 kept as bytes", ListBody("[" + Entry("1", "\xFF\xC3(\x80") + "]"), true},
      {"surrogate pair and lone low surrogate",
       ListBody("[" + Entry("1", R"(\ud83d\ude00\udc00)") + "]"), true},
      {"numbers of every form elsewhere",
       ListBody(R"([-0,1.5e+300,-2E-400,12345678901234567890123,)" + a + "]"), true},
      {"the largest double, and one that rounds to it",
       ListBody("[" + a + ",1.7976931348623157e308,-1.7976931348623158e308]"), true},
      {"irrelevant key repeated", R"({"Return":"True","X":1,"X":2,"Lists":[)" +
                                      Entry("1", "h", R"(,"Y":"1","Y":"2")") + "]}",
       true},
      {"nesting of 64 levels", ListBody("[" + NestedEntry(61) + "]"), true},
      {"top level not an object", "[" + a + "]", true},
      {"top level a string", R"("Return")", true},

      // Answers the fast reader leaves to jsoncpp.
      {"comments", "/* node */" + ListBody("[" + a + "] // end"), false},
      {"comment inside the list", ListBody("[" + a + ", /* x */ " + b + "]"), false},
      {"Return repeated", R"({"Return":"False","ErrorNo":"4","Return":"True","Lists":[)" + a +
                              "]}",
       false},
      {"ErrorNo repeated", R"({"Return":"False","ErrorNo":"4","ErrorNo":"5"})", false},
      {"Lists repeated", ListBody("[" + a + R"(],"Lists":[)" + b + "]"), false},
      {"Host repeated in an entry", ListBody("[" + Entry("1", "h", R"(,"Host":"g")") + "]"),
       false},
      {"text after the answer", ListBody("[" + a + "]") + " trailing", false},
      {"second answer after the first", ListBody("[" + a + "]") + ListBody("[" + b + "]"), false},
      {"byte-order mark", "\xEF\xBB\xBF" + ListBody("[" + a + "]"), false},
      {"raw control character in a text", ListBody("[" + Entry("1", "a\tb") + "]"), false},
      {"high surrogate without its pair", ListBody("[" + Entry("1", R"(\ud800\u0041)") + "]"),
       false},
      {"leading zero", ListBody("[" + a + R"(,{"x":01}])"), false},
      {"lone minus", ListBody("[" + a + R"(,{"x":-}])"), false},
      {"number too large for a double", ListBody("[" + a + ",1e999]"), false},
      // Just above the largest double: RapidJSON reads infinity, jsoncpp
      // refuses the answer.
      {"1.8e308", ListBody("[" + a + ",1.8e308]"), false},
      {"-1.8e308 as a field", ListBody("[" + Entry("1", "h", R"(,"X":-1.8e308)") + "]"), false},
      {"179769313486231590000e288", ListBody("[" + a + ",179769313486231590000e288]"), false},
      {"trailing comma after an empty key", ListBody("[" + a + R"(,{"":1,}])"), false},
      {"trailing comma in the list", ListBody("[" + a + ",]"), false},
      {"single quotes", ListBody("[" + a + ",'x']"), false},
      {"syntax error after the entries", ListBody("[" + a + "," + b + R"(,{"x":tru}])"), false},
      {"cut off in the middle", ListBody("[" + a + "," + b + "]").substr(0, 120), false},
      {"nesting of 65 levels", ListBody("[" + NestedEntry(62) + "]"), false},
      {"nesting beyond jsoncpp's limit", ListBody("[" + NestedEntry(5000) + "]"), false},
      {"empty body", "", false},
      {"HTML", "<html><body>502 Bad Gateway</body></html>", false},
  };
  // Each case is checked both for equal outcomes and for whether the fast reader had to take the
  // body or refuse it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckBody(c.body), c.fastReads);
  }
}

// A null body is the fallback's to judge.
TEST(ParseProxyListDiffTest, NullBodyIsRefused) {
  // Given a null body the fast reader must return false and write nothing, leaving the body for
  // the fallback to judge.
  Outcome fast;
  EXPECT_FALSE(ProxyListReadFast(nullptr, kGroup, Collect(&fast), &fast.result, &fast.returnTrue,
                                 &fast.errorNo));
  ExpectSame(fast, Outcome());
}

}  // namespace
