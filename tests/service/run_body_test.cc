// Runs the real executable as a person would: console mode, detached mode
// (also on a terminal that hangs up), a second instance, the service mode's
// exit status, and stops by signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <string>

#include "program_dir.h"

namespace {

constexpr char kSetup[] = "notice: DavOruvService setup!\r\n";
constexpr char kExit[] = "notice: DavOruvService exit!\r\n";
constexpr int kStartMs = 10000;  // generous: sanitizer builds start slowly
// With no database and no node to wait for, a stop only waits for the
// workers' next look at the stop flag (100 ms) and for a database connect
// attempt under way, bounded by its 5 s time-out; the rest is a loaded
// machine running sanitizer builds.
constexpr int kStopMs = 10000;

size_t Count(const std::string& text, const std::string& what) {
  return ProgramDir::Count(text, what);
}

class RunBodyTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_.WriteConfig("[ZelStat]\nzel_stat_timeval=0\n"); }

  // Stops pid with sig and checks that it ended by itself, promptly.
  void StopWith(pid_t pid, int sig) {
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(pid, sig), 0);
    int status = dir_.WaitFor(pid, 2 * kStopMs);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    ASSERT_NE(status, -1) << "did not stop within " << 2 * kStopMs << " ms";
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_LT(ms, kStopMs) << "stop took " << ms << " ms";
  }

  ProgramDir dir_;
};

TEST_F(RunBodyTest, ConsoleRunWritesSetupAndExitAroundASignalStop) {
  size_t runs = 0;
  for (int sig : {SIGTERM, SIGINT}) {
    pid_t pid = dir_.Start({});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(dir_.WaitForLog(kSetup, kStartMs, ++runs)) << dir_.ReadFile("out.txt");
    StopWith(pid, sig);
  }
  std::string log = dir_.ReadLog();
  EXPECT_EQ(Count(log, kSetup), 2u) << log;
  EXPECT_EQ(Count(log, kExit), 2u) << log;
  // The exit line is the last thing written.
  EXPECT_EQ(log.rfind(kExit) + strlen(kExit), log.size());
}

TEST_F(RunBodyTest, SecondInstanceIsRefusedAndLeavesTheLogAlone) {
  pid_t first = dir_.Start({});
  ASSERT_TRUE(dir_.WaitForLog(kSetup, kStartMs));
  std::string logBefore = dir_.ReadLog();

  pid_t second = dir_.Start({}, "second.txt");
  int status = dir_.WaitFor(second, kStartMs);
  ASSERT_NE(status, -1) << "second instance kept running";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(dir_.ReadFile("second.txt"), "DavOruvService has existed!\r\n");
  EXPECT_EQ(dir_.ReadLog(), logBefore);

  // A killed instance leaves no lock behind.
  kill(first, SIGKILL);
  dir_.WaitFor(first, 5000);
  pid_t third = dir_.Start({}, "third.txt");
  ASSERT_TRUE(dir_.WaitForLog(kSetup, kStartMs, 2)) << dir_.ReadLog();
  StopWith(third, SIGTERM);
}

// The launcher returns at once; the run goes on in a process of its own.
TEST_F(RunBodyTest, DetachedRunWithPidArgumentOrLongTextKeepsRunning) {
  ProgramDir::AdoptOrphans();
  const std::string longArgument(300, 'x');
  for (const std::string& arg : {std::string("pid=4711"), std::string("-foo"), longArgument}) {
    pid_t launcher = dir_.Start({arg});
    int status = dir_.WaitFor(launcher, kStartMs);
    ASSERT_NE(status, -1) << arg << ": the launcher did not return";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << arg << ": status " << status;
    pid_t pid = dir_.FindAdopted(kStartMs);
    ASSERT_GT(pid, 0) << arg << ": no detached process";
    ASSERT_TRUE(dir_.WaitForLog(kSetup, kStartMs)) << arg;
    // Detached: nothing reaches the terminal it was started from.
    EXPECT_EQ(dir_.ReadFile("out.txt"), "") << arg;
    StopWith(pid, SIGTERM);
    ASSERT_TRUE(dir_.WaitForLog(kExit, 1000)) << arg;
    dir_.WriteFile("log/davoruv.log", "");
  }
}

