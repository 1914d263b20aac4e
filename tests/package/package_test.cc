// The Debian package as an operator gets it: built by cpack from this tree
// and unpacked with dpkg-deb into a temporary root (the package_build
// fixture, see build_package.cmake). Checks what lands where, that the unit
// is the hardened unit systemd accepts, that the maintainer scripts never start or
// enable the service, and that the packaged program runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "expected_unit.h"
#include "program_dir.h"
#include "service/service_control.h"

namespace {

const std::string kOut = DAVORUV_PACKAGE_DIR;
const std::string kRoot = kOut + "/root";
const std::string kControl = kOut + "/control";
const std::string kInstallDir = DAVORUV_PACKAGE_INSTALL_DIR;
const std::string kUnitDir = DAVORUV_PACKAGE_UNIT_DIR;
const std::string kDocDir = DAVORUV_PACKAGE_DOC_DIR;
const std::string kSource = DAVORUV_SOURCE_DIR;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a shell command line; its standard output, and the exit status in
// *status (-1 when it did not exit normally).
std::string RunShell(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  int rc = pclose(pipe);
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// "./opt/davoruv/davoruv" for "/opt/davoruv/davoruv", as dpkg-deb -c lists it.
std::string Listed(const std::string& absolute) { return "." + absolute; }

// A value of a field of the control file ("Depends", ...).
std::string ControlField(const std::string& name) {
  for (const std::string& line : Lines(ReadFile(kControl + "/control"))) {
    if (line.compare(0, name.size() + 2, name + ": ") == 0) return line.substr(name.size() + 2);
  }
  return std::string();
}

TEST(PackageTest, HoldsTheProgramDirectoryTheUnitAndTheDocsOwnedByRoot) {
  // Every non-directory entry of the package, with its mode; anything more
  // (a test binary, a tool) or less is a fault of the install rules.
  const std::map<std::string, std::string> expected = {
      {kInstallDir + "/davoruv", "-rwxr-xr-x"},
      {kInstallDir + "/config/davoruv.ini", "-rw-------"},  // holds the database password
      {kInstallDir + "/restart.sh.sample", "-rwxr-xr-x"},
      {kUnitDir + "/DavOruvService.service", "-rw-r--r--"},
      {kDocDir + "/README.md", "-rw-r--r--"},
      {kDocDir + "/configuration.md", "-rw-r--r--"},
      {kDocDir + "/database.md", "-rw-r--r--"},
      {kDocDir + "/operations.md", "-rw-r--r--"},
      {kDocDir + "/schema.sql", "-rw-r--r--"},
      {kDocDir + "/davoruv.ini.sample", "-rw-r--r--"},
  };
  const std::string listing = ReadFile(kOut + "/contents.txt");
  ASSERT_FALSE(listing.empty()) << "no listing: did package_build run?";

  std::map<std::string, std::string> files;
  std::set<std::string> dirs;
  for (const std::string& line : Lines(listing)) {
    std::vector<std::string> w = Words(line);
    ASSERT_GE(w.size(), 6u) << line;
    EXPECT_EQ(w[1], "root/root") << line;
    if (w[0][0] == 'd') {
      dirs.insert(w.back());
    } else {
      files[w.back()] = w[0];
    }
  }
  std::map<std::string, std::string> want;
  for (const auto& e : expected) want[Listed(e.first)] = e.second;
  EXPECT_EQ(files, want);
  // The service writes its log there, and the unit allows writing nowhere else.
  EXPECT_EQ(dirs.count(Listed(kInstallDir + "/log/")), 1u) << listing;
}

TEST(PackageTest, UnitIsTheHardenedUnitForTheInstalledExecutable) {
  const std::string unit = ReadFile(kRoot + kUnitDir + "/" + kServiceUnitName);
  EXPECT_EQ(unit, ExpectedUnitText(kInstallDir));

  // What the unit names is really in the package.
  struct stat st;
  const std::string exe = kInstallDir + "/davoruv";
  ASSERT_EQ(stat((kRoot + exe).c_str(), &st), 0) << exe;
  EXPECT_TRUE(S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR)) << exe;
  const std::string logDir = kInstallDir + "/log";
  EXPECT_TRUE(stat((kRoot + logDir).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << logDir;
}

// systemd's reader accepts the packaged unit, and its offline review rates
// the sandbox at 2.2 or less ("OK"). The unit's paths are moved into the
// unpacked package, where its executable is.
TEST(PackageTest, SystemdAcceptsThePackagedUnitAndRatesItsSandboxOk) {
  const char kAnalyze[] = "/usr/bin/systemd-analyze";
  if (access(kAnalyze, X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  std::string unit = ReadFile(kRoot + kUnitDir + "/" + kServiceUnitName);
  ASSERT_FALSE(unit.empty());
  for (size_t at = unit.find(kInstallDir + "/"); at != std::string::npos;
       at = unit.find(kInstallDir + "/", at + kRoot.size() + kInstallDir.size())) {
    unit.insert(at, kRoot);
  }
  const std::string dir = kOut + "/analyze";
  int status = 0;
  RunShell("rm -rf '" + dir + "' && mkdir -p '" + dir + "'", &status);
  ASSERT_EQ(status, 0);
  const std::string path = dir + "/" + kServiceUnitName;
  std::ofstream(path, std::ios::binary) << unit;

  std::string out = RunShell(std::string(kAnalyze) + " verify '" + path + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "");
  // 2.2 or less: what it was rated before the service had a user of its own.
  out = RunShell(std::string(kAnalyze) + " security --offline=true --threshold=22 '" + path +
                     "' 2>&1",
                 &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("Overall exposure level for DavOruvService.service: "), std::string::npos)
      << out;
}

TEST(PackageTest, ConfigurationSchemaAndDocsAreTheSourceFiles) {
  const struct {
    std::string installed;
    std::string source;
  } kCases[] = {
      {kInstallDir + "/config/davoruv.ini", "config/davoruv.ini.sample"},
      {kDocDir + "/davoruv.ini.sample", "config/davoruv.ini.sample"},
      {kDocDir + "/schema.sql", "sql/schema.sql"},
      {kDocDir + "/README.md", "README.md"},
      {kDocDir + "/operations.md", "docs/operations.md"},
      {kInstallDir + "/restart.sh.sample", "packaging/restart.sh.sample"},
  };
  for (const auto& c : kCases) {
    const std::string source = ReadFile(kSource + "/" + c.source);
    ASSERT_FALSE(source.empty()) << c.source;
    EXPECT_EQ(ReadFile(kRoot + c.installed), source) << c.installed;
  }
  // dpkg keeps the operator's edits to the configuration across upgrades.
  EXPECT_EQ(ReadFile(kControl + "/conffiles"), kInstallDir + "/config/davoruv.ini\n");
}

TEST(PackageTest, ControlNamesThePackageAndItsRuntimeLibraries) {
  EXPECT_EQ(ControlField("Package"), "davoruv");
  int status = 0;
  std::string arch = RunShell("dpkg --print-architecture", &status);
  ASSERT_EQ(status, 0);
  while (!arch.empty() && arch.back() == '\n') arch.pop_back();
  EXPECT_EQ(ControlField("Architecture"), arch);

  std::set<std::string> names;  // "libcurl4 (>= 7.16.2)" gives libcurl4
  std::istringstream depends(ControlField("Depends"));
  for (std::string item; std::getline(depends, item, ',');) {
    std::vector<std::string> w = Words(item);
    if (!w.empty()) names.insert(w[0]);
  }
  for (const char* lib :
       {"libc6", "libstdc++6", "libcurl4", "libjsoncpp25", "libmariadb3", "zlib1g", "adduser"}) {
    EXPECT_EQ(names.count(lib), 1u) << lib << " missing from Depends: " << ControlField("Depends");
  }
}

// systemctl verbs the maintainer scripts may use: none of them starts or
// enables the service.
const std::set<std::string> kAllowedVerbs = {"daemon-reload", "stop", "disable"};

// Words of the commands a shell script runs: here-documents and quoted
// texts (messages to the operator) are left out.
std::vector<std::vector<std::string>> CommandWords(const std::string& script) {
  std::vector<std::vector<std::string>> commands;
  std::string hereEnd;
  for (std::string line : Lines(script)) {
    if (!hereEnd.empty()) {
      if (line == hereEnd) hereEnd.clear();
      continue;
    }
    size_t here = line.find("<<");
    if (here != std::string::npos) {
      hereEnd = line.substr(here + 2);
      hereEnd.erase(0, hereEnd.find_first_not_of("-'\""));
      hereEnd = hereEnd.substr(0, hereEnd.find_first_of("'\" \t;"));
    }
    std::string code;
    char quote = 0;
    for (char c : line) {
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '#') {
        break;
      } else {
        code += (c == ';' || c == '&' || c == '|') ? ' ' : c;
      }
    }
    commands.push_back(Words(code));
  }
  return commands;
}

TEST(PackageTest, MaintainerScriptsNeverStartOrEnableTheService) {
  for (const char* name : {"postinst", "prerm", "postrm"}) {
    SCOPED_TRACE(name);
    const std::string path = kControl + "/" + name;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    int status = 0;
    RunShell("sh -n '" + path + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << "syntax error";

    for (const std::vector<std::string>& words : CommandWords(ReadFile(path))) {
      for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        EXPECT_TRUE(w != "deb-systemd-invoke" && w != "invoke-rc.d" && w != "service") << w;
        if (w != "systemctl") continue;
        size_t verb = i + 1;
        while (verb < words.size() && words[verb][0] == '-') ++verb;
        ASSERT_LT(verb, words.size());
        EXPECT_EQ(kAllowedVerbs.count(words[verb]), 1u) << "systemctl " << words[verb];
      }
    }
  }
}

// The scripts run for real, with a systemctl stand-in that records its
// arguments (so nothing reaches the host's systemd).
class MaintainerScriptRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/davoruv-maint-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    std::ofstream(dir_ + "/systemctl") << "#!/bin/sh\necho \"$*\" >> '" << dir_ << "/calls'\n";
    chmod((dir_ + "/systemctl").c_str(), 0755);
    // And one for adduser, so that no user is made on this machine.
    std::ofstream(dir_ + "/adduser") << "#!/bin/sh\necho \"$*\" >> '" << dir_ << "/users'\n";
    chmod((dir_ + "/adduser").c_str(), 0755);
  }
  void TearDown() override {
    int status = 0;
    RunShell("rm -rf '" + dir_ + "'", &status);
  }

  // Output of the script run with args; its exit status must be 0.
  std::string RunScript(const std::string& name, const std::string& args) {
    int status = 0;
    std::string out = RunShell("PATH='" + dir_ + ":/usr/bin:/bin' sh '" + kControl + "/" + name +
                              "' " + args + " 2>&1",
                          &status);
    EXPECT_EQ(status, 0) << name << " " << args << ": " << out;
    return out;
  }
  std::vector<std::string> Calls() { return Lines(ReadFile(dir_ + "/calls")); }

  std::string dir_;
};

TEST_F(MaintainerScriptRunTest, FirstInstallTellsHowToStartAndUpgradeHowToRestart) {
  const std::string first = RunScript("postinst", "configure");
  EXPECT_NE(first.find(kInstallDir + "/config/davoruv.ini"), std::string::npos) << first;
  EXPECT_NE(first.find("systemctl enable --now DavOruvService"), std::string::npos) << first;
  EXPECT_NE(first.find(kDocDir + "/schema.sql"), std::string::npos) << first;

  const std::string upgrade = RunScript("postinst", "configure 0.0.9");
  EXPECT_NE(upgrade.find("systemctl restart DavOruvService"), std::string::npos) << upgrade;
  EXPECT_EQ(upgrade.find("enable"), std::string::npos) << upgrade;

  for (const std::string& call : Calls()) EXPECT_EQ(call, "--system daemon-reload");
  // Both make sure the service's user exists: an upgrade from a version
  // that ran as root too.
  const std::string user = "--system --group --home /nonexistent --no-create-home --quiet davoruv";
  EXPECT_EQ(Lines(ReadFile(dir_ + "/users")), (std::vector<std::string>{user, user}));
}

TEST_F(MaintainerScriptRunTest, RemovalStopsAndDisablesButAnUpgradeLeavesTheServiceAlone) {
  RunScript("prerm", "upgrade 0.2.0");
  EXPECT_TRUE(Calls().empty());

  RunScript("prerm", "remove");
  std::vector<std::string> calls = Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "disable DavOruvService.service");
  // The stop is only sent where systemd runs.
  for (size_t i = 0; i + 1 < calls.size(); ++i) EXPECT_EQ(calls[i], "stop DavOruvService.service");
}

TEST(PackagedProgramTest, RunsWithoutConfigurationAndStopsOnSigterm) {
  // A program directory holding the packaged executable and no configuration.
  ProgramDir dir;
  const std::string binary = ReadFile(kRoot + kInstallDir + "/davoruv");
  ASSERT_FALSE(binary.empty());
  dir.WriteFile("davoruv", binary, 0755);

  // The lock is the program directory's own: no other run on this machine
  // can keep this one from starting.
  pid_t pid = dir.Start({});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(dir.WaitForLog("notice: DavOruvService setup!\r\n", 10000)) << dir.ReadFile("out.txt");
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = dir.WaitFor(pid, 10000);
  ASSERT_NE(status, -1) << "did not stop within 10 s";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_NE(dir.ReadLog().find("notice: DavOruvService exit!\r\n"), std::string::npos)
      << dir.ReadLog();
}

}  // namespace
