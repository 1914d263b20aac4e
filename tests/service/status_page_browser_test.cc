// The status page of the real executable, as headless Chromium shows it,
// after a few node and domain cycles against simulated nodes and the test
// database: the figures on the page are those of the rows of the same
// cycle, the chart has one point per totals row and a gap where a cycle
// wrote none, and hostile node and host names stay text. A screenshot is
// kept in the build tree (path printed) for a person to look at.
//
// Real time: the intervals are at least 60 s, so this takes a little over
// two minutes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "headless_chromium.h"
#include "program_dir.h"
#include "stat_fixture.h"

namespace {

const char kHostileName[] = "<script>document.title=\"pwned\"</script>edge-2";
const char kHostileHost[] = "<b>bold</b>.example.com";

template <typename Pred>
bool WaitUntil(int timeoutMs, Pred done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return done();
}

std::string Unescape(std::string text) {
  const std::pair<const char*, const char*> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& e : entities) {
    for (size_t at = text.find(e.first); at != std::string::npos; at = text.find(e.first, at)) {
      text.replace(at, strlen(e.first), e.second);
      at += strlen(e.second);
    }
  }
  return text;
}

// The element of dom that starts with open, up to its closing tag.
std::string Element(const std::string& dom, const std::string& open, const std::string& close) {
  const size_t from = dom.find(open);
  if (from == std::string::npos) return "";
  return dom.substr(from, dom.find(close, from) - from);
}

// The cells (text, unescaped) of every row of a table's HTML.
std::vector<std::vector<std::string>> Rows(const std::string& table) {
  std::vector<std::vector<std::string>> rows;
  const std::regex row("<tr[^>]*>(.*?)</tr>");
  const std::regex cell("<td[^>]*>(.*?)</td>");
  for (auto r = std::sregex_iterator(table.begin(), table.end(), row); r != std::sregex_iterator();
       ++r) {
    const std::string inner = (*r)[1];
    std::vector<std::string> cells;
    for (auto c = std::sregex_iterator(inner.begin(), inner.end(), cell);
         c != std::sregex_iterator(); ++c) {
      cells.push_back(Unescape((*c)[1]));
    }
    if (!cells.empty()) rows.push_back(cells);
  }
  return rows;
}

std::string Attribute(const std::string& element, const std::string& name) {
  const std::string key = name + "=\"";
  const size_t from = element.find(key);
  if (from == std::string::npos) return "";
  return element.substr(from + key.size(),
                        element.find('"', from + key.size()) - from - key.size());
}

std::string Three(double v) {
  char text[64];
  snprintf(text, sizeof(text), "%.3f", v);
  return text;
}

// A bandwidth cell shows the row's value as the row holds it.
void ExpectBandwidth(const std::string& shown, const std::string& row, const std::string& what) {
  EXPECT_EQ(shown, Three(std::stod(row)) + " Mbit/s") << what;
}

// A traffic cell ("1.234 MB" or "1.234 GB") against the row's megabytes,
// within the cell's rounding.
void ExpectTraffic(const std::string& shown, double megabytes, const std::string& what) {
  const size_t space = shown.find(' ');
  ASSERT_NE(space, std::string::npos) << what << ": " << shown;
  const std::string unit = shown.substr(space + 1);
  ASSERT_TRUE(unit == "MB" || unit == "GB") << what << ": " << shown;
  const double scale = unit == "GB" ? 1024 : 1;
  EXPECT_NEAR(std::stod(shown) * scale, megabytes, 0.0005 * scale + 1e-6) << what << ": " << shown;
}

class StatusPageBrowserTest : public StatTest {
 protected:
  std::vector<TestDb::Row> Query(const std::string& sql) {
    std::vector<TestDb::Row> rows = db_.QueryRows(sql);
    EXPECT_TRUE(db_.LastError().empty() || !rows.empty()) << sql << ": " << db_.LastError();
    return rows;
  }
};

