// The systemd integration without a running systemd: a stand-in systemctl
// (a shell script in a temporary directory) records its arguments and
// answers from small state files the way the real one would; "-start" talks
// to a notify socket that the test itself binds.
#include "service/service_control.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "expected_unit.h"
#include "platform/clock.h"
#include "platform/stop_flag.h"
#include "service/run.h"
#include "service/unit_file.h"

namespace {

// Answers "show" from the file state (or, one line per call, from states),
// turns "stop" into the state in after_stop, records every call without its
// leading options in calls, and behaves like systemctl on a machine without
// systemd when the file no_systemd exists, or hangs when hang exists. A file
// fail_<verb> makes that verb fail.
constexpr char kFakeSystemctl[] = R"sh(#!/bin/sh
dir=$(dirname "$0")
while [ "${1#--}" != "$1" ]; do shift; done
echo "$*" >> "$dir/calls"
[ -e "$dir/hang" ] && exec sleep 30
if [ -e "$dir/no_systemd" ]; then
  echo "System has not been booted with systemd as init system (PID 1). Can't operate." >&2
  exit 1
fi
[ -e "$dir/fail_$1" ] && exit 1
case "$1" in
  show)
    if [ -s "$dir/states" ]; then
      head -n 1 "$dir/states" > "$dir/state"
      tail -n +2 "$dir/states" > "$dir/states.next" && mv "$dir/states.next" "$dir/states"
    fi
    if [ -e "$dir/not_found" ]; then
      echo "LoadState=not-found"; echo "ActiveState=inactive"
    else
      echo "LoadState=loaded"; echo "ActiveState=$(cat "$dir/state")"
    fi ;;
  stop) [ -e "$dir/after_stop" ] && cp "$dir/after_stop" "$dir/state" ;;
esac
exit 0
)sh";

// The lock lets RecordEvent and Events run on different threads without a data race on events,
// which every test in this process shares.
std::mutex eventsMu;
std::vector<std::pair<int, std::string>> events;

// Installed as env_.writeEvent. It keeps the syslog priority with a copy of the text, so tests can
// compare pairs such as {LOG_INFO, "Service could not be deleted"} against Events().
void RecordEvent(int priority, const char* text) {
  std::lock_guard<std::mutex> lock(eventsMu);
  events.emplace_back(priority, text);
}

// Returns a copy made under the lock, so the caller can compare it without holding eventsMu while
// more events may arrive.
std::vector<std::pair<int, std::string>> Events() {
  std::lock_guard<std::mutex> lock(eventsMu);
  return events;
}

bool Root() { return true; }
bool NotRoot() { return false; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates or truncates path. A failure to open or write is not reported.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// True for any existing entry, directories included, since stat succeeds for both. It is used for
// the unit file and for the log directory.
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

class ServiceControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/davoruv-svc-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    ASSERT_EQ(mkdir((dir_ + "/units").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir_ + "/bin").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir_ + "/opt").c_str(), 0755), 0);
    // The script finds its state files through dirname "$0", so state, calls and every flag file
    // must sit in bin beside it.
    WriteFile(dir_ + "/bin/systemctl", kFakeSystemctl);
    ASSERT_EQ(chmod((dir_ + "/bin/systemctl").c_str(), 0755), 0);
    // With no states file, every show answers from this state. A test that never sets one
    // therefore sees a loaded but inactive service.
    SetState("inactive");

    env_.unitDir = dir_ + "/units";
    env_.systemctl = dir_ + "/bin/systemctl";
    // The stand-in records "adduser <name>" as it does systemctl's calls.
    env_.addUser = {dir_ + "/bin/systemctl", "adduser"};
    // The program directory is the executable's directory: installing creates opt/log, and the
    // expected unit text is built from dir_ + "/opt".
    env_.executablePath = dir_ + "/opt/davoruv";
    env_.hasRoot = Root;
    env_.commandTimeoutMs = 5000;
    // The stop test reads clock_.TickCount() before and after StopService to bound how long
    // StopService waited.
    env_.clock = &clock_;
    env_.writeEvent = RecordEvent;
  }

  void TearDown() override {
    // A path from mkdtemp holds no quote character, so the single quotes keep the shell from
    // splitting it.
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) perror("rm");
  }

  std::string UnitPath() const { return dir_ + "/units/DavOruvService.service"; }
  // Written with a trailing newline because the script reads it with cat into "ActiveState=...".
  void SetState(const std::string& state) { WriteFile(dir_ + "/bin/state", state + "\n"); }
  // For most flags only the file's presence matters. For states and after_stop, the text is the
  // content, one state per line.
  void Flag(const std::string& name, const std::string& text = "") {
    WriteFile(dir_ + "/bin/" + name, text);
  }
  // One entry per systemctl invocation, with the leading -- options already stripped by the
  // script. The result is empty when nothing has called it.
  std::vector<std::string> Calls() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(dir_ + "/bin/calls"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::string dir_;
  platform::SimulatedClock clock_{1700000000, 5000, 0};
  ServiceControlEnv env_;
};

