#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/process.h"

namespace {

std::string UniqueName() { return "davoruv-lock-test-" + std::to_string(getpid()); }

// The lock must hold across processes and vanish with a killed holder.
TEST(InstanceLockTest, SecondProcessRefusedUntilHolderIsKilled) {
  const std::string name = UniqueName();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    platform::InstanceLock lock(name);
    char ok = lock.TryAcquire() ? '1' : '0';
    if (write(ready[1], &ok, 1) != 1) _exit(2);
    pause();
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');

  platform::InstanceLock second(name);
  EXPECT_FALSE(second.TryAcquire());

  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_TRUE(second.TryAcquire());
  second.Release();
}

TEST(LaunchDetachedTest, RunsScriptWithoutWaitingAndRefusesMissingFile) {
  const std::string dir = "/tmp/davoruv-launch-" + std::to_string(getpid());
  ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
  const std::string script = dir + "/restart.sh";
  const std::string marker = dir + "/ran";
  FILE* f = fopen(script.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fprintf(f, "#!/bin/sh\nsleep 0.3\ntouch %s\n", marker.c_str());
  fclose(f);
  chmod(script.c_str(), 0755);

  EXPECT_FALSE(platform::LaunchDetached(dir + "/missing.sh"));
  EXPECT_TRUE(platform::LaunchDetached(script));
  EXPECT_NE(access(marker.c_str(), F_OK), 0);  // not waited for
  for (int i = 0; i < 100 && access(marker.c_str(), F_OK) != 0; ++i) usleep(50'000);
  EXPECT_EQ(access(marker.c_str(), F_OK), 0);
  // No child of ours is left behind, not even as a zombie.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

}  // namespace