TEST_F(StatusPageBrowserTest, PageShowsTheRowsOfTheLastCyclesTheChartAndEscapedNames) {
  if (access("/usr/bin/chromium", X_OK) != 0) {
    GTEST_SKIP() << "/usr/bin/chromium is not installed (Debian package chromium)";
  }
  // Three nodes whose counters move in real time, each serving two hosts.
  StartNodes(R"([{"count": 3, "password": "pw",
                  "rates": {"send_kb": 3000, "recv_kb": 200, "send_to_response_kb": 700,
                            "recv_from_response_kb": 900},
                  "hosts": [{"host": "a.example.com", "request": 10, "download": 2500000,
                             "upload": 30000},
                            {"host": "<b>bold</b>.example.com", "request": 3,
                             "download": 700000, "upload": 5000}]}])",
             nullptr, R"("time_scale": 1)");
  if (HasFatalFailure()) return;
  const char* names[] = {"edge-1", kHostileName, "edge-3"};
  for (int id = 1; id <= 3; ++id) {
    Exec(std::string("update videro_node set name='") + names[id - 1] + "' where id=" +
         std::to_string(id));
  }
  Exec("insert into videro_buy(id,username,product_id) values(5,'u',1),(6,'v',1)");
  Exec(std::string("insert into videro_domain(id,hostname,buy_id,group_id) values"
                   "(1,'a.example.com',5,1),(2,'") +
       kHostileHost + "',6,1),(3,'idle.example.com',6,1)");

  ProgramDir dir;
  {
    std::ifstream in(db_.WriteIni("zel_stat_timeval=60\ndomain_stat_timeval=60\n"));
    std::stringstream ini;
    ini << in.rdbuf() << "\n[status]\nlisten=127.0.0.1:0\n";
    dir.WriteConfig(ini.str());
  }
  const pid_t pid = dir.Start({});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(dir.WaitForLog("notice: status listener on 127.0.0.1:0, port ", 20000))
      << dir.ReadLog();
  std::smatch port;
  const std::string log = dir.ReadLog();
  ASSERT_TRUE(std::regex_search(log, port, std::regex(R"(status listener on \S+, port (\d+))")));
  const std::string url = "http://127.0.0.1:" + port[1].str() + "/";

  // Cycle 1: first readings, a totals row of zeros. Cycle 2 finds no totals
  // table: its row is not written (a gap), the node rows are. Cycle 3 runs
  // with edge-3 down: its figures are carried.
  ASSERT_TRUE(WaitUntil(30000, [&] { return Count("realtime_list_all") >= 1; }))
      << dir.ReadFile("out.txt");
  Exec("rename table realtime_list_all to realtime_list_all_away");
  const bool secondCycle = WaitUntil(90000, [&] {
    return dir.ReadFile("out.txt").find("insert realtime_list_all return failed") !=
           std::string::npos;
  });
  Exec("rename table realtime_list_all_away to realtime_list_all");
  ASSERT_TRUE(secondCycle) << dir.ReadFile("out.txt");
  std::string error;
  ASSERT_TRUE(sim_->SetDown(2, true, &error)) << error;
  ASSERT_TRUE(WaitUntil(90000, [&] {
    return Count("realtime_list_all") >= 2 && Count("domain_stat_product_bandwidth") >= 2;
  })) << dir.ReadFile("out.txt");

  int status = -1;
  const std::string dom = HeadlessChromium("--dump-dom", url, &status);
  ASSERT_EQ(status, 0) << dom;
  const std::string outputDir = std::string(DAVORUV_TEST_OUTPUT_DIR);
  mkdir(outputDir.c_str(), 0755);
  const std::string screenshot = outputDir + "/status_page.png";
  unlink(screenshot.c_str());
  HeadlessChromium("--screenshot=" + screenshot + " --window-size=1280,2400", url, &status);
  struct stat st;
  EXPECT_TRUE(status == 0 && stat(screenshot.c_str(), &st) == 0 && st.st_size > 0)
      << "no screenshot at " << screenshot;
  std::cout << "status page screenshot: " << screenshot << std::endl;
  RecordProperty("screenshot", screenshot);

  // Hostile names are text: no script ran, no element was made of them.
  EXPECT_NE(dom.find("<title>DavOruv status</title>"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("<script"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("<b>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("&lt;script&gt;document.title=\"pwned\"&lt;/script&gt;edge-2"),
            std::string::npos)
      << dom;
  EXPECT_NE(dom.find("&lt;b&gt;bold&lt;/b&gt;.example.com"), std::string::npos) << dom;

  // The system totals: the row of the cycle the page names.
  const std::string totals = Element(dom, "<table id=\"totals\"", "</table>");
  const std::string cycle = Attribute(totals, "data-time");
  ASSERT_FALSE(cycle.empty()) << dom;
  const auto totalRows = Query(
      "select bandwidth_down,bandwidth_up,user_down,user_up,upstream_bandwidth_down,"
      "upstream_bandwidth_up,upstream_down,upstream_up from realtime_list_all where time=" +
      cycle);
  ASSERT_EQ(totalRows.size(), 1u);
  const auto& t = totalRows[0];
  const auto shownTotals = Rows(totals);
  ASSERT_EQ(shownTotals.size(), 2u) << totals;
  ASSERT_EQ(shownTotals[0].size(), 5u);
  EXPECT_EQ(shownTotals[0][0], "client");
  ExpectBandwidth(shownTotals[0][1], *t[0], "client down");
  ExpectBandwidth(shownTotals[0][2], *t[1], "client up");
  ExpectTraffic(shownTotals[0][3], std::stod(*t[2]), "client traffic down");
  ExpectTraffic(shownTotals[0][4], std::stod(*t[3]), "client traffic up");
  EXPECT_EQ(shownTotals[1][0], "origin");
  ExpectBandwidth(shownTotals[1][1], *t[4], "origin down");
  ExpectBandwidth(shownTotals[1][2], *t[5], "origin up");
  ExpectTraffic(shownTotals[1][3], std::stod(*t[6]), "origin traffic down");
  ExpectTraffic(shownTotals[1][4], std::stod(*t[7]), "origin traffic up");
  EXPECT_GT(std::stod(*t[0]), 0) << "the nodes carried traffic";

  // Nodes: edge-3 down first, its figures those of its last row, marked
  // carried; the others show their row of this cycle.
  const auto nodes = Rows(Element(dom, "<table id=\"nodes\"", "</table>"));
  ASSERT_EQ(nodes.size(), 3u) << dom;
  EXPECT_EQ(nodes[0][1], "edge-3");
  EXPECT_EQ(nodes[0][4], "down");
  EXPECT_EQ(nodes[0][9].rfind("carried, row of ", 0), 0u) << nodes[0][9];
  EXPECT_EQ(nodes[1][1], "edge-1");
  EXPECT_EQ(nodes[2][1], kHostileName);
  for (const auto& n : nodes) {
    const bool carried = n[1] == "edge-3";
    const auto row = Query(
        "select bandwidth_down,bandwidth_up,down_increase,up_increase from realtime_list "
        "where node_id=" + n[0] + " and time=" +
        (carried ? "(select max(time) from realtime_list where node_id=" + n[0] + ")" : cycle));
    ASSERT_EQ(row.size(), 1u) << n[1];
    ExpectBandwidth(n[5], *row[0][0], n[1] + " down");
    ExpectBandwidth(n[6], *row[0][1], n[1] + " up");
    ExpectTraffic(n[7], std::stod(*row[0][2]) / 1024, n[1] + " traffic down");
    ExpectTraffic(n[8], std::stod(*row[0][3]) / 1024, n[1] + " traffic up");
    if (!carried) {
      EXPECT_EQ(n[9], "this cycle") << n[1];
    }
  }

  // Domains and purchases: the rows of the domain cycle the page names.
  const std::string domainTable = Element(dom, "<table id=\"domains\"", "</table>");
  const std::string domainCycle = Attribute(domainTable, "data-time");
  ASSERT_FALSE(domainCycle.empty()) << dom;
  std::map<std::string, TestDb::Row> domainRows;
  for (auto& r : Query("select Host,group_id,bandwidth_down,bandwidth_up,down_increase,"
                       "up_increase,RequestCount_increase from domain_stat_host_bandwidth "
                       "where time=" + domainCycle)) {
    domainRows[*r[0]] = r;
  }
  const auto domains = Rows(domainTable);
  ASSERT_EQ(domains.size(), 3u) << domainTable;
  ASSERT_EQ(domainRows.size(), 3u);
  EXPECT_EQ(domains[0][0], "a.example.com") << "largest first";
  EXPECT_EQ(domains[1][0], kHostileHost);
  for (const auto& d : domains) {
    ASSERT_EQ(domainRows.count(d[0]), 1u) << d[0];
    const auto& r = domainRows[d[0]];
    EXPECT_EQ(d[1], *r[1]);
    ExpectBandwidth(d[2], *r[2], d[0] + " down");
    ExpectBandwidth(d[3], *r[3], d[0] + " up");
    ExpectTraffic(d[4], std::stod(*r[4]), d[0] + " traffic down");
    ExpectTraffic(d[5], std::stod(*r[5]), d[0] + " traffic up");
    EXPECT_EQ(d[6], *r[6]);
  }
  const auto purchases = Rows(Element(dom, "<table id=\"purchases\"", "</table>"));
  const auto purchaseRows =
      Query("select buy_id,bandwidth_down,bandwidth_up,down_increase,up_increase,"
            "RequestCount_increase from domain_stat_product_bandwidth where time=" +
            domainCycle + " order by bandwidth_down+bandwidth_up desc");
  ASSERT_EQ(purchases.size(), 2u);
  ASSERT_EQ(purchaseRows.size(), 2u);
  for (size_t i = 0; i < purchases.size(); ++i) {
    const auto& r = purchaseRows[i];
    EXPECT_EQ(purchases[i][0], *r[0]);
    ExpectBandwidth(purchases[i][1], *r[1], "purchase down");
    ExpectBandwidth(purchases[i][2], *r[2], "purchase up");
    ExpectTraffic(purchases[i][3], std::stod(*r[3]), "purchase traffic down");
    ExpectTraffic(purchases[i][4], std::stod(*r[4]), "purchase traffic up");
    EXPECT_EQ(purchases[i][5], *r[5]);
  }

  // The chart: one point per totals row, the failed cycle a gap between two
  // runs (each series).
  const int64_t totalsRows = Count("realtime_list_all where time <= " + cycle);
  const std::string chart = Element(dom, "<svg id=\"chart\"", "</svg>");
  for (const std::string series : {"down", "up"}) {
    const std::regex line("<polyline class=\"" + series + "\"[^>]*points=\"([^\"]*)\"");
    std::vector<size_t> runs;
    for (auto m = std::sregex_iterator(chart.begin(), chart.end(), line);
         m != std::sregex_iterator(); ++m) {
      std::istringstream points((*m)[1].str());
      size_t n = 0;
      for (std::string p; points >> p;) ++n;
      runs.push_back(n);
    }
    size_t shown = 0;
    for (size_t n : runs) shown += n;
    EXPECT_EQ(static_cast<int64_t>(shown), totalsRows) << series << "\n" << chart;
    EXPECT_EQ(runs.size(), 2u) << series << ": the failed cycle splits the line\n" << chart;
  }
  EXPECT_NE(chart.find(" Mbit/s</text>"), std::string::npos) << chart;

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_NE(dir.WaitFor(pid, 30000), -1) << "did not stop";
}

}  // namespace
