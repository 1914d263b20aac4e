// Settings: every setting of the service, as read from the configuration
// file, and SettingKeys(), the one table of the keys that fill it. The table
// gives each key's section, name, field, default, range and clamp, how
// -check shows it and the first words of its documentation; the loader, the
// -check printer and the documentation test all read it, so a key is
// defined in one place only.
//
// The section "crontab" is not in the table: its numbered units belong to
// the crontab (cron/), which reads them itself.
//
// Thread safety: LoadSettings and SettingsLines may run on any thread; a
// Settings value is plain data. The table is constant.
// Lifetime: a Settings value holds copies of everything; the table lives
// until the process ends.
#ifndef DAVORUV_CONFIG_SETTINGS_H_
#define DAVORUV_CONFIG_SETTINGS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

// Defaults of the settings that other pieces also need as constants.
// Without a setting, every node of a cycle at once (within the descriptors).
constexpr uint32_t kDefaultRequestsInFlight = 65536;
constexpr uint32_t kDefaultSnapshotLimit = 1000000;
// A proxy list of 10,000 hosts is about 3 MiB.
constexpr uint32_t kDefaultNodeBodyLimitBytes = 64u * 1048576u;
// Login and realtime answers are under 1 KiB.
constexpr uint32_t kDefaultShortAnswerLimitBytes = 64u * 1024u;
// No larger answer is ever read into a document tree.
constexpr uint32_t kDefaultTreeAnswerLimitBytes = 1048576u;
constexpr size_t kDefaultNodesPerPage = 200;
constexpr size_t kMaxNodesPerPage = 5000;

// Threads that read the nodes' answers of one job: the number of cores.
uint32_t DefaultAnswerReaders();

struct Settings {
  // Every key at its default.
  Settings();

  // [mysql]. Text fields are capacities including the terminator; longer
  // values are cut at a character boundary to fit.
  char mysqlHost[128];
  char mysqlUser[64];
  char mysqlPasswd[64];
  char mysqlDb[64];
  int32_t mysqlPort;
  // Only the instance holding the database's named lock writes (the others
  // stand by); off: no lock and no extra connection.
  bool dbLockOn;
  // [ZelStat]
  uint32_t nodeIntervalS;      // seconds; 0 = node job off
  uint32_t domainIntervalS;    // seconds; 0 = snapshot job off
  double offsetFactor;         // whole numbers only (read as an integer)
  int32_t requestZip;          // nonzero: requests ask for compressed answers
  uint32_t maxRequestsInFlight;  // requests to nodes in flight at once
  uint32_t nodeBodyLimit;        // bytes of one node answer
  uint32_t hostIdleCycles;       // cycles a host may go unlisted before its entry goes
  uint32_t maxNewHostsPerAnswer; // new stored entries one answer may add
  size_t snapshotLimit;          // node/host pairs waiting for domain_stat_temp
  uint32_t answerReaders;        // threads reading one job's answers
  uint32_t shortAnswerLimit;     // bytes of a login or realtime answer
  uint32_t treeAnswerLimit;      // bytes an answer read into a tree may have
  // [status]
  std::string statusListen;  // the listener's address; empty: no listener
  size_t pageNodes;          // node rows per status page
};

namespace config {

// How a key's number becomes its field's value.
enum class Clamp {
  kNone,      // as read
  kInterval,  // 0 kept; 1 to 59 (compared unsigned) raised to 60; negative wraps
  kRange,     // held within lowest..highest
  kStrict,    // only digits, at most six of them, else the default; then held
              // within lowest..highest
};

// Where a key's value goes; the alternative also gives the field's type.
using Field = std::variant<char (Settings::*)[128], char (Settings::*)[64],
                           std::string Settings::*, int32_t Settings::*, uint32_t Settings::*,
                           size_t Settings::*, double Settings::*, bool Settings::*>;

struct Key {
  const char* section;
  const char* name;
  Field field;
  // As the file would spell it: the value of a missing file, section or key.
  const char* defaultText;
  Clamp clamp;
  int32_t lowest;
  int32_t highest;
  uint32_t unit;  // bytes per unit of the file's number (1: plain numbers)
  // 0 (or an empty text) reads as one per core.
  bool zeroIsPerCore;
  // -check: what 0 or an empty text means, printed beside it ("node job
  // off" gives "0 (node job off)"); null: the value alone.
  const char* unsetText;
  bool secret;    // -check prints "********" for any other value
  int lineNo;     // -check prints keys of one number on one line
  // The range and clamp as the documentation states them.
  const char* range;
  // The documentation's description of the key starts with this.
  const char* description;
};

// Every key once, in -check's order. A function, so that a Settings built
// during static initialisation finds the table made.
const std::vector<Key>& SettingKeys();

}  // namespace config

// Reads every key of SettingKeys() from iniPath. A missing file, section or
// key yields the defaults; nothing is reported.
Settings LoadSettings(const std::string& iniPath);

// The effective settings as -check shows them: one line per line number of
// the table, "[section] key=value key=value", without a line end.
std::vector<std::string> SettingsLines(const Settings& s);

#endif  // DAVORUV_CONFIG_SETTINGS_H_
