/*
 * Helpers behind the StatTest fixture. SetUp pins the time zone to UTC and opens the service log
 * in the test's scratch directory. TearDown releases the registry, then stops the simulated nodes,
 * then closes the log. StartNodes builds a simulator configuration, starts it and adds a
 * videro_node row for each node; MakeRegistry binds a registry to the simulated clock.
 */
#include "stat_fixture.h"

#include <fstream>
#include <sstream>

void StatTest::SetUp() {
  DbTest::SetUp();
  if (IsSkipped() || HasFatalFailure()) return;
  // With local time equal to UTC, wall-clock times line up with offsets from kStartWall.
  setenv("TZ", "UTC0", 1);
  tzset();
  g_log.Open(db_.dir() + "/log/");
}

void StatTest::TearDown() {
  shared_.reset();
  if (sim_) sim_->Stop();
  g_log.Close();
}

void StatTest::StartNodes(const std::string& nodeGroups, int (*groupOf)(size_t),
                          const std::string& settings) {
  Json::Value config;
  // A non-empty settings string goes before "nodes" with a trailing comma, e.g. "workers": 4,
  // "time_scale": 1, "nodes": [...].
  std::string text = R"({"start_time": 1764547200, "workers": 4, )" +
                     (settings.empty() ? "" : settings + ", ") + R"("nodes": )" + nodeGroups +
                     "}";
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string error;
  ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &config, &error)) << error;
  sim_ = nodesim::NodeSim::Start(config, &error);
  ASSERT_TRUE(sim_) << error;
  for (size_t i = 0; i < sim_->node_count(); ++i) {
    int group = groupOf != nullptr ? groupOf(i) : 1;
    // Ids are one-based: simulator index 0 becomes id 1, named node1; group defaults to 1.
    Exec("insert into videro_node(id,name,ip,admin_port,password,groupid) values(" +
         std::to_string(i + 1) + ",'node" + std::to_string(i + 1) + "','" +
         sim_->NodeAddress(i) + "'," + std::to_string(sim_->NodePort(i)) + ",'pw'," +
         std::to_string(group) + ")");
  }
}

void StatTest::MakeRegistry(const std::string& statSectionLines) {
  shared_ = std::make_unique<SharedState>(db_.WriteIni(statSectionLines));
  shared_->clock = &clock_;
  // The trailing slash lets callers append a file name directly, as restart.sh.
  shared_->programDir = db_.dir() + "/";
}

double StatTest::Number(const std::string& sql) {
  TestDb::Cell cell = db_.QueryScalar(sql);
  EXPECT_TRUE(cell.has_value()) << sql << ": " << db_.LastError();
  // A failed or NULL query is a test failure and yields -1.
  return cell ? strtod(cell->c_str(), nullptr) : -1;
}

std::string StatTest::ReadLog() const {
  std::ifstream in(db_.dir() + "/log/davoruv.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
