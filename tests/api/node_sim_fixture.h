// Test fixture pieces shared by the API tests: one simulated node (the
// project's node simulator, in this process, on a loopback port) and the
// service log opened in a scratch directory.
#ifndef DAVORUV_TESTS_API_NODE_SIM_FIXTURE_H_
#define DAVORUV_TESTS_API_NODE_SIM_FIXTURE_H_

#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "config/config.h"
#include "log/logger.h"
#include "node_sim.h"
#include "store/records.h"

namespace apitest {

inline Json::Value ParseJson(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> reader(b.newCharReader());
  std::string error;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &error)) << error;
  return v;
}

// Starts nodes of one group given as JSON (see tools/nodesim/README.md).
inline std::unique_ptr<nodesim::NodeSim> StartNodes(const std::string& group) {
  std::string error;
  auto sim = nodesim::NodeSim::Start(
      ParseJson(R"({"start_time": 1700000000, "workers": 2, "nodes": [)" + group + "]}"), &error);
  EXPECT_TRUE(sim) << error;
  return sim;
}

// The service log in a scratch directory for the duration of one test.
class ScratchLog {
 public:
  ScratchLog() {
    char dir[] = "/tmp/davoruv-api-log-XXXXXX";
    if (mkdtemp(dir) != nullptr) dir_ = std::string(dir) + "/";
    g_log.Open(dir_);
  }
  ~ScratchLog() {
    g_log.Close();
    if (!dir_.empty()) {
      unlink((dir_ + "davoruv.log").c_str());
      rmdir(dir_.c_str());
    }
  }
  std::string Read() const {
    std::ifstream in(dir_ + "davoruv.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string dir_;
};

inline void PointAt(NodeRecord* node, const nodesim::NodeSim& sim, size_t index) {
  CopyField(node->ip, sim.NodeAddress(index));
  node->adminPort = sim.NodePort(index);
}

}  // namespace apitest

#endif  // DAVORUV_TESTS_API_NODE_SIM_FIXTURE_H_
