#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/process.h"

namespace {

using Result = platform::InstanceLock::Result;

// A fresh directory of this user, closed to everyone else, removed at the end.
class LockDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/davoruv-lock-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    lockPath_ = dir_ + "/davoruv.lock";
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0); }

  std::string dir_;
  std::string lockPath_;
};

constexpr uid_t kNobody = 65534;

// The lock must hold across processes and vanish with a killed holder.
TEST_F(LockDirTest, SecondProcessRefusedUntilHolderIsKilled) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    platform::InstanceLock lock(lockPath_);
    char ok = lock.TryAcquire() == Result::kAcquired ? '1' : '0';
    if (write(ready[1], &ok, 1) != 1) _exit(2);
    pause();
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');

  platform::InstanceLock second(lockPath_);
  EXPECT_EQ(second.TryAcquire(), Result::kHeldElsewhere);

  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(second.TryAcquire(), Result::kAcquired);
  struct stat st;
  ASSERT_EQ(stat(lockPath_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  second.Release();
}

// Another local user can neither take the lock first nor open the file to
// hold it; the service's own user still gets it afterwards.
TEST_F(LockDirTest, AnotherUserCannotTakeOrHoldTheLock) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  {
    platform::InstanceLock first(lockPath_);
    ASSERT_EQ(first.TryAcquire(), Result::kAcquired);
  }
  pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(10);
    platform::InstanceLock lock(lockPath_);
    if (lock.TryAcquire() != Result::kFailed) _exit(11);
    if (open(lockPath_.c_str(), O_RDONLY) >= 0) _exit(12);
    if (open((dir_ + "/other.lock").c_str(), O_RDWR | O_CREAT, 0644) >= 0) _exit(13);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  platform::InstanceLock lock(lockPath_);
  EXPECT_EQ(lock.TryAcquire(), Result::kAcquired);
}

// Places where someone else could put or swap the file are refused with a
// reason, instead of taking a lock that proves nothing.
TEST_F(LockDirTest, UnsafePlacesAreRefusedWithAReason) {
  struct Case {
    const char* name;
    mode_t dirMode;
    const char* setup;  // shell run in the directory before the attempt
    bool needsRoot;
  };
  const Case cases[] = {
      {"directory writable by the group", 0770, "", false},
      {"directory writable by all, sticky", 01777, "", false},
      {"lock path is a symbolic link", 0700, "ln -s /tmp/elsewhere davoruv.lock", false},
      {"lock path is a directory", 0700, "mkdir davoruv.lock", false},
      {"lock file of another user", 0700, "touch davoruv.lock && chown 65534 davoruv.lock", true},
      {"directory of another user", 0755, "chown 65534 .", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && geteuid() != 0) continue;
    ASSERT_EQ(system(("rm -rf '" + dir_ + "'/*").c_str()), 0);
    ASSERT_EQ(chown(dir_.c_str(), geteuid(), getegid()), 0);
    ASSERT_EQ(chmod(dir_.c_str(), c.dirMode), 0);
    ASSERT_EQ(system(("cd '" + dir_ + "' && " + (*c.setup ? c.setup : "true")).c_str()), 0);
    platform::InstanceLock lock(lockPath_);
    EXPECT_EQ(lock.TryAcquire(), Result::kFailed);
    EXPECT_NE(lock.error(), "");
  }
  platform::InstanceLock missing(dir_ + "/no/such/dir/davoruv.lock");
  EXPECT_EQ(missing.TryAcquire(), Result::kFailed);
}

// A directory of scripts for LaunchDetached, removed at the end.
class LaunchTest : public LockDirTest {
 protected:
  // Writes an executable script; its output goes to <dir>/<name>.out.
  std::string WriteScript(const std::string& name, const std::string& body, mode_t mode = 0755) {
    const std::string path = dir_ + "/" + name;
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) return path;
    fprintf(f, "#!/bin/sh\nexec >'%s.out' 2>&1\n%s\n", path.c_str(), body.c_str());
    fclose(f);
    chmod(path.c_str(), mode);
    return path;
  }
  // Waits up to 5 s for the file to exist.
  bool AppearsSoon(const std::string& path) {
    for (int i = 0; i < 100 && access(path.c_str(), F_OK) != 0; ++i) usleep(50'000);
    return access(path.c_str(), F_OK) == 0;
  }
  std::string Read(const std::string& path) {
    std::string text;
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
  }
};

std::vector<std::string> reported;
void RecordLaunchReport(const std::string& line) { reported.push_back(line); }