// The script strips only the options before the verb, so the --property options after show stay in
// the recorded call.
const std::string kShow = "show --property=LoadState --property=ActiveState DavOruvService.service";

// ---------------------------------------------------------------------------
// Unit text

TEST(ServiceUnitTextTest, WritesTheServiceAsAHardenedNotifyUnitStartedAtBoot) {
  std::string text;
  // The expected unit is built from the executable's directory, here /opt/davoruv.
  ASSERT_TRUE(ServiceUnitText("/opt/davoruv/davoruv", &text));
  EXPECT_EQ(text, ExpectedUnitText("/opt/davoruv"));
}

TEST(ServiceUnitTextTest, PathsThatSystemdWouldReadDifferentlyAreEscaped) {
  struct Case {
    const char* exe;
    const char* execStart;
    const char* readWrite;
    const char* protectHome;
  };
  // Each row traces one escape. A space makes the whole word quoted. % becomes %% in both lines. $
  // becomes $$ only in ExecStart. A backslash is doubled inside quotes. A path under /home turns
  // ProtectHome to read-only.
  const Case cases[] = {
      {"/opt/my app/davoruv", "ExecStart=\"/opt/my app/davoruv\" -start",
       "ReadWritePaths=\"-/opt/my app/log\"", "ProtectHome=yes"},
      {"/opt/100%/davoruv", "ExecStart=/opt/100%%/davoruv -start",
       "ReadWritePaths=-/opt/100%%/log", "ProtectHome=yes"},
      {"/opt/a$b/davoruv", "ExecStart=/opt/a$$b/davoruv -start",
       "ReadWritePaths=-/opt/a$b/log", "ProtectHome=yes"},
      {"/opt/x\\y/davoruv", "ExecStart=\"/opt/x\\\\y/davoruv\" -start",
       "ReadWritePaths=\"-/opt/x\\\\y/log\"", "ProtectHome=yes"},
      // A program under a home directory must stay visible to the service.
      {"/home/svc/davoruv", "ExecStart=/home/svc/davoruv -start",
       "ReadWritePaths=-/home/svc/log", "ProtectHome=read-only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    std::string text;
    ASSERT_TRUE(ServiceUnitText(c.exe, &text));
    // Searching for the text between newlines matches whole lines only, so a prefix or suffix of
    // another line cannot pass.
    EXPECT_NE(text.find(std::string("\n") + c.execStart + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("\n") + c.readWrite + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("\n") + c.protectHome + "\n"), std::string::npos) << text;
  }
}

TEST(ServiceUnitTextTest, RefusesPathsAUnitFileCannotCarry) {
  // An empty or relative path, or one holding a newline or tab that would add or split unit lines,
  // must each make ServiceUnitText return false.
  for (const char* exe : {"", "davoruv", "relative/davoruv", "/opt/evil\nExecStartPre=/bin/x/davoruv",
                          "/opt/tab\there/davoruv"}) {
    SCOPED_TRACE(exe);
    std::string text;
    EXPECT_FALSE(ServiceUnitText(exe, &text));
  }
}

// Runs a shell command line; its standard output and error, and its exit
// status in *status.
std::string RunShell(const std::string& command, int* status) {
  // Stderr is merged into the pipe so that any complaint from systemd-analyze shows up in the
  // returned text.
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) {
    *status = -1;
    return "popen failed";
  }
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof(buf), p) != nullptr) out += buf;
  const int rc = pclose(p);
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// systemd's own reader resolves the quoted commands and paths (it checks
// that the commands are executable and the paths absolute), and its
// offline security review rates the sandbox at 2.2 or less ("OK").
TEST_F(ServiceControlTest, SystemdAcceptsTheUnitAndRatesItsSandboxOk) {
  const char kAnalyze[] = "/usr/bin/systemd-analyze";
  if (access(kAnalyze, X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  // The second directory holds a space, so the quoted ExecStart and ReadWritePaths are checked by
  // systemd's own parser.
  for (const char* programDir : {"/opt", "/my app"}) {
    SCOPED_TRACE(programDir);
    const std::string dir = dir_ + programDir;
    ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
    env_.executablePath = dir + "/davoruv";
    // A minimal executable script, because verify checks that ExecStart points at something
    // executable.
    WriteFile(env_.executablePath, "#!/bin/sh\n");
    ASSERT_EQ(chmod(env_.executablePath.c_str(), 0755), 0);
    // Installing over an existing unit changes nothing, so the first iteration's unit is removed
    // before the second is written.
    unlink(UnitPath().c_str());
    ASSERT_TRUE(InstallService(env_));
    // Without its log directory too: systemd must not refuse the unit then.
    ASSERT_EQ(rmdir((dir + "/log").c_str()), 0);

    int status = 0;
    std::string out = RunShell(std::string(kAnalyze) + " verify '" + UnitPath() + "'", &status);
    EXPECT_EQ(status, 0) << out;
    // Verify must print no warning at all, not merely exit 0.
    EXPECT_EQ(out, "");
    // 2.2 or less: what it was rated before the service had a user of its own.
    out = RunShell(std::string(kAnalyze) + " security --offline=true --threshold=22 '" +
                       UnitPath() + "'",
                   &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Overall exposure level for DavOruvService.service: "), std::string::npos)
        << out;
  }
}

// ---------------------------------------------------------------------------
// -install and -uninstall

TEST_F(ServiceControlTest, InstallWritesEnablesAndPreparesTheLogDirectory) {
  ASSERT_TRUE(InstallService(env_));
  // Compares the whole file, so any change to the unit text must also change ExpectedUnitText.
  EXPECT_EQ(ReadFile(UnitPath()), ExpectedUnitText(dir_ + "/opt"));
  EXPECT_TRUE(Exists(dir_ + "/opt/log"));
  // No temporary file may be left next to the unit after the write.
  EXPECT_FALSE(Exists(UnitPath() + ".tmp"));
  // The exact order is checked: the user is made before daemon-reload and enable.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"adduser davoruv", "daemon-reload",
                                               "enable DavOruvService.service"}));
}