// A detached run started from a shell with job control (as a process group
// of its own, in the terminal's foreground) outlives the terminal: the
// session's leader ends and the kernel hangs up the terminal's foreground
// group.
TEST_F(RunBodyTest, DetachedRunSurvivesTheHangupOfItsTerminal) {
  ProgramDir::AdoptOrphans();
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string terminal = ptsname(master);
  const std::string exe = dir_.path() + "/davoruv";
  int go[2];
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);

  // The "shell": leads a session with the pty as its terminal, starts the
  // job in a group of its own, puts that group in the foreground and waits.
  pid_t shell = fork();
  ASSERT_GE(shell, 0);
  if (shell == 0) {
    setsid();
    int tty = open(terminal.c_str(), O_RDWR);  // the session's terminal now
    if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) _exit(10);
    pid_t job = fork();
    if (job == 0) {
      setpgid(0, 0);
      char ready;
      if (read(go[0], &ready, 1) != 1) _exit(11);
      dup2(tty, 0);
      dup2(tty, 1);
      dup2(tty, 2);
      execl(exe.c_str(), exe.c_str(), "pid=1", static_cast<char*>(nullptr));
      _exit(12);
    }
    setpgid(job, job);
    signal(SIGTTOU, SIG_IGN);
    if (tcsetpgrp(tty, job) != 0) _exit(13);
    if (write(go[1], "g", 1) != 1) _exit(14);
    waitpid(job, nullptr, 0);
    pause();
    _exit(0);
  }
  close(go[0]);
  close(go[1]);

  ASSERT_TRUE(dir_.WaitForLog(kSetup, kStartMs)) << dir_.ReadLog();
  // The terminal goes away: its session leader dies, the master closes.
  kill(shell, SIGKILL);
  waitpid(shell, nullptr, 0);
  close(master);

  pid_t pid = dir_.FindAdopted(kStartMs);
  ASSERT_GT(pid, 0) << "no process of the run is left";
  StopWith(pid, SIGTERM);
  EXPECT_TRUE(dir_.WaitForLog(kExit, 1000)) << dir_.ReadLog();
}

// Runs that do not start: the console says why, and the exit status says
// whether it is a failure. Under systemd ("-start") a second instance is
// one, so that Restart=on-failure tries again.
TEST_F(RunBodyTest, RefusedRunsSayWhyAndExitAccordingly) {
  // A datagram socket standing in for systemd's notify socket.
  const std::string notifyPath = dir_.path() + "/notify";
  int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(notify, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(notifyPath.size(), sizeof(addr.sun_path));
  memcpy(addr.sun_path, notifyPath.c_str(), notifyPath.size());
  ASSERT_EQ(bind(notify, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)), 0);

  pid_t first = dir_.Start({});
  ASSERT_TRUE(dir_.WaitForLog(kSetup, kStartMs));
  const std::string logBefore = dir_.ReadLog();

  ASSERT_EQ(setenv("NOTIFY_SOCKET", notifyPath.c_str(), 1), 0);
  pid_t service = dir_.Start({"-start"}, "service.txt");
  unsetenv("NOTIFY_SOCKET");
  int status = dir_.WaitFor(service, kStartMs);
  ASSERT_NE(status, -1) << "the refused service run kept running";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
  EXPECT_EQ(dir_.ReadFile("service.txt"), "DavOruvService has existed!\r\n");
  EXPECT_EQ(dir_.ReadLog(), logBefore);
  StopWith(first, SIGTERM);
  close(notify);

  // A log directory that others may write could hold a lock file of
  // theirs: no lock is taken there, and nothing runs.
  ASSERT_EQ(chmod((dir_.path() + "/log").c_str(), 0777), 0);
  pid_t unsafe = dir_.Start({}, "unsafe.txt");
  status = dir_.WaitFor(unsafe, kStartMs);
  ASSERT_NE(status, -1) << "ran with a lock in a directory open to all";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
  EXPECT_EQ(dir_.ReadFile("unsafe.txt").rfind("DavOruvService: the single-instance lock cannot be "
                                              "taken: ",
                                              0),
            0u)
      << dir_.ReadFile("unsafe.txt");
}

// Each program directory has its own lock: a test's run never blocks, nor
// is blocked by, an installed service or another test.
TEST_F(RunBodyTest, RunsInTwoProgramDirectoriesDoNotBlockEachOther) {
  ProgramDir other;
  other.WriteConfig("[ZelStat]\nzel_stat_timeval=0\n");
  pid_t first = dir_.Start({});
  pid_t second = other.Start({});
  ASSERT_TRUE(dir_.WaitForLog(kSetup, kStartMs));
  ASSERT_TRUE(other.WaitForLog(kSetup, kStartMs)) << other.ReadFile("out.txt");
  StopWith(first, SIGTERM);
  ASSERT_EQ(kill(second, SIGTERM), 0);
  EXPECT_NE(other.WaitFor(second, 2 * kStopMs), -1);
}

