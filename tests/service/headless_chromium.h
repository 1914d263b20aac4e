// Headless Chromium for the status page tests: runs /usr/bin/chromium on
// one URL with a profile directory of its own (removed afterwards) and
// returns what it printed (with --dump-dom: the serialised DOM). Bounded to
// two minutes.
//
// Thread safety: the test thread.
#ifndef DAVORUV_TESTS_SERVICE_HEADLESS_CHROMIUM_H_
#define DAVORUV_TESTS_SERVICE_HEADLESS_CHROMIUM_H_

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

// *exitStatus: chromium's exit status, -1 when it did not run or end.
inline std::string HeadlessChromium(const std::string& arguments, const std::string& url,
                                    int* exitStatus) {
  *exitStatus = -1;
  char dir[] = "/tmp/davoruv-chromium-XXXXXX";
  if (mkdtemp(dir) == nullptr) return "";
  const std::string command =
      "timeout 120 /usr/bin/chromium --headless --no-sandbox --disable-gpu --disable-quic "
      "--no-first-run --disable-background-networking --disable-component-update "
      "--disable-sync --hide-scrollbars --user-data-dir=" +
      std::string(dir) + " " + arguments + " " + url + " 2>/dev/null";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
    const int status = pclose(pipe);
    *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  if (system(("rm -rf " + std::string(dir)).c_str()) != 0) perror("rm");
  return out;
}

#endif  // DAVORUV_TESTS_SERVICE_HEADLESS_CHROMIUM_H_