TEST_F(ServiceControlTest, InstallingTwiceChangesNothing) {
  ASSERT_TRUE(InstallService(env_));
  WriteFile(UnitPath(), "# edited by the operator\n");
  env_.executablePath = dir_ + "/elsewhere/davoruv";
  // A second install still reports success, but it neither rewrites the unit nor calls systemctl
  // again: the call count stays at the first install's three.
  EXPECT_TRUE(InstallService(env_));
  EXPECT_EQ(ReadFile(UnitPath()), "# edited by the operator\n");
  EXPECT_EQ(Calls().size(), 3u);
}

TEST_F(ServiceControlTest, InstallWithoutRootSaysWhyAndChangesNothing) {
  env_.hasRoot = NotRoot;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(InstallService(env_));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("-install: changing the system service needs root rights"),
            std::string::npos)
      << out;
  EXPECT_FALSE(Exists(UnitPath()));
  EXPECT_TRUE(Calls().empty());
}

// A unit written but not known to systemd must not make the next "-install"
// believe the service exists.
TEST_F(ServiceControlTest, InstallThatSystemdRefusesLeavesNoUnitBehind) {
  struct Case {
    const char* flag;
    uint32_t timeoutMs;
  };
  // Each case refuses differently: systemctl reports no systemd, enable fails, or every call hangs
  // until the 300 ms time-out.
  for (const Case& c : {Case{"no_systemd", 5000}, Case{"fail_enable", 5000}, Case{"hang", 300}}) {
    SCOPED_TRACE(c.flag);
    Flag(c.flag);
    env_.commandTimeoutMs = c.timeoutMs;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(InstallService(env_));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_FALSE(Exists(UnitPath()));
    // Removing the flag keeps the next case from seeing this one's refusal.
    unlink((dir_ + "/bin/" + c.flag).c_str());
  }
}

// The unit runs the service as its own user: without it, nothing is
// installed.
TEST_F(ServiceControlTest, InstallWithoutTheServiceUserChangesNothing) {
  Flag("fail_adduser");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(InstallService(env_));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("-install: the system user davoruv cannot be made; nothing was changed."),
            std::string::npos)
      << out;
  EXPECT_FALSE(Exists(UnitPath()));
  // Only the user step was tried; the install stopped there.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"adduser davoruv"}));
}