TEST_F(LaunchTest, RunsScriptWithoutWaitingAndRefusesMissingFile) {
  const std::string marker = dir_ + "/ran";
  const std::string script = WriteScript("restart.sh", "sleep 0.3\ntouch '" + marker + "'");

  EXPECT_FALSE(platform::LaunchDetached(dir_ + "/missing.sh"));
  EXPECT_TRUE(platform::LaunchDetached(script));
  EXPECT_NE(access(marker.c_str(), F_OK), 0);  // not waited for
  EXPECT_TRUE(AppearsSoon(marker));
  // No child of ours is left behind, not even as a zombie.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

// The script gets nothing of the service's process state: no open
// descriptor (the log file, database sockets), the default signal
// dispositions and an empty mask, no NOTIFY_SOCKET.
TEST_F(LaunchTest, ScriptStartsWithoutTheServicesDescriptorsSignalsAndNotifySocket) {
  const std::string sentinel = dir_ + "/inherited-file";
  int leakedFile = open(sentinel.c_str(), O_RDWR | O_CREAT, 0600);  // no O_CLOEXEC
  ASSERT_GE(leakedFile, 0);
  int leakedSocket = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(leakedSocket, 0);
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction savedPipe, savedHup;
  sigaction(SIGPIPE, &ignore, &savedPipe);
  sigaction(SIGHUP, &ignore, &savedHup);
  sigset_t blocked, savedMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigprocmask(SIG_BLOCK, &blocked, &savedMask);
  ASSERT_EQ(setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1), 0);

  const std::string script = WriteScript(
      "restart.sh", "ls -l /proc/$$/fd\ngrep -E '^Sig(Blk|Ign):' /proc/self/status\n"
                    "env | grep -c '^NOTIFY_SOCKET=' || true\necho done");
  const bool launched = platform::LaunchDetached(script);

  unsetenv("NOTIFY_SOCKET");
  sigprocmask(SIG_SETMASK, &savedMask, nullptr);
  sigaction(SIGPIPE, &savedPipe, nullptr);
  sigaction(SIGHUP, &savedHup, nullptr);
  close(leakedFile);
  close(leakedSocket);
  ASSERT_TRUE(launched);

  std::string out;
  for (int i = 0; i < 100 && out.find("done\n") == std::string::npos; ++i) {
    usleep(50'000);
    out = Read(script + ".out");
  }
  ASSERT_NE(out.find("done\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("inherited-file"), std::string::npos) << out;
  EXPECT_EQ(out.find("socket:"), std::string::npos) << out;
  EXPECT_NE(out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("SigIgn:\t0000000000000000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n0\ndone\n"), std::string::npos) << "NOTIFY_SOCKET inherited: " << out;
}

// A script that someone besides the service's user may rewrite would run
// with the service's rights: it is refused, with a line for the log.
TEST_F(LaunchTest, ScriptWritableByOthersIsRefusedAndReported) {
  struct Case {
    const char* name;
    mode_t scriptMode;
    mode_t dirMode;
    const char* owner;  // chown of the script, or empty
    bool runs;
  };
  const Case cases[] = {
      {"owner only", 0755, 0700, "", true},
      {"group may write", 0775, 0700, "", false},
      {"anyone may write", 0777, 0700, "", false},
      {"directory open to all", 0755, 0777, "", false},
      {"script of another user", 0755, 0700, "65534", false},
  };
  platform::SetLaunchReporter(RecordLaunchReport);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.owner != '\0' && geteuid() != 0) continue;
    reported.clear();
    ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
    const std::string marker = dir_ + "/ran";
    unlink(marker.c_str());
    const std::string script = WriteScript("restart.sh", "touch '" + marker + "'", c.scriptMode);
    ASSERT_EQ(chmod(script.c_str(), c.scriptMode), 0);  // umask aside
    if (*c.owner != '\0') {
      ASSERT_EQ(chown(script.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(chmod(dir_.c_str(), c.dirMode), 0);

    EXPECT_EQ(platform::LaunchDetached(script), c.runs);
    if (c.runs) {
      EXPECT_TRUE(AppearsSoon(marker));
      EXPECT_TRUE(reported.empty());
    } else {
      ASSERT_EQ(reported.size(), 1u);
      EXPECT_EQ(reported[0].rfind("error: " + script + " is not run: ", 0), 0u) << reported[0];
      EXPECT_NE(access(marker.c_str(), F_OK), 0);
    }
    unlink(script.c_str());
  }
  platform::SetLaunchReporter(nullptr);
}

// The soft limit goes up to the hard one and is kept for the run to read.
TEST(DescriptorLimitTest, RaisesTheSoftLimitToTheHardLimit) {
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 2) GTEST_SKIP() << "hard limit too low to lower the soft one";
  struct rlimit lowered = {limit.rlim_max / 2, limit.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(platform::DescriptorLimit(), 0u);

  EXPECT_EQ(platform::RaiseDescriptorLimit(), static_cast<uint64_t>(limit.rlim_max));
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
  EXPECT_EQ(platform::DescriptorLimit(), static_cast<uint64_t>(limit.rlim_max));
}

}  // namespace
