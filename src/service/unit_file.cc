#include "service/unit_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

const char kServiceUser[] = "davoruv";

namespace {

// A path as one word of a unit file: '%' would start a specifier and '$' a
// variable (in command lines), and blanks, quotes and backslashes need
// quoting. False for a text no unit file can carry (control characters).
bool UnitFileWord(const std::string& path, bool commandLine, std::string* word) {
  bool quote = false;
  std::string body;
  for (char c : path) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
    if (c == '%') {
      body += "%%";
    } else if (c == '$' && commandLine) {
      body += "$$";
    } else if (c == '\\' || c == '"') {
      body += '\\';
      body += c;
      quote = true;
    } else {
      if (c == ' ' || c == '\'') quote = true;
      body += c;
    }
  }
  *word = quote ? "\"" + body + "\"" : body;
  return true;
}

bool UnderDirectory(const std::string& path, const char* dir) {
  return path.compare(0, strlen(dir), dir) == 0;
}

}  // namespace

bool ServiceUnitText(const std::string& executablePath, std::string* text) {
  if (executablePath.empty() || executablePath[0] != '/') return false;
  const std::string programDir = executablePath.substr(0, executablePath.rfind('/') + 1);
  const std::string logDir = programDir + "log";
  std::string execWord, logCommandWord, logPathWord;
  if (!UnitFileWord(executablePath, true, &execWord) ||
      !UnitFileWord(logDir, true, &logCommandWord) ||
      !UnitFileWord("-" + logDir, false, &logPathWord)) {
    return false;
  }
  // ProtectHome=yes would hide a program that lives under a home directory.
  const bool inHome = UnderDirectory(programDir, "/home/") ||
                      UnderDirectory(programDir, "/root/") ||
                      UnderDirectory(programDir, "/run/user/");
  *text =
      "[Unit]\n"
      "Description=DavOruvService\n"
      "Wants=network-online.target\n"
      "After=network-online.target mariadb.service mysql.service\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "User=" + std::string(kServiceUser) + "\n"
      "Group=" + std::string(kServiceUser) + "\n"
      // '+': as root and outside the sandbox below, where the program
      // directory is read-only; the directory (not what it holds) is given
      // to the service's user. With the '-' of ReadWritePaths a missing log
      // directory can never fail the start itself.
      "ExecStartPre=+/usr/bin/install -d -m 0750 -o " + std::string(kServiceUser) + " -g " +
      std::string(kServiceUser) + " " + logCommandWord + "\n"
      "ExecStart=" + execWord + " -start\n"
      "Restart=on-failure\n"
      // Five failed starts within 10 s would hit systemd's start limit.
      "RestartSec=10\n"
      // A worker may be inside an HTTP request (5 s connect + 5 s transfer)
      // and then a database call (5 s connect, 30 s read, 30 s write) when
      // the stop comes; all workers are joined before the process ends.
      "TimeoutStopSec=120\n"
      // The run loop tells systemd it lives only while no job is stuck in
      // one cycle beyond its interval plus two minutes; then systemd
      // restarts the service.
      "WatchdogSec=120\n"
      // Sized from the benchmarks (docs/operations.md, "Limits of the
      // unit"): 1000 nodes x 1000 hosts hold about 200 MiB, and the answer
      // bodies being received are capped at 256 MiB per polling job. A fault
      // that grows the service ends it here, not on the whole host.
      "MemoryMax=1G\n"
      // About 40 threads of its own (the jobs, up to 30 crontab units, the
      // listener's 3) and a reader per core while a job polls; addresses
      // given by name take one resolver thread per request in flight, so a
      // network listed by name caps max_requests_in_flight (docs).
      "TasksMax=640\n"
      "UMask=0027\n"
      "CapabilityBoundingSet=\n"
      "AmbientCapabilities=\n"
      "NoNewPrivileges=yes\n"
      "PrivateTmp=yes\n"
      "PrivateDevices=yes\n"
      "ProtectHome=" + std::string(inHome ? "read-only" : "yes") + "\n"
      "ProtectSystem=strict\n"
      "ReadWritePaths=" + logPathWord + "\n"
      "ProtectKernelTunables=yes\n"
      "ProtectKernelModules=yes\n"
      "ProtectKernelLogs=yes\n"
      "ProtectControlGroups=yes\n"
      "ProtectClock=yes\n"
      "ProtectHostname=yes\n"
      // Nodes and the database over IP, the database's local socket and
      // the notify socket over AF_UNIX.
      "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n"
      "RestrictNamespaces=yes\n"
      "RestrictRealtime=yes\n"
      "RestrictSUIDSGID=yes\n"
      "LockPersonality=yes\n"
      "SystemCallArchitectures=native\n"
      "SystemCallFilter=@system-service\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  return true;
}

bool WriteFileAtomically(const std::string& path, const std::string& text) {
  const std::string temp = path + ".tmp";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bool ok = done == text.size() && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (ok && rename(temp.c_str(), path.c_str()) == 0) return true;
  unlink(temp.c_str());
  return false;
}