TEST_F(ServiceControlTest, UninstallStopsDisablesAndRemoves) {
  ASSERT_TRUE(InstallService(env_));
  // Clears the install's calls so that only the uninstall's calls appear below.
  unlink((dir_ + "/bin/calls").c_str());
  EXPECT_TRUE(UninstallService(env_));
  EXPECT_FALSE(Exists(UnitPath()));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"stop --no-block DavOruvService.service",
                                               "disable DavOruvService.service",
                                               "daemon-reload"}));
  EXPECT_TRUE(Events().empty());
}

TEST_F(ServiceControlTest, UninstallOfAMissingServiceSucceedsWithoutTouchingSystemd) {
  env_.hasRoot = NotRoot;
  // With no unit file there is nothing to remove, so success needs neither root nor any systemctl
  // call.
  EXPECT_TRUE(UninstallService(env_));
  EXPECT_TRUE(Calls().empty());
}

TEST_F(ServiceControlTest, UninstallThatCannotDisableReportsItAndKeepsTheUnit) {
  ASSERT_TRUE(InstallService(env_));
  Flag("fail_disable");
  EXPECT_FALSE(UninstallService(env_));
  EXPECT_TRUE(Exists(UnitPath()));
  // The failure is reported once, at LOG_INFO, and the unit file stays in place.
  EXPECT_EQ(Events(), (std::vector<std::pair<int, std::string>>{
                          {LOG_INFO, "Service could not be deleted"}}));
}

TEST_F(ServiceControlTest, UninstallWithoutRootChangesNothing) {
  ASSERT_TRUE(InstallService(env_));
  unlink((dir_ + "/bin/calls").c_str());
  env_.hasRoot = NotRoot;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(UninstallService(env_));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("-uninstall: changing the system "
                                                        "service needs root rights"),
            std::string::npos);
  EXPECT_TRUE(Exists(UnitPath()));
  EXPECT_TRUE(Calls().empty());
}

// ---------------------------------------------------------------------------
// -stop

