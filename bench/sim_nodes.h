// The simulated nodes the benchmarks run against: host names and the node
// simulator's configuration for nodes that serve numbered hosts.
//
// Thread safety: plain functions; the returned simulator is thread-safe.
#ifndef DAVORUV_BENCH_SIM_NODES_H_
#define DAVORUV_BENCH_SIM_NODES_H_

#include <json/json.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "node_sim.h"

inline std::string HostName(int i) {
  char name[64];
  snprintf(name, sizeof name, "www.customer%05d.example.com", i);
  return name;
}

// Rates of host i that grow with i: 125,000 B/s down and 12,500 B/s up per
// step, 10 + i requests, one address.
inline void SteadyHostRates(int i, Json::Value* h) {
  (*h)["download"] = Json::Int64(125000) * (i + 1);
  (*h)["upload"] = Json::Int64(12500) * (i + 1);
  (*h)["request"] = 10 + i;
  (*h)["ip"] = 1;
}

// Starts `nodes` simulated nodes on 127.0.0.1 (password "pw", counters from
// 2025-12-01), each serving hosts HostName(0..hosts-1); setHost fills the
// per-host rates of host i. Null with *error set on failure.
inline std::unique_ptr<nodesim::NodeSim> StartSimulatedNodes(
    int nodes, int workers, int hosts, const std::function<void(int, Json::Value*)>& setHost,
    std::string* error) {
  Json::Value config;
  config["start_time"] = Json::Int64(1764547200);
  config["workers"] = workers;
  Json::Value group;
  group["count"] = nodes;
  group["address"] = "127.0.0.1";
  group["port"] = 0;
  group["password"] = "pw";
  Json::Value& list = group["hosts"] = Json::Value(Json::arrayValue);
  for (int i = 0; i < hosts; ++i) {
    Json::Value h;
    h["host"] = HostName(i);
    h["proxy_id"] = i + 1;
    setHost(i, &h);
    list.append(h);
  }
  config["nodes"].append(group);
  return nodesim::NodeSim::Start(config, error);
}

// The rows that describe the simulated nodes (group 1, password "pw"), the
// purchases 1..purchases and one domain of group 1 per host, spread over
// the purchases.
inline std::string NodeAndDomainRowsSql(const nodesim::NodeSim& sim, int nodes, int hosts,
                                        int purchases) {
  std::string sql = "insert into videro_node(id,name,ip,admin_port,password,groupid) values";
  for (int i = 0; i < nodes; ++i) {
    sql += (i == 0 ? "(" : ",(") + std::to_string(i + 1) + ",'node" + std::to_string(i + 1) +
           "','" + sim.NodeAddress(i) + "'," + std::to_string(sim.NodePort(i)) + ",'pw',1)";
  }
  sql += ";insert into videro_buy(id,username,product_id) values";
  for (int b = 1; b <= purchases; ++b) {
    sql += (b == 1 ? "(" : ",(") + std::to_string(b) + ",'user" + std::to_string(b) + "',1)";
  }
  sql += ";insert into videro_domain(id,hostname,username,buy_id,group_id) values";
  for (int i = 0; i < hosts; ++i) {
    int buy = 1 + i % purchases;
    sql += (i == 0 ? "(" : ",(") + std::to_string(i + 1) + ",'" + HostName(i) + "','user" +
           std::to_string(buy) + "'," + std::to_string(buy) + ",1)";
  }
  return sql;
}

#endif  // DAVORUV_BENCH_SIM_NODES_H_
