// nodesim: serves simulated CDN nodes on loopback until a control "quit",
// SIGINT/SIGTERM or the --max-seconds limit. See README.md.
#include <json/json.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "node_sim.h"

namespace {

void Usage() {
  fprintf(stderr,
          "usage: nodesim --config FILE [--control-port N] [--ready-file FILE]\n"
          "               [--max-seconds N]\n");
}

bool ReadConfig(const std::string& path, Json::Value* config, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> reader(b.newCharReader());
  // On a parse error jsoncpp fills *error with its messages, which then get the path in front so
  // the caller sees which file was wrong.
  if (!reader->parse(s.data(), s.data() + s.size(), config, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

// Written once everything listens, so a launcher knows the ports.
bool WriteReadyFile(const std::string& path, const nodesim::NodeSim& sim) {
  Json::Value ready(Json::objectValue);
  ready["control_port"] = sim.control_port();
  ready["nodes"] = Json::Value(Json::arrayValue);
  for (size_t i = 0; i < sim.node_count(); ++i) {
    Json::Value n(Json::objectValue);
    n["address"] = sim.NodeAddress(i);
    n["port"] = sim.NodePort(i);
    ready["nodes"].append(n);
  }
  // Writing to path.tmp and renaming it over path means a launcher waiting for the file never
  // reads a half-written one.
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp);
    out << Json::writeString(Json::StreamWriterBuilder(), ready) << "\n";
    // A failed write returns before the rename, leaving any earlier file at path as it was.
    if (!out) return false;
  }
  return rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string configPath, readyFile;
  // -1 keeps the config's own control port; a maxSeconds of 0 or less means no time limit.
  long controlPort = -1, maxSeconds = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option given last without its value, or any unknown word, prints usage and exits with 2.
    const bool hasValue = i + 1 < argc;
    if (arg == "--config" && hasValue) {
      configPath = argv[++i];
    } else if (arg == "--ready-file" && hasValue) {
      readyFile = argv[++i];
    } else if (arg == "--control-port" && hasValue) {
      // A value that is not a number parses as 0.
      controlPort = strtol(argv[++i], nullptr, 10);
    } else if (arg == "--max-seconds" && hasValue) {
      maxSeconds = strtol(argv[++i], nullptr, 10);
    } else {
      Usage();
      return 2;
    }
  }
  if (configPath.empty()) {
    Usage();
    return 2;
  }
  Json::Value config;
  std::string error;
  if (!ReadConfig(configPath, &config, &error)) {
    fprintf(stderr, "nodesim: %s\n", error.c_str());
    return 1;
  }
  // An explicit --control-port, including 0, replaces control.port from the file.
  if (controlPort >= 0) config["control"]["port"] = Json::Int64(controlPort);

  // Signals are taken synchronously by this thread; every thread started
  // below inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Blocking has to come before Start so the new threads inherit it; otherwise SIGINT's default
  // action would end the process without Stop.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A peer that closes while an answer is being written would otherwise raise SIGPIPE and end the
  // process.
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<nodesim::NodeSim> sim = nodesim::NodeSim::Start(config, &error);
  if (!sim) {
    fprintf(stderr, "nodesim: %s\n", error.c_str());
    return 1;
  }
  if (!readyFile.empty() && !WriteReadyFile(readyFile, *sim)) {
    fprintf(stderr, "nodesim: cannot write %s\n", readyFile.c_str());
    return 1;
  }
  printf("nodesim ready control=127.0.0.1:%d nodes=%zu\n", sim->control_port(),
         sim->node_count());
  fflush(stdout);

  const timespec poll = {0, 100 * 1000 * 1000};
  // Each pass waits up to 100 ms for a signal and then checks for a control quit without waiting,
  // so e.g. --max-seconds 3 stops after about 30 passes.
  for (long waitedMs = 0; maxSeconds <= 0 || waitedMs < maxSeconds * 1000; waitedMs += 100) {
    if (sigtimedwait(&stopSignals, nullptr, &poll) > 0) break;
    if (sim->WaitForQuit(0)) break;
  }
  // Reached from every way the loop ends: a signal, a quit, or the time limit.
  sim->Stop();
  printf("nodesim stopped\n");
  return 0;
}