// Every case runs against a fresh stand-in; "states" gives the answers of
// successive looks at the service, "after_stop" what a stop request leads to.
TEST_F(ServiceControlTest, StopFollowsTheServiceStateWithinOneSecond) {
  struct Case {
    const char* name;
    const char* state;
    const char* states;
    const char* afterStop;
    const char* flag;
    bool root;
    bool result;
    size_t stopsSent;
  };
  // Example: "stops in time" starts active. The first show consumes "active" from states, so one
  // stop is sent; the next two shows see deactivating and the fourth sees inactive, giving true.
  // In "stop never completes", after_stop makes every later show read deactivating until the
  // second is up.
  const Case cases[] = {
      {"already stopped", "inactive", "", "", "", true, true, 0},
      {"failed counts as stopped", "failed", "", "", "", true, true, 0},
      {"stops in time", "active", "active\ndeactivating\ndeactivating\ninactive\n", "", "", true,
       true, 1},
      {"pending stop is waited for", "active", "deactivating\ndeactivating\ninactive\n", "", "",
       true, true, 0},
      {"pending stop never ends", "deactivating", "", "", "", true, false, 0},
      {"stop never completes", "active", "", "deactivating\n", "", true, false, 1},
      {"not installed", "inactive", "", "", "not_found", true, false, 0},
      {"no systemd", "active", "", "", "no_systemd", true, false, 0},
      {"no root", "active", "", "", "", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The loop reuses one directory, so the previous case's state files are removed before they
    // can carry over.
    for (const char* f : {"calls", "states", "after_stop", "not_found", "no_systemd"}) {
      unlink((dir_ + "/bin/" + f).c_str());
    }
    SetState(c.state);
    if (*c.states) Flag("states", c.states);
    if (*c.afterStop) Flag("after_stop", c.afterStop);
    if (*c.flag) Flag(c.flag);
    env_.hasRoot = c.root ? Root : NotRoot;

    const uint32_t start = clock_.TickCount();
    testing::internal::CaptureStdout();
    EXPECT_EQ(StopService(env_), c.result);
    const std::string out = testing::internal::GetCapturedStdout();
    // Unsigned subtraction stays correct even if the tick count wraps between the two reads.
    const uint32_t elapsed = clock_.TickCount() - start;

    size_t stops = 0;
    for (const std::string& call : Calls()) {
      if (call == "stop --no-block DavOruvService.service") {
        ++stops;
      } else {
        // Any call other than the stop request must be the single show query.
        EXPECT_EQ(call, kShow);
      }
    }
    EXPECT_EQ(stops, c.stopsSent);
    EXPECT_LE(elapsed, 1100u);
    // A failure with root and without a flag can only be the wait running out, so it must have
    // lasted past one second.
    if (!c.result && *c.flag == '\0' && c.root) {
      EXPECT_GT(elapsed, 1000u);
    }
    // The root-rights message appears exactly in the no-root case and in no other.
    EXPECT_EQ(out.find("needs root rights") != std::string::npos, !c.root) << out;
  }
}

// ---------------------------------------------------------------------------
// -start: the service main reporting to systemd

int notifyFd = -1;
// Run bodies are plain functions taking no argument, so the socket, the reports they read and
// whether they ran are kept in these globals.
std::vector<std::string> reports;  // datagrams, in the order received
bool bodyRan = false;

// Blocks up to the 10 s receive time-out set in SetUp. On time-out it returns a marker string, so
// a failed comparison shows which report never came.
std::string Receive() {
  char buf[512];
  ssize_t n = recv(notifyFd, buf, sizeof(buf), 0);
  return n < 0 ? std::string("<nothing within 10 s>") : std::string(buf, static_cast<size_t>(n));
}

// Does not wait. It is true only when the socket's queue is empty, which shows that no extra
// report followed.
bool NothingMoreReceived() {
  char buf[512];
  return recv(notifyFd, buf, sizeof(buf), MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

class ServiceStartTest : public ServiceControlTest {
 protected:
  void SetUp() override {
    ServiceControlTest::SetUp();
    env_.clock = platform::SystemClock();
    socketPath_ = dir_ + "/notify";
    notifyFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(notifyFd, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // The path must leave room for the terminating zero, which the zeroed addr still holds after
    // memcpy.
    ASSERT_LT(socketPath_.size(), sizeof(addr.sun_path));
    memcpy(addr.sun_path, socketPath_.c_str(), socketPath_.size());
    ASSERT_EQ(bind(notifyFd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)), 0);
    struct timeval wait = {10, 0};
    setsockopt(notifyFd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    // RunUnderSystemd finds the socket through NOTIFY_SOCKET, as it would under systemd.
    ASSERT_EQ(setenv("NOTIFY_SOCKET", socketPath_.c_str(), 1), 0);
    // With the handlers installed, the SIGTERM a run body sends itself raises the stop request
    // instead of ending the test process.
    InstallSignalHandlers();
  }
  void TearDown() override {
    // Closed before the base class removes the directory that holds the socket's path.
    close(notifyFd);
    ServiceControlTest::TearDown();
  }

  std::string socketPath_;
};

// Each constant is one datagram; several assignments within one datagram are separated by
// newlines.
const std::string kStartPending = "STATUS=Start pending";
const std::string kRunning = "READY=1\nSTATUS=Running";
const std::string kStopPending = "STOPPING=1\nSTATUS=Stop pending";
const std::string kStopped = "STOPPING=1\nSTATUS=Stopped";

// Runs as the run body: looks at what was reported before it, sends the
// controls systemd never sends, then stops the way systemd does (SIGTERM)
// and waits until the stop-pending report has gone out.
int ControlledRunBody() {
  bodyRan = true;
  // Start pending and Running were sent before the body was called; they are read here so that
  // reports keeps the order received.
  reports.push_back(Receive());
  reports.push_back(Receive());
  HandleServiceControl(0);
  HandleServiceControl(6);
  HandleServiceControl(kServiceControlInterrogate);
  HandleServiceControl(kServiceControlPause);
  // Pause is answered with a Paused status, and continue with Running again.
  reports.push_back(Receive());
  HandleServiceControl(kServiceControlContinue);
  reports.push_back(Receive());
  // Goes through the handler installed in SetUp and leads to the stop-pending report read next.
  kill(getpid(), SIGTERM);
  reports.push_back(Receive());
  // Returns 1 when the stop flag is up; the test also checks the flag itself after the run.
  return StopRequested() ? 1 : 0;
}

TEST_F(ServiceStartTest, ReportsEachStateAndTurnsSigtermIntoStopPending) {
  serviceRunBody = ControlledRunBody;
  ASSERT_TRUE(RunUnderSystemd(env_));
  ASSERT_TRUE(bodyRan);
  // Stopped is sent after the body returns, so it can only be read once RunUnderSystemd is back.
  reports.push_back(Receive());
  EXPECT_EQ(reports, (std::vector<std::string>{kStartPending, kRunning, "STATUS=Paused", kRunning,
                                               kStopPending, kStopped}));
  EXPECT_TRUE(StopRequested());
  EXPECT_TRUE(NothingMoreReceived());
  // Codes 0 and 6 are reported and change nothing; interrogate is silent.
  EXPECT_EQ(Events(), (std::vector<std::pair<int, std::string>>{
                          {LOG_INFO, "ZelService_Start enter."},
                          {LOG_INFO, "Bad service request"},
                          {LOG_DEBUG, "Bad service request"},
                          {LOG_INFO, "Bad service request"},
                          {LOG_DEBUG, "Bad service request"},
                          {LOG_DEBUG, "Service stopped"}}));
}

int ShutdownRunBody() {
  bodyRan = true;
  reports.push_back(Receive());
  reports.push_back(Receive());
  // Shutdown reports Stopped straight away, with no stop-pending report. The end of the run sends
  // Stopped once more, hence two in the expected list.
  HandleServiceControl(kServiceControlShutdown);
  reports.push_back(Receive());
  return StopRequested() ? 1 : 0;
}

TEST_F(ServiceStartTest, ShutdownReportsStoppedAtOnceAndRaisesTheStopFlag) {
  serviceRunBody = ShutdownRunBody;
  ASSERT_TRUE(RunUnderSystemd(env_));
  ASSERT_TRUE(bodyRan);
  EXPECT_TRUE(StopRequested());
  reports.push_back(Receive());
  EXPECT_EQ(reports, (std::vector<std::string>{kStartPending, kRunning, kStopped, kStopped}));
}

// Returns at once without reading the socket, so the run's own reports stay queued for the test.
int FlagOnlyRunBody() {
  bodyRan = true;
  return 1;
}

TEST_F(ServiceStartTest, FromAConsoleTheDispatcherRefusesButTheEntryIsLogged) {
  unsetenv("NOTIFY_SOCKET");
  serviceRunBody = FlagOnlyRunBody;
  // Without NOTIFY_SOCKET the run is refused before the body is called, and only the entry event
  // is logged.
  EXPECT_FALSE(RunUnderSystemd(env_));
  EXPECT_FALSE(bodyRan);
  EXPECT_EQ(Events(), (std::vector<std::pair<int, std::string>>{
                          {LOG_INFO, "ZelService_Start enter."}}));
}

TEST_F(ServiceStartTest, UnreachableNotifySocketMeansHandlerNotInstalled) {
  ASSERT_EQ(setenv("NOTIFY_SOCKET", (dir_ + "/missing").c_str(), 1), 0);
  serviceRunBody = FlagOnlyRunBody;
  // A socket path that nobody bound still gives true, but the body never runs and nothing is sent.
  EXPECT_TRUE(RunUnderSystemd(env_));
  EXPECT_FALSE(bodyRan);
  EXPECT_TRUE(NothingMoreReceived());
  EXPECT_EQ(Events(), (std::vector<std::pair<int, std::string>>{
                          {LOG_INFO, "ZelService_Start enter."},
                          {LOG_INFO, "Handler not installed"}}));
}

int RefusingRunBody() {
  bodyRan = true;
  return kRunRefused;
}

// A run body that returns by itself leads straight to stopped, with no
// stop-pending report. One that refused to run (another instance holds the
// lock) makes the start fail, so that the process ends in failure and
// systemd starts it again later.
TEST_F(ServiceStartTest, RunBodyEndingByItselfReportsStopped) {
  struct Case {
    const char* name;
    ServiceRunBody body;
    bool started;
  };
  // Neither body raises a stop request, so the reports are the same in both cases; only the result
  // of RunUnderSystemd differs.
  for (const Case& c : {Case{"ran", FlagOnlyRunBody, true}, Case{"refused", RefusingRunBody, false}}) {
    SCOPED_TRACE(c.name);
    bodyRan = false;
    serviceRunBody = c.body;
    EXPECT_EQ(RunUnderSystemd(env_), c.started);
    EXPECT_TRUE(bodyRan);
    EXPECT_EQ(Receive(), kStartPending);
    EXPECT_EQ(Receive(), kRunning);
    EXPECT_EQ(Receive(), kStopped);
    EXPECT_TRUE(NothingMoreReceived());
    // Ending by itself, or by refusal, does not raise the stop flag.
    EXPECT_FALSE(StopRequested());
  }
}

}  // namespace
