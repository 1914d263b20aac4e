// Feeds arbitrary bytes as config/davoruv.ini to the INI reader and the
// configuration loader: ANSI and UTF-8 text, UTF-16 in either byte order
// with broken surrogates and odd lengths, overlong lines, stray brackets.
// Besides memory errors it checks what every caller relies on: a value is
// at most 128 characters, holds no line break and no leading blank, and the
// loader leaves every text field terminated inside its capacity and every
// interval either off or at least 60 seconds.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/config.h"
#include "config/settings.h"
#include "fuzz_check.h"
#include "platform/ini_reader.h"

namespace {

struct Key {
  const char* section;
  const char* key;
};

const Key kKeys[] = {
    {"mysql", "mysql_host"},   {"mysql", "mysql_port"},   {"ZelStat", "zel_stat_timeval"},
    {"ZelStat", "offset"},     {"crontab", "unit_1"},     {"crontab", "url_30"},
    {"", ""},
};

// One scratch file per fuzzing process, removed when it ends. Every input is
// written to it, so a memory file system comes first: on a disk the target
// runs several times slower.
const std::string& ScratchPath() {
  static const std::string path = [] {
    const char* tmpdir = getenv("TMPDIR");
    for (const char* dir : {"/dev/shm", tmpdir, "/tmp"}) {
      if (dir == nullptr || dir[0] == '\0') continue;
      std::string name = std::string(dir) + "/davoruv-fuzz-ini-XXXXXX";
      int fd = mkstemp(&name[0]);
      if (fd < 0) continue;
      close(fd);
      return name;
    }
    FuzzCheck(false, "cannot create the scratch file");
    return std::string();
  }();
  return path;
}

void RemoveScratch() { unlink(ScratchPath().c_str()); }

void WriteScratch(const uint8_t* data, size_t size) {
  FILE* f = fopen(ScratchPath().c_str(), "wb");
  FuzzCheck(f != nullptr, "cannot open the scratch file");
  FuzzCheck(fwrite(data, 1, size, f) == size, "short write to the scratch file");
  fclose(f);
}

template <size_t N>
bool Terminated(const char (&field)[N]) {
  return memchr(field, '\0', N) != nullptr;
}

void CheckValue(const std::string& value) {
  FuzzCheck(platform::CutToChars(value, platform::kProfileValueChars) == value,
            "value longer than 128 characters");
  FuzzCheck(value.find('\n') == std::string::npos, "value holds a line break");
  FuzzCheck(value.empty() || (value[0] != ' ' && value[0] != '\t'), "value starts with a blank");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ScratchPath();
  atexit(RemoveScratch);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WriteScratch(data, size);

  platform::ProfileReader ini(ScratchPath());
  FuzzCheck(ini.loaded(), "an existing file did not load");
  for (const Key& k : kKeys) {
    CheckValue(ini.GetString(k.section, k.key, "default"));
  }

  const Settings cfg = LoadSettings(ScratchPath());
  FuzzCheck(Terminated(cfg.mysqlHost) && Terminated(cfg.mysqlUser) &&
                Terminated(cfg.mysqlPasswd) && Terminated(cfg.mysqlDb),
            "text field not terminated inside its capacity");
  FuzzCheck(cfg.nodeIntervalS == 0 || cfg.nodeIntervalS >= 60, "node interval below 60");
  FuzzCheck(cfg.domainIntervalS == 0 || cfg.domainIntervalS >= 60,
            "domain interval below 60");
  return 0;
}
