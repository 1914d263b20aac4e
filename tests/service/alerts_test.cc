// The shipped alert rules: valid for promtool, firing as intended on sample
// series (alerts_test.yml), and written against metric names the service
// really exports.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "log/metrics.h"

namespace {

// Root of every rules and sample-series path below, taken from a definition made when the test is
// built.
const std::string kSource = DAVORUV_SOURCE_DIR;

// Exit status and output of a shell command.
int RunShell(const std::string& command, std::string* output) {
  // Stderr is merged into the captured text by the appended "2>&1". The result is -1 when the pipe
  // cannot be opened or the command did not exit normally (for example, it was killed by a
  // signal); otherwise it is the command's exit code.
  output->clear();
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) output->append(buf, n);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class AlertRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // system() returns nonzero when the shell finds no promtool on the PATH, so these tests skip
    // instead of failing.
    if (system("command -v promtool > /dev/null 2>&1") != 0) {
      GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
    }
  }
};

TEST_F(AlertRulesTest, PromtoolAcceptsTheRules) {
  std::string out;
  EXPECT_EQ(RunShell("promtool check rules " + kSource + "/docs/alerts.yml", &out), 0) << out;
  // A zero exit status alone is not enough: the output must name exactly three rules, so adding or
  // removing a rule in alerts.yml means changing this count.
  EXPECT_NE(out.find("SUCCESS: 3 rules found"), std::string::npos) << out;
}

TEST_F(AlertRulesTest, RulesFireOnSampleSeries) {
  std::string out;
  EXPECT_EQ(RunShell("promtool test rules " + kSource + "/tests/service/alerts_test.yml", &out), 0)
      << out;
}

TEST(AlertRulesNamesTest, EveryMetricTheRulesUseIsExported) {
  std::ifstream in(kSource + "/docs/alerts.yml");
  std::stringstream rules;
  rules << in.rdbuf();
  const std::string text = rules.str();
  ASSERT_FALSE(text.empty());

  metrics::Metrics registry;
  const std::string exported = registry.RenderPrometheus();
  std::set<std::string> used;
  // Every davoruv_ token anywhere in the rules text is collected, including names inside
  // expressions; the set drops duplicates.
  const std::regex name("davoruv_[a-z_]+");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), name);
       it != std::sregex_iterator(); ++it) {
    used.insert(it->str());
  }
  // Guards against the regex matching nothing, which would make the loop below pass vacuously.
  EXPECT_GE(used.size(), 5u);
  for (const std::string& metric : used) {
    // The trailing space stops a name from matching as the prefix of a longer exported name.
    EXPECT_NE(exported.find("# TYPE " + metric + " "), std::string::npos) << metric;
  }
}

}  // namespace