// Threads that cannot be made (here: every new thread asks for a stack
// larger than the machine can give) leave their jobs out; the run goes on,
// says so in the log and stops normally.
TEST_F(RunBodyTest, JobsWithoutAThreadAreLeftOutAndTheRunGoesOn) {
#if defined(__SANITIZE_THREAD__)
  // The stack limit below moves the kernel's memory layout to one where
  // ThreadSanitizer's runtime cannot map its shadow: the program would die
  // before main. The other builds run this test.
  GTEST_SKIP() << "needs a stack limit ThreadSanitizer cannot start with";
#endif
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_STACK, &saved), 0);
  struct rlimit huge = {rlim_t{1} << 42, saved.rlim_max};  // 4 TiB per thread stack
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < huge.rlim_cur) {
    GTEST_SKIP() << "the hard stack limit is too low to make thread stacks fail";
  }
  ASSERT_EQ(setrlimit(RLIMIT_STACK, &huge), 0);
  pid_t pid = dir_.Start({});
  ASSERT_EQ(setrlimit(RLIMIT_STACK, &saved), 0);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(dir_.WaitForLog("error: cannot start the thread of RunDomainInsert (", kStartMs))
      << dir_.ReadLog() << dir_.ReadFile("out.txt");
  const std::string log = dir_.ReadLog();
  EXPECT_NE(log.find("error: cannot start the thread of RunDomainStat ("), std::string::npos);
  EXPECT_NE(log.find("error: cannot start the thread of RunZelStat ("), std::string::npos);
  StopWith(pid, SIGTERM);
  EXPECT_TRUE(dir_.WaitForLog(kExit, 1000)) << dir_.ReadLog();
}

// Under a process limit the jobs take their threads first; the status
// listener, which finds none left, is logged and left out, and the run goes
// on and stops normally. Run as a user id of this test's own, since the
// limit counts every process of the user and does not bind root.
TEST_F(RunBodyTest, UnderAProcessLimitTheJobsRunAndTheListenerIsLeftOut) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's runtime takes a thread of its own under the limit";
#endif
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the service as a user id of its own";
  const std::string uid = std::to_string(1900000000 + getpid());
  dir_.WriteConfig("[ZelStat]\nzel_stat_timeval=0\n[status]\nlisten=127.0.0.1:0\n");
  ASSERT_EQ(chown(dir_.path().c_str(), static_cast<uid_t>(std::stoul(uid)),
                  static_cast<gid_t>(std::stoul(uid))),
            0);
  const struct {
    int tasks;  // the main thread and the job threads it may make
    std::vector<std::string> missingJobs;
  } cases[] = {
      {2, {"RunZelStat", "RunDomainInsert"}},
      {4, {}},
  };
  for (const auto& c : cases) {
    unlink(dir_.LogPath().c_str());
    pid_t pid = dir_.Start({}, "out.txt",
                           {"prlimit", "--nproc=" + std::to_string(c.tasks), "setpriv",
                            "--reuid=" + uid, "--regid=" + uid, "--clear-groups",
                            "--inh-caps=-all"});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(dir_.WaitForLog("error: status listener: cannot listen on 127.0.0.1:0: cannot "
                                "start its threads (",
                                kStartMs))
        << c.tasks << " tasks\n" << dir_.ReadLog() << dir_.ReadFile("out.txt");
    const std::string log = dir_.ReadLog();
    EXPECT_NE(log.find("; running without it.\r\n"), std::string::npos) << log;
    for (const char* job : {"RunDomainStat", "RunZelStat", "RunDomainInsert"}) {
      const bool missing = std::find(c.missingJobs.begin(), c.missingJobs.end(), job) !=
                           c.missingJobs.end();
      EXPECT_EQ(log.find(std::string("error: cannot start the thread of ") + job) !=
                    std::string::npos,
                missing)
          << c.tasks << " tasks, " << job << "\n" << log;
    }
    StopWith(pid, SIGTERM);
    EXPECT_TRUE(dir_.WaitForLog(kExit, 1000)) << dir_.ReadLog();
  }
}

