// StatTest: what the statistics job tests share. A private test database, a
// set of simulated nodes in this process (real loopback HTTP), their rows in
// videro_node, a registry reading the test configuration and running on a
// simulated clock, and the service log in the test's scratch directory.
//
// Thread safety: the test thread, plus the job threads a test starts itself.
#ifndef DAVORUV_TESTS_STAT_STAT_FIXTURE_H_
#define DAVORUV_TESTS_STAT_STAT_FIXTURE_H_

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "log/logger.h"
#include "node_sim.h"
#include "platform/clock.h"
#include "store/registry.h"
#include "test_db.h"

class StatTest : public DbTest {
 protected:
  // Simulated wall time of the service at the start of a test: 2026-12-01
  // 00:00:00 UTC.
  static constexpr int64_t kStartWall = 1764547200;

  // nodeGroups: the "nodes" array of a simulator configuration (see
  // tools/nodesim/README.md). Every node gets a row in videro_node with its
  // address, port, the password "pw" and group groupOf(index).
  // settings: more members of the simulator's configuration object
  // ("\"time_scale\": 1").
  void StartNodes(const std::string& nodeGroups, int (*groupOf)(size_t) = nullptr,
                  const std::string& settings = "");

  // A registry on the test configuration (statSectionLines first in [ZelStat])
  // and the simulated clock.
  void MakeRegistry(const std::string& statSectionLines = "");

  void Exec(const std::string& sql) { ASSERT_TRUE(db_.Exec(sql)) << db_.LastError(); }
  double Number(const std::string& sql);
  int64_t Count(const std::string& table) {
    return static_cast<int64_t>(Number("select count(*) from " + table));
  }
  std::string ReadLog() const;

  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<nodesim::NodeSim> sim_;
  platform::SimulatedClock clock_{kStartWall, 0x7FFF0000u};
  std::unique_ptr<SharedState> shared_;
};

#endif  // DAVORUV_TESTS_STAT_STAT_FIXTURE_H_
