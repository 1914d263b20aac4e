// The settings of the service, read from <program dir>config/davoruv.ini,
// and the small text and time helpers every subsystem shares.
//
// DESIGN: the file has three sections. "mysql" and "ZelStat" are read by
// LoadZelStatConfig into a ZelStatConfig (the registry copies it into its own
// fields); "crontab" belongs to the crontab. Every load sets every field, from
// the file or from the default, and reports nothing. Defaults, ranges and
// clamps are all in config.cc's key table.
#ifndef DAVORUV_CONFIG_CONFIG_H_
#define DAVORUV_CONFIG_CONFIG_H_

#include <atomic>
#include <cstring>
#include <cstdint>
#include <string>

// Defaults of the polling settings of [ZelStat].
constexpr uint32_t kDefaultRequestsInFlight = 256;
constexpr uint32_t kDefaultNodeBodyLimitBytes = 64u * 1048576u;
constexpr uint32_t kDefaultHostIdleCycles = 1440;
constexpr uint32_t kDefaultMaxNewHostsPerAnswer = 20000;
constexpr uint32_t kDefaultSnapshotLimit = 200000;
// Login and realtime answers are under 1 KiB.
constexpr uint32_t kDefaultShortAnswerLimitBytes = 64u * 1024u;
// No larger answer is ever read into a document tree.
constexpr uint32_t kDefaultTreeAnswerLimitBytes = 1048576u;

// Threads that read the nodes' answers of one job: the number of cores.
uint32_t DefaultAnswerReaders();

struct ZelStatConfig {
  // Text fields are capacities including the terminator; longer values are
  // cut at a character boundary to fit.
  char mysqlHost[128];
  char mysqlUser[64];
  char mysqlPasswd[64];
  char mysqlDb[64];
  int32_t mysqlPort;
  // Nonzero: only the instance holding the database's named lock writes
  // (the others stand by); 0: no lock and no extra connection.
  int32_t dbLock;
  uint32_t zelStatTimeval;     // seconds; 0 = node job off; 1..59 raised to 60
  uint32_t domainStatTimeval;  // seconds; 0 = snapshot job off; 1..59 raised to 60
  double offsetFactor;         // whole numbers only (read as an integer)
  int requestZip;              // nonzero: requests ask for compressed answers
  // Requests to nodes in flight at once; 1 asks one node after another.
  uint32_t maxRequestsInFlight;  // 1..65536
  uint32_t nodeBodyLimit;        // bytes of one node answer; 1 MiB..256 MiB
  uint32_t hostIdleCycles;       // cycles a host may go unlisted before its entry goes
  uint32_t maxNewHostsPerAnswer; // new stored entries one answer may add
  uint32_t snapshotLimit;        // node/host pairs waiting for domain_stat_temp
  uint32_t answerReaders;        // threads reading one job's answers; 1..256
  uint32_t shortAnswerLimit;     // bytes of a login or realtime answer; 1 KiB..1 MiB
  uint32_t treeAnswerLimit;      // bytes an answer read into a tree may have; 64 KiB..256 MiB
};

// Reads sections "mysql" and "ZelStat" of iniPath into out. A missing file,
// section or key yields the defaults.
void LoadZelStatConfig(const std::string& iniPath, ZelStatConfig* out);

// Directory of the running executable with its trailing '/'.
std::string GetProgramDir();
// <program dir>config/davoruv.ini
std::string GetConfigPath();

// "%d-%d-%d %d:%d:%d" (local standard time) to seconds since 1970; -1 when
// the calendar conversion fails, also when a number is too large for its
// calendar field. Numbers that are missing from the text count as 0 (so
// month and day then normalise like mktime does).
int64_t TextToTime(const char* text);

// C-library decimal conversions with the usual leniency (leading blanks, a
// sign, digits up to the first other character, 0 without digits), but
// without undefined behaviour on overflow: values saturate.
int32_t DecimalToInt32(const char* text);
int64_t DecimalToInt64(const char* text);

// Copies text into a fixed field of capacity bytes (terminator included),
// cutting it at a UTF-8 character boundary when it does not fit.
void CopyBounded(char* field, size_t capacity, const char* text, size_t length);
inline void CopyBounded(char* field, size_t capacity, const std::string& text) {
  CopyBounded(field, capacity, text.data(), text.size());
}
template <size_t N>
void CopyField(char (&field)[N], const std::string& text) {
  CopyBounded(field, N, text.data(), text.size());
}
template <size_t N>
void CopyField(char (&field)[N], const char* text) {
  CopyBounded(field, N, text, text ? strlen(text) : 0);
}

#endif  // DAVORUV_CONFIG_CONFIG_H_