TEST_F(RunBodyTest, MissingConfigurationStillRuns) {
  unlink((dir_.path() + "/config/davoruv.ini").c_str());
  pid_t pid = dir_.Start({});
  ASSERT_TRUE(dir_.WaitForLog(kSetup, kStartMs));
  StopWith(pid, SIGTERM);
  EXPECT_TRUE(dir_.WaitForLog(kExit, 1000));
}

}  // namespace

namespace {

// A datagram socket standing in for systemd's notify socket.
class NotifyReceiver {
 public:
  explicit NotifyReceiver(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (fd_ < 0 || path.size() >= sizeof(addr.sun_path)) return;
    memcpy(addr.sun_path, path.c_str(), path.size());
    bound_ = bind(fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0;
    struct timeval wait = {0, 200000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  }
  ~NotifyReceiver() {
    if (fd_ >= 0) close(fd_);
  }
  bool bound() const { return bound_; }
  // Datagrams received within ms, concatenated, each ending in '\n'.
  std::string Receive(int ms) {
    std::string all;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      char buf[512];
      ssize_t n = recv(fd_, buf, sizeof(buf), 0);
      if (n > 0) all.append(buf, static_cast<size_t>(n)).push_back('\n');
    }
    return all;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

// Under systemd with WatchdogSec=, the service says it lives every half
// period while its jobs make progress (here: no job is inside a cycle).
TEST_F(RunBodyTest, ServiceRunPingsTheSystemdWatchdog) {
  NotifyReceiver systemd(dir_.path() + "/notify");
  ASSERT_TRUE(systemd.bound());
  ASSERT_EQ(setenv("NOTIFY_SOCKET", (dir_.path() + "/notify").c_str(), 1), 0);
  ASSERT_EQ(setenv("WATCHDOG_USEC", "400000", 1), 0);
  pid_t service = dir_.Start({"-start"});
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");
  ASSERT_TRUE(dir_.WaitForLog(kSetup, kStartMs)) << dir_.ReadFile("out.txt");
  const std::string said = systemd.Receive(3000);
  EXPECT_NE(said.find("READY=1"), std::string::npos) << said;
  // A ping every 200 ms; a loaded machine may lose some, never most.
  EXPECT_GE(Count(said, "WATCHDOG=1\n"), 3u) << said;
  StopWith(service, SIGTERM);
}

// The status listener of the running service: its address in the log, its
// metrics in the Prometheus format over HTTP.
TEST_F(RunBodyTest, RunningServiceServesItsMetrics) {
  dir_.WriteConfig("[ZelStat]\nzel_stat_timeval=0\n[status]\nlisten=127.0.0.1:0\n");
  pid_t run = dir_.Start({});
  ASSERT_TRUE(dir_.WaitForLog("notice: status listener on 127.0.0.1:0, port ", kStartMs))
      << dir_.ReadLog();
  const std::string log = dir_.ReadLog();
  const size_t at = log.find(", port ") + 7;
  const int port = atoi(log.c_str() + at);
  ASSERT_GT(port, 0);
  std::string page;
  const std::string command = "curl -s --max-time 5 http://127.0.0.1:" + std::to_string(port) +
                              "/metrics";
  FILE* curl = popen(command.c_str(), "r");
  ASSERT_NE(curl, nullptr);
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof(buf), curl)) > 0;) page.append(buf, n);
  pclose(curl);
  EXPECT_NE(page.find("# TYPE davoruv_build_info gauge"), std::string::npos) << page;
  EXPECT_NE(page.find("davoruv_start_time_seconds"), std::string::npos) << page;
  StopWith(run, SIGTERM);
}

// -check takes no lock: it runs beside a running service, and a
// configuration without a database fails with one line and exit 1.
TEST_F(RunBodyTest, CheckRunsBesideTheServiceAndSaysWhyItFails) {
  dir_.WriteConfig("[mysql]\nmysql_host=127.0.0.1\nmysql_port=1\n[ZelStat]\nzel_stat_timeval=0\n");
  pid_t run = dir_.Start({});
  ASSERT_TRUE(dir_.WaitForLog(kSetup, kStartMs));
  pid_t check = dir_.Start({"-check"}, "check.txt");
  int status = dir_.WaitFor(check, 30000);
  ASSERT_NE(status, -1) << "the check did not end";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
  const std::string said = dir_.ReadFile("check.txt");
  EXPECT_EQ(said.find("DavOruvService has existed!"), std::string::npos) << said;
  EXPECT_NE(said.find("check failed: "), std::string::npos) << said;
  EXPECT_NE(said.find("mysql_passwd"), std::string::npos) << said;
  StopWith(run, SIGTERM);
}

}  // namespace
