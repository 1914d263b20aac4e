/*
 * Turns the key table into Settings values and back into the text -check prints. The Settings
 * constructor and LoadSettings both walk SettingKeys() and hand each key's text, either its
 * default or the file's value, to Apply. Apply dispatches on the field's member-pointer type, and
 * numeric fields pass through ClampedNumber according to the key's Clamp. SettingsLines walks the
 * same table in order and renders each key through Shown and ValueText, which divide byte fields
 * back into the file's unit.
 */
#include "config/settings.h"

#include <cinttypes>
#include <cstdio>
#include <thread>

#include "config/config.h"
#include "platform/ini_reader.h"

namespace config {

namespace {

// Unit multipliers for size keys: max_answer_mb=64 is stored as 64 * 1048576 = 67108864 bytes.
constexpr uint32_t kKiB = 1024;
constexpr uint32_t kMiB = 1048576;

// Lets std::visit take one lambda per Field alternative; each alternative needs a matching lambda,
// or the visit does not compile.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

// Adding a key needs a Settings field of one of Field's types. Defaults pass through the same
// Apply path as file text, so they are clamped too. page_nodes has lineNo 0, so SettingsLines
// skips it.
const std::vector<Key>& SettingKeys() {
  // clang-format off
  static const std::vector<Key> keys = {
      // section, name, field, default, clamp, lowest, highest, unit, zeroIsPerCore,
      // unsetText, secret, lineNo, range, description
      {"mysql", "mysql_host", &Settings::mysqlHost, "", Clamp::kNone, 0, 0, 1, false,
       nullptr, false, 1, "at most 127 bytes",
       "Host name or address of the MySQL/MariaDB server."},
      {"mysql", "mysql_port", &Settings::mysqlPort, "3306", Clamp::kNone, 0, 0, 1, false,
       nullptr, false, 1, "integer, no clamp", "TCP port of the server."},
      {"mysql", "mysql_user", &Settings::mysqlUser, "", Clamp::kNone, 0, 0, 1, false,
       nullptr, false, 1, "at most 63 bytes", "Database user."},
      {"mysql", "mysql_passwd", &Settings::mysqlPasswd, "", Clamp::kNone, 0, 0, 1, false,
       "empty", true, 1, "at most 63 bytes", "Its password."},
      {"mysql", "mysql_db", &Settings::mysqlDb, "", Clamp::kNone, 0, 0, 1, false,
       nullptr, false, 1, "at most 63 bytes", "The control system's database"},
      {"mysql", "db_lock", &Settings::dbLockOn, "1", Clamp::kNone, 0, 0, 1, false,
       nullptr, false, 1, "0 = off, any other value = on",
       "On: only the instance that holds the database's named lock"},

      {"ZelStat", "zel_stat_timeval", &Settings::nodeIntervalS, "0", Clamp::kInterval, 0, 0, 1,
       false, "node job off", false, 2, "0 keeps the job off; 1 to 59 become 60",
       "Seconds between two cycles of the node statistics job"},
      {"ZelStat", "domain_stat_timeval", &Settings::domainIntervalS, "0", Clamp::kInterval, 0,
       0, 1, false, "snapshot job off", false, 2, "0 kept; 1 to 59 become 60",
       "Seconds between two cycles of the domain statistics job"},
      {"ZelStat", "offset", &Settings::offsetFactor, "1", Clamp::kNone, 0, 0, 1, false,
       nullptr, false, 2, "whole numbers only; no clamp",
       "Global correction factor for traffic figures"},
      {"ZelStat", "request_zip", &Settings::requestZip, "0", Clamp::kNone, 0, 0, 1, false,
       nullptr, false, 2, "integer",
       "Not 0: requests to the nodes ask for compressed answers"},

      {"ZelStat", "max_requests_in_flight", &Settings::maxRequestsInFlight, "65536",
       Clamp::kRange, 1, 65536, 1, false, nullptr, false, 3, "1 to 65536",
       "Most requests to nodes that one job keeps open at once."},
      {"ZelStat", "max_answer_mb", &Settings::nodeBodyLimit, "64", Clamp::kRange, 1, 256, kMiB,
       false, nullptr, false, 3, "1 to 256 (MiB)",
       "Largest node answer accepted, after decompression"},
      {"ZelStat", "host_idle_cycles", &Settings::hostIdleCycles, "1440", Clamp::kRange, 1,
       1000000, 1, false, nullptr, false, 3, "1 to 1000000",
       "Domain cycles a host may go unlisted by a node before the node's stored entry for it "
       "is dropped"},
      {"ZelStat", "max_new_hosts_per_answer", &Settings::maxNewHostsPerAnswer, "20000",
       Clamp::kRange, 1, 10000000, 1, false, nullptr, false, 3, "1 to 10000000",
       "New hosts one node's answer may add to its stored entries"},
      {"ZelStat", "snapshot_limit", &Settings::snapshotLimit, "1000000", Clamp::kRange, 1,
       10000000, 1, false, nullptr, false, 3, "1 to 10000000",
       "Node and host pairs waiting for `domain_stat_temp` between two flushes."},

      {"ZelStat", "answer_readers", &Settings::answerReaders, "0", Clamp::kRange, 0, 256, 1,
       true, nullptr, false, 4, "0 to 256; 0 = one per core",
       "Threads of each statistics job that read the nodes' answers"},
      {"ZelStat", "max_short_answer_kb", &Settings::shortAnswerLimit, "64", Clamp::kRange, 1,
       1024, kKiB, false, nullptr, false, 4, "1 to 1024 (KiB)",
       "Largest login or realtime answer accepted, after decompression"},
      {"ZelStat", "max_tree_answer_kb", &Settings::treeAnswerLimit, "1024", Clamp::kRange, 64,
       262144, kKiB, false, nullptr, false, 4, "64 to 262144 (KiB)",
       "Largest answer ever read into a JSON document tree"},

      {"status", "listen", &Settings::statusListen, "", Clamp::kNone, 0, 0, 1, false, "off",
       false, 5, "`host:port` or `[IPv6 address]:port`; empty = off",
       "Address of the status listener"},
      // Not shown by -check.
      {"status", "page_nodes", &Settings::pageNodes, "200", Clamp::kStrict, 1, kMaxNodesPerPage,
       1, false, nullptr, false, 0, "1 to 5000; anything but digits: the default",
       "Node rows per page of the status page"},
  };
  // clang-format on
  return keys;
}

namespace {

// Interval keys: 0 keeps the job off; 1..59 (compared unsigned) become 60.
// A negative number wraps to a huge interval and is kept as it is.
uint32_t ClampInterval(int32_t value) {
  uint32_t v = static_cast<uint32_t>(value);
  // Examples: 0 stays 0, 30 becomes 60, 90 stays 90, and -5 becomes 4294967291.
  return (v != 0 && v < 60) ? 60 : v;
}

uint32_t ClampRange(int32_t value, int32_t lowest, int32_t highest) {
  // The comparison is signed, so a negative number is raised to lowest: answer_readers=-3 becomes
  // 0, which then means one reader per core.
  if (value < lowest) return static_cast<uint32_t>(lowest);
  if (value > highest) return static_cast<uint32_t>(highest);
  return static_cast<uint32_t>(value);
}

bool AllDigits(const std::string& text) {
  // An empty text also passes here; kStrict checks for emptiness separately.
  return text.find_first_not_of("0123456789") == std::string::npos;
}

// The number text stands for, clamped as key says and in bytes where the
// key counts KiB or MiB.
uint32_t ClampedNumber(const Key& key, const std::string& text) {
  switch (key.clamp) {
    case Clamp::kNone:
      return static_cast<uint32_t>(DecimalToInt32(text.c_str()));
    case Clamp::kInterval:
      return ClampInterval(DecimalToInt32(text.c_str()));
    case Clamp::kStrict: {
      // Six digits at most keeps the number far below int32 overflow and rejects signs and blanks.
      // For example, "12a" and "1234567" both fall back to "200", while "000300" reads 300.
      const bool valid = !text.empty() && text.size() <= 6 && AllDigits(text);
      return ClampRange(DecimalToInt32(valid ? text.c_str() : key.defaultText), key.lowest,
                        key.highest);
    }
    case Clamp::kRange:
      break;
  }
  // kRange keys end up here. For the shown ranges the product with unit fits in uint32: 256 *
  // 1048576 and 262144 * 1024 both give 268435456.
  const uint32_t n = ClampRange(DecimalToInt32(text.c_str()), key.lowest, key.highest);
  // Only answer_readers sets zeroIsPerCore. An empty or non-numeric text also reads as 0, so it
  // too gets one reader per core.
  if (n == 0 && key.zeroIsPerCore) return DefaultAnswerReaders();
  return n * key.unit;
}

void Apply(const Key& key, const std::string& text, Settings* s) {
  // Text fields are cut by CopyField. int32 and double fields are read unclamped, and a double
  // reads as an integer, so "1.5" gives 1. A bool is true for any nonzero number, so "abc" gives
  // false.
  std::visit(Overloaded{
                 [&](char(Settings::*field)[128]) { CopyField(s->*field, text); },
                 [&](char(Settings::*field)[64]) { CopyField(s->*field, text); },
                 [&](std::string Settings::*field) { s->*field = text; },
                 [&](int32_t Settings::*field) { s->*field = DecimalToInt32(text.c_str()); },
                 [&](uint32_t Settings::*field) { s->*field = ClampedNumber(key, text); },
                 [&](size_t Settings::*field) { s->*field = ClampedNumber(key, text); },
                 [&](double Settings::*field) {
                   s->*field = static_cast<double>(DecimalToInt32(text.c_str()));
                 },
                 [&](bool Settings::*field) { s->*field = DecimalToInt32(text.c_str()) != 0; },
             },
             key.field);
}

// The value of key in s as -check shows it, and whether it is unset (0 or
// empty).
std::string ValueText(const Key& key, const Settings& s, bool* unset) {
  std::string text;
  // Size fields are divided back by unit, so -check shows the file's number: 67108864 / 1048576
  // gives 64.
  std::visit(Overloaded{
                 [&](char(Settings::*field)[128]) { text = s.*field; },
                 [&](char(Settings::*field)[64]) { text = s.*field; },
                 [&](std::string Settings::*field) { text = s.*field; },
                 [&](int32_t Settings::*field) { text = std::to_string(s.*field); },
                 [&](uint32_t Settings::*field) { text = std::to_string(s.*field / key.unit); },
                 [&](size_t Settings::*field) { text = std::to_string(s.*field / key.unit); },
                 [&](double Settings::*field) {
                   char number[64];
                   // The value is always whole, since Apply only stores integers, so "%.0f" prints
                   // it without a fraction.
                   snprintf(number, sizeof(number), "%.0f", s.*field);
                   text = number;
                 },
                 [&](bool Settings::*field) { text = s.*field ? "1" : "0"; },
             },
             key.field);
  *unset = text.empty() || text == "0";
  return text;
}

std::string Shown(const Key& key, const Settings& s) {
  bool unset = false;
  const std::string value = ValueText(key, s, &unset);
  // The secret check runs before the unset check, so any stored password is masked. An empty one
  // falls through and prints as "(empty)".
  if (key.secret && !value.empty()) return "********";
  if (!unset || key.unsetText == nullptr) return value;
  // Examples: nodeIntervalS 0 shows "0 (node job off)", and an empty statusListen shows "(off)".
  return value.empty() ? std::string("(") + key.unsetText + ")"
                       : value + " (" + key.unsetText + ")";
}

}  // namespace

}  // namespace config

Settings::Settings() {
  for (const config::Key& key : config::SettingKeys()) {
    // Each field gets its default through Apply, so a Settings built without a file matches one
    // loaded from an empty file.
    config::Apply(key, key.defaultText, this);
  }
}

uint32_t DefaultAnswerReaders() {
  const unsigned cores = std::thread::hardware_concurrency();
  // hardware_concurrency returns 0 when the count is unknown, which becomes 1. The cap of 256
  // matches the highest value answer_readers accepts.
  return cores == 0 ? 1 : (cores > 256 ? 256 : cores);
}

Settings LoadSettings(const std::string& iniPath) {
  const platform::ProfileReader ini(iniPath);
  Settings s;
  for (const config::Key& key : config::SettingKeys()) {
    // GetString returns defaultText for a missing file, section or key, so such a key ends at its
    // default.
    config::Apply(key, ini.GetString(key.section, key.name, key.defaultText), &s);
  }
  return s;
}

std::vector<std::string> SettingsLines(const Settings& s) {
  std::vector<std::string> lines;
  int lineNo = 0;
  for (const config::Key& key : config::SettingKeys()) {
    // Keys with lineNo 0 are left out of -check entirely.
    if (key.lineNo == 0) continue;
    // A header starts whenever lineNo changes, so keys sharing a line must be adjacent in the
    // table. lines.back() is never empty-accessed because the first shown key always pushes a
    // header first.
    if (key.lineNo != lineNo) {
      lineNo = key.lineNo;
      lines.push_back(std::string("[") + key.section + "]");
    }
    // Gives lines such as "[mysql] mysql_host=db mysql_port=3306 …".
    lines.back() += std::string(" ") + key.name + "=" + config::Shown(key, s);
  }
  return lines;
}
