/*
 * Gives each test a fresh directory under /tmp holding a copy of the built program and a config
 * directory, then runs that copy as child processes whose output goes to a file in the directory.
 * Tests poll for a child's exit or for text in its log. started_ is the state the methods share:
 * Start and FindAdopted add to it, FindAdopted skips pids it already holds, and the destructor
 * kills and reaps any of them still running before it removes the directory. FindAdopted can only
 * see a detached process after AdoptOrphans has run.
 */
#include "program_dir.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <dirent.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

// mkdtemp fills in the XXXXXX of name in place, and path_ copies the result before the array goes
// out of scope; the copied binary is made executable so Start can run it.
ProgramDir::ProgramDir() {
  char name[] = "/tmp/davoruv-prog-XXXXXX";
  path_ = mkdtemp(name);
  mkdir((path_ + "/config").c_str(), 0755);
  std::ifstream src(DAVORUV_BINARY, std::ios::binary);
  std::ofstream dst(path_ + "/davoruv", std::ios::binary);
  dst << src.rdbuf();
  dst.close();
  chmod((path_ + "/davoruv").c_str(), 0755);
}

ProgramDir::~ProgramDir() {
  for (pid_t pid : started_) {
    // WNOHANG returns 0 only for a child that is still running; that child is killed and then
    // reaped with a blocking wait, so no process outlives the directory.
    if (waitpid(pid, nullptr, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // The single quotes hold because the mkdtemp template contains no quote.
  std::string cmd = "rm -rf '" + path_ + "'";
  if (system(cmd.c_str()) != 0) perror("rm");
}

// The whole file is read in binary mode; a file that cannot be opened gives an empty string.
std::string ProgramDir::ReadFile(const std::string& relative) const {
  std::ifstream in(path_ + "/" + relative, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string ProgramDir::ReadLog() const { return ReadFile("log/davoruv.log"); }

void ProgramDir::WriteFile(const std::string& relative, const std::string& content, int mode) {
  std::string file = path_ + "/" + relative;
  // Writing truncates the file, and the mode is applied after the content is written.
  std::ofstream(file, std::ios::binary) << content;
  chmod(file.c_str(), mode);
}

void ProgramDir::WriteConfig(const std::string& ini) { WriteFile("config/davoruv.ini", ini); }

pid_t ProgramDir::Start(const std::vector<std::string>& args, const std::string& outName,
                        const std::vector<std::string>& wrapper) {
  std::string exe = path_ + "/davoruv";
  std::vector<char*> argv;
  // Wrapper words come first, so with a wrapper posix_spawnp searches PATH for it; without one,
  // argv[0] is the absolute path of the copied binary.
  for (const std::string& w : wrapper) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string out = path_ + "/" + outName;
  // The file is opened in append mode, so starts that reuse one outName add to the same file;
  // stderr is then duplicated onto it.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  // posix_spawnp returns an error number instead of setting errno; any failure is reported as -1.
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (pid > 0) started_.push_back(pid);
  return pid;
}

// Checks every 5 ms and returns the raw wait status, or -1 on timeout with the child still running
// and not reaped.
int ProgramDir::WaitFor(pid_t pid, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

size_t ProgramDir::Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Searching again from pos+1 counts overlapping matches: "aa" occurs twice in "aaa".
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

bool ProgramDir::WaitForLog(const std::string& text, int timeoutMs, size_t occurrences) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The log is read at least once even when timeoutMs is 0, and every read counts from the start
  // of the log.
  do {
    if (Count(ReadLog(), text) >= occurrences) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// Once this process is a subreaper, a detached descendant whose parent exits is reparented to this
// process rather than to init, which is what FindAdopted looks for.
void ProgramDir::AdoptOrphans() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

namespace {

// The parent pid from /proc/<pid>/stat ("pid (name) state ppid ..."); the
// name may hold blanks, so the fields are counted after its last ')'.
pid_t ParentOf(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat;
  std::getline(in, stat);
  // Parsing from the last ')' handles names with blanks or parentheses: "42 (a) b) S 7 ..." gives
  // 7.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  char state = 0;
  int ppid = -1;
  if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return -1;
  return ppid;
}

}  // namespace

pid_t ProgramDir::FindAdopted(int timeoutMs) {
  const std::string exe = path_ + "/davoruv";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  do {
    DIR* proc = opendir("/proc");
    // If /proc cannot be opened the loop body is skipped and the scan is tried again after the
    // sleep.
    while (dirent* entry = proc != nullptr ? readdir(proc) : nullptr) {
      const std::string name = entry->d_name;
      // Skips entries in /proc that are not all digits, such as "self".
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      if (ParentOf(name) != getpid()) continue;
      if (std::find(started_.begin(), started_.end(), pid) != started_.end()) continue;
      char target[PATH_MAX];
      // readlink does not add a terminator, so only the n bytes it returns are compared with the
      // path of the copied binary.
      ssize_t n = readlink(("/proc/" + name + "/exe").c_str(), target, sizeof(target) - 1);
      if (n <= 0 || std::string(target, static_cast<size_t>(n)) != exe) continue;
      // The directory is closed before the early return; the pid is recorded so that later scans
      // skip it and the destructor kills it.
      closedir(proc);
      started_.push_back(pid);
      return pid;
    }
    if (proc != nullptr) closedir(proc);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return -1;
}
