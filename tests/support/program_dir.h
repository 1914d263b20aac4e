// ProgramDir: a throwaway program directory holding a copy of the davoruv
// executable and its config/davoruv.ini, for tests that run the real binary
// as a person would. Removes the directory (and ends any process it started
// that is still running) on destruction.
//
// Thread safety: one test thread.
#ifndef DAVORUV_TESTS_SUPPORT_PROGRAM_DIR_H_
#define DAVORUV_TESTS_SUPPORT_PROGRAM_DIR_H_

#include <sys/types.h>

#include <string>
#include <vector>

class ProgramDir {
 public:
  ProgramDir();
  ~ProgramDir();

  const std::string& path() const { return path_; }
  std::string LogPath() const { return path_ + "/log/davoruv.log"; }
  std::string ReadLog() const;
  std::string ReadFile(const std::string& relative) const;
  void WriteConfig(const std::string& ini);
  void WriteFile(const std::string& relative, const std::string& content, int mode = 0644);

  // Starts the copied executable with args; its stdout and stderr go to
  // <dir>/<outName>. A non-empty wrapper (a command that ends by running
  // its arguments, as prlimit or setpriv do) runs it. Returns the pid (or
  // -1).
  pid_t Start(const std::vector<std::string>& args, const std::string& outName = "out.txt",
              const std::vector<std::string>& wrapper = {});
  // Waits up to timeoutMs for pid to end; returns its wait status, or -1 on
  // timeout (the process is left running).
  int WaitFor(pid_t pid, int timeoutMs);
  // Waits until the log contains text at least occurrences times; false
  // after timeoutMs.
  bool WaitForLog(const std::string& text, int timeoutMs, size_t occurrences = 1) const;
  static size_t Count(const std::string& text, const std::string& what);

  // Makes this test process the reaper of its orphaned descendants, so that
  // a run that detached itself (fork, parent exits) becomes a child of the
  // test instead of init's, and can be found, signalled and waited for.
  static void AdoptOrphans();
  // The pid of a child of this process that runs this directory's
  // executable and was not started by Start (a detached run, adopted);
  // waits up to timeoutMs for it, -1 when there is none. The destructor
  // ends it like the processes Start made.
  pid_t FindAdopted(int timeoutMs);

 private:
  std::string path_;
  std::vector<pid_t> started_;
};

#endif  // DAVORUV_TESTS_SUPPORT_PROGRAM_DIR_H_
