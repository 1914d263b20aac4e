/*
 * Checks the settings loader against an independent table that maps each key to its section and to
 * the field it fills. Every test writes a temporary ini file through ConfigFile, loads it with
 * LoadSettings, and compares fields rendered as text. Fields() supplies that rendering, and
 * Cases() supplies, for every key, its absent default, its range ends, its clamps and non-numeric
 * input. Further tests cover section and letter-case matching, that the table and
 * config::SettingKeys() list the same keys, and the lines SettingsLines prints. The last part
 * reads the key tables in docs/configuration.md and cross-checks them against SettingKeys in both
 * directions.
 */
#include "config/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Holds a scratch file for as long as the object lives. A temporary passed as
// LoadSettings(ConfigFile(...).path()) survives until the end of the full expression, so the file
// still exists while it is loaded.
class ConfigFile {
 public:
  explicit ConfigFile(const std::string& text) {
    char name[] = "/tmp/davoruv-settings-XXXXXX";
    // mkstemp fills in the XXXXXX and creates the file. The descriptor is closed at once, and the
    // ofstream reopens the file by name to write the text.
    const int fd = mkstemp(name);
    close(fd);
    path_ = name;
    std::ofstream(path_) << text;
  }
  ~ConfigFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Which field each key fills, as the rest of the service reads it: written
// here independently of the key table, so a key bound to the wrong field
// shows.
struct FieldOf {
  const char* section;
  // Renders the field as text, so string and numeric fields of any type compare the same way.
  std::function<std::string(const Settings&)> value;
};
template <typename T>
std::function<std::string(const Settings&)> Number(T Settings::*field) {
  return [field](const Settings& s) {
    std::ostringstream out;
    out << s.*field;
    return out.str();
  };
}
// Built once on first use and shared by every test.
const std::map<std::string, FieldOf>& Fields() {
  static const std::map<std::string, FieldOf> fields = {
      {"mysql_host", {"mysql", [](const Settings& s) { return std::string(s.mysqlHost); }}},
      {"mysql_user", {"mysql", [](const Settings& s) { return std::string(s.mysqlUser); }}},
      {"mysql_passwd", {"mysql", [](const Settings& s) { return std::string(s.mysqlPasswd); }}},
      {"mysql_db", {"mysql", [](const Settings& s) { return std::string(s.mysqlDb); }}},
      {"mysql_port", {"mysql", Number(&Settings::mysqlPort)}},
      {"db_lock", {"mysql", Number(&Settings::dbLockOn)}},
      {"zel_stat_timeval", {"ZelStat", Number(&Settings::nodeIntervalS)}},
      {"domain_stat_timeval", {"ZelStat", Number(&Settings::domainIntervalS)}},
      {"offset", {"ZelStat", Number(&Settings::offsetFactor)}},
      {"request_zip", {"ZelStat", Number(&Settings::requestZip)}},
      {"max_requests_in_flight", {"ZelStat", Number(&Settings::maxRequestsInFlight)}},
      {"max_answer_mb", {"ZelStat", Number(&Settings::nodeBodyLimit)}},
      {"host_idle_cycles", {"ZelStat", Number(&Settings::hostIdleCycles)}},
      {"max_new_hosts_per_answer", {"ZelStat", Number(&Settings::maxNewHostsPerAnswer)}},
      {"snapshot_limit", {"ZelStat", Number(&Settings::snapshotLimit)}},
      {"answer_readers", {"ZelStat", Number(&Settings::answerReaders)}},
      {"max_short_answer_kb", {"ZelStat", Number(&Settings::shortAnswerLimit)}},
      {"max_tree_answer_kb", {"ZelStat", Number(&Settings::treeAnswerLimit)}},
      {"listen", {"status", [](const Settings& s) { return s.statusListen; }}},
      {"page_nodes", {"status", Number(&Settings::pageNodes)}},
  };
  return fields;
}

// hardware_concurrency may return 0, so the value is clamped to 1..256. The answer_readers cases
// expect the same value when the key is absent or 0, and expect 256 when it is set to 257.
std::string Cores() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::to_string(std::min(256u, std::max(1u, cores)));
}

struct Case {
  const char* key;
  std::optional<std::string> value;  // none: the key is absent
  std::string expected;
};

// Every key: its default, both ends of its range, the clamps, and text
// that is no number.
const std::vector<Case>& Cases() {
  // Byte-sized keys are given in MB or KB: max_answer_mb 16 is 16 * 1048576 = 16777216 bytes, and
  // max_short_answer_kb 8 is 8192. A value of 4294967297 is 2^32 + 1, which would become 1 if cut
  // to 32 bits, so the expected caps show that it saturates. domain_stat_timeval "-5" is stored as
  // 2^32 - 5 = 4294967291.
  static const std::vector<Case> cases = {
      {"mysql_host", std::nullopt, ""},
      {"mysql_host", "db1", "db1"},
      {"mysql_host", std::string(200, 'h'), std::string(127, 'h')},  // 128 read, 127 kept
      {"mysql_user", std::nullopt, ""},
      {"mysql_user", std::string(100, 'u'), std::string(63, 'u')},
      {"mysql_passwd", std::nullopt, ""},
      {"mysql_passwd", "  secret ", "secret"},
      {"mysql_db", std::nullopt, ""},
      {"mysql_db", "cdn", "cdn"},
      {"mysql_port", std::nullopt, "3306"},
      {"mysql_port", "abc", "0"},
      {"mysql_port", "13306", "13306"},
      {"mysql_port", "99999999999", "2147483647"},  // saturates, no UB
      {"db_lock", std::nullopt, "1"},
      {"db_lock", "0", "0"},
      {"db_lock", "5", "1"},
      {"db_lock", "abc", "0"},
      {"zel_stat_timeval", std::nullopt, "0"},  // absent: off
      {"zel_stat_timeval", "30", "60"},
      {"zel_stat_timeval", "1", "60"},
      {"zel_stat_timeval", "60", "60"},
      {"zel_stat_timeval", "61", "61"},
      {"zel_stat_timeval", "0", "0"},
      {"zel_stat_timeval", "abc", "0"},
      {"domain_stat_timeval", std::nullopt, "0"},
      {"domain_stat_timeval", "59", "60"},
      {"domain_stat_timeval", "-5", "4294967291"},  // wraps, not raised
      {"offset", std::nullopt, "1"},
      {"offset", "2", "2"},
      {"offset", "1.9", "1"},
      {"offset", "abc", "0"},
      {"request_zip", std::nullopt, "0"},
      {"request_zip", "1", "1"},
      {"max_requests_in_flight", std::nullopt, "65536"},
      {"max_requests_in_flight", "8", "8"},
      {"max_requests_in_flight", "0", "1"},
      {"max_requests_in_flight", "-1", "1"},
      {"max_requests_in_flight", "65536", "65536"},
      {"max_requests_in_flight", "65537", "65536"},
      {"max_requests_in_flight", "4294967297", "65536"},  // must not wrap to 1
      {"max_answer_mb", std::nullopt, "67108864"},
      {"max_answer_mb", "16", "16777216"},
      {"max_answer_mb", "0", "1048576"},
      {"max_answer_mb", "-64", "1048576"},
      {"max_answer_mb", "256", "268435456"},
      {"max_answer_mb", "257", "268435456"},
      {"max_answer_mb", "4294967297", "268435456"},
      {"host_idle_cycles", std::nullopt, "1440"},
      {"host_idle_cycles", "5", "5"},
      {"host_idle_cycles", "0", "1"},
      {"host_idle_cycles", "-5", "1"},
      {"host_idle_cycles", "1000000", "1000000"},
      {"host_idle_cycles", "1000001", "1000000"},
      {"host_idle_cycles", "4294967297", "1000000"},
      {"max_new_hosts_per_answer", std::nullopt, "20000"},
      {"max_new_hosts_per_answer", "300", "300"},
      {"max_new_hosts_per_answer", "0", "1"},
      {"max_new_hosts_per_answer", "-20000", "1"},
      {"max_new_hosts_per_answer", "10000000", "10000000"},
      {"max_new_hosts_per_answer", "10000001", "10000000"},
      {"max_new_hosts_per_answer", "4294967297", "10000000"},
      {"snapshot_limit", std::nullopt, "1000000"},
      {"snapshot_limit", "1000", "1000"},
      {"snapshot_limit", "0", "1"},
      {"snapshot_limit", "-2147483648", "1"},
      {"snapshot_limit", "10000000", "10000000"},
      {"snapshot_limit", "10000001", "10000000"},
      {"snapshot_limit", "4294967297", "10000000"},
      {"answer_readers", std::nullopt, Cores()},  // 0: one per core
      {"answer_readers", "0", Cores()},
      {"answer_readers", "1", "1"},
      {"answer_readers", "3", "3"},
      {"answer_readers", "257", "256"},
      {"max_short_answer_kb", std::nullopt, "65536"},
      {"max_short_answer_kb", "8", "8192"},
      {"max_short_answer_kb", "0", "1024"},
      {"max_short_answer_kb", "1025", "1048576"},
      {"max_tree_answer_kb", std::nullopt, "1048576"},
      {"max_tree_answer_kb", "512", "524288"},
      {"max_tree_answer_kb", "0", "65536"},
      {"max_tree_answer_kb", "4294967297", "268435456"},
      {"listen", std::nullopt, ""},  // no listener
      {"listen", " 127.0.0.1:9531 ", "127.0.0.1:9531"},
      {"page_nodes", std::nullopt, "200"},
      {"page_nodes", "50", "50"},
      {"page_nodes", "0", "1"},
      {"page_nodes", "99999", "5000"},
      {"page_nodes", "x", "200"},
      {"page_nodes", "-5", "200"},
      {"page_nodes", "", "200"},
      {"page_nodes", "12345678901234567890", "200"},
  };
  return cases;
}

// Each key alone in its section: it takes its value (clamped), and every
// other key keeps its default.
TEST(SettingsTest, EachKeyTakesItsDefaultRangeAndClamp) {
  // A default-built Settings is the reference for every key the file does not set.
  const Settings defaults;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value.value_or("(absent)"));
    const FieldOf& field = Fields().at(c.key);
    // For an absent key the file holds only the section header.
    const std::string line = c.value ? std::string(c.key) + "=" + *c.value + "\n" : "";
    const Settings loaded =
        LoadSettings(ConfigFile(std::string("[") + field.section + "]\n" + line).path());
    EXPECT_EQ(field.value(loaded), c.expected);
    for (const auto& other : Fields()) {
      if (other.first == c.key) continue;
      // Each of the other keys must still equal its default, so a key that writes into the wrong
      // field fails here as well as in its own check.
      EXPECT_EQ(other.second.value(loaded), other.second.value(defaults)) << other.first;
    }
  }
}

// A missing file, and a default-built value, hold every key's default.
TEST(SettingsTest, WithoutAFileEveryKeyHasItsDefault) {
  const Settings missing = LoadSettings("/nonexistent/davoruv.ini");
  const Settings built;
  for (const Case& c : Cases()) {
    // Only the cases with an absent value carry the default the missing file and the default-built
    // value must show.
    if (c.value) continue;
    EXPECT_EQ(Fields().at(c.key).value(missing), c.expected) << c.key;
    EXPECT_EQ(Fields().at(c.key).value(built), c.expected) << c.key;
  }
}

// The listen and zel_stat_timeval lines in [mysql] must be ignored because neither key belongs to
// that section. [Status] and [ZELSTAT] must match despite their letter case, and spaces around
// names and values are trimmed. 120 is above the 60 s floor, so it is kept as written.
TEST(SettingsTest, NamesMatchWithoutLetterCaseAndOnlyInTheirSection) {
  const Settings s = LoadSettings(
      ConfigFile("[mysql]\nlisten=wrong:1\nzel_stat_timeval=300\n"
                 "[Status]\n listen = 127.0.0.1:9531 \n[ZELSTAT]\nZEL_STAT_TIMEVAL =  120  \n")
          .path());
  EXPECT_EQ(s.statusListen, "127.0.0.1:9531");
  EXPECT_EQ(s.nodeIntervalS, 120u);
}

// Every key of the table has a case above, and each key once.
TEST(SettingsTest, TheTestKnowsEveryKey) {
  std::set<std::string> names;
  for (const config::Key& key : config::SettingKeys()) {
    // insert reports false for a name it already holds, which exposes a key listed twice in the
    // table.
    EXPECT_TRUE(names.insert(key.name).second) << key.name << " twice";
    ASSERT_TRUE(Fields().count(key.name)) << key.name;
    EXPECT_STREQ(Fields().at(key.name).section, key.section) << key.name;
  }
  // Together with the loop above, equal sizes mean Fields() holds no key that the table lacks.
  EXPECT_EQ(names.size(), Fields().size());
}

// The constants other pieces take as defaults are the table's.
TEST(SettingsTest, DefaultConstantsAreTheTableDefaults) {
  const Settings s;
  EXPECT_EQ(s.maxRequestsInFlight, kDefaultRequestsInFlight);
  EXPECT_EQ(s.snapshotLimit, kDefaultSnapshotLimit);
  EXPECT_EQ(s.nodeBodyLimit, kDefaultNodeBodyLimitBytes);
  EXPECT_EQ(s.shortAnswerLimit, kDefaultShortAnswerLimitBytes);
  EXPECT_EQ(s.treeAnswerLimit, kDefaultTreeAnswerLimitBytes);
  EXPECT_EQ(s.pageNodes, kDefaultNodesPerPage);
  // The default reader count follows the core count, clamped the same way as in Cores().
  EXPECT_EQ(std::to_string(s.answerReaders), Cores());
}

// What -check prints of the settings.
TEST(SettingsTest, LinesShowTheEffectiveSettings) {
  // Password values are masked: an empty one prints "(empty)", a set one "********". An interval
  // of 0 is annotated as its job being off, and listen prints "(off)" when empty. The second case
  // shows clamping in the printed values: db_lock 7 becomes 1, zel_stat_timeval 5 becomes 60,
  // max_requests_in_flight 0 becomes 1 and max_answer_mb 999 becomes 256. offset -3 and
  // request_zip 2 are printed as given.
  const std::string cores = Cores();
  const struct {
    const char* name;
    std::string file;
    std::vector<std::string> lines;
  } cases[] = {
      {"defaults",
       "",
       {"[mysql] mysql_host= mysql_port=3306 mysql_user= mysql_passwd=(empty) mysql_db= "
        "db_lock=1",
        "[ZelStat] zel_stat_timeval=0 (node job off) domain_stat_timeval=0 (snapshot job off) "
        "offset=1 request_zip=0",
        "[ZelStat] max_requests_in_flight=65536 max_answer_mb=64 host_idle_cycles=1440 "
        "max_new_hosts_per_answer=20000 snapshot_limit=1000000",
        "[ZelStat] answer_readers=" + cores + " max_short_answer_kb=64 max_tree_answer_kb=1024",
        "[status] listen=(off)"}},
      {"set and clamped",
       "[mysql]\nmysql_host=db\nmysql_port=3307\nmysql_user=stat\nmysql_passwd=secret\n"
       "mysql_db=cdn\ndb_lock=7\n[ZelStat]\nzel_stat_timeval=5\ndomain_stat_timeval=90\n"
       "offset=-3\nrequest_zip=2\nmax_requests_in_flight=0\nmax_answer_mb=999\n"
       "host_idle_cycles=7\nmax_new_hosts_per_answer=8\nsnapshot_limit=9\nanswer_readers=3\n"
       "max_short_answer_kb=2\nmax_tree_answer_kb=100\n[status]\nlisten=[::1]:9531\n"
       "page_nodes=7\n",
       {"[mysql] mysql_host=db mysql_port=3307 mysql_user=stat mysql_passwd=******** "
        "mysql_db=cdn db_lock=1",
        "[ZelStat] zel_stat_timeval=60 domain_stat_timeval=90 offset=-3 request_zip=2",
        "[ZelStat] max_requests_in_flight=1 max_answer_mb=256 host_idle_cycles=7 "
        "max_new_hosts_per_answer=8 snapshot_limit=9",
        "[ZelStat] answer_readers=3 max_short_answer_kb=2 max_tree_answer_kb=100",
        "[status] listen=[::1]:9531"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SettingsLines(LoadSettings(ConfigFile(c.file).path())), c.lines);
  }
}

// ---------------------------------------------------------------------------
// docs/configuration.md and the table

struct DocRow {
  std::string section;
  std::string key;
  std::string defaultText;
  std::string range;
  std::string meaning;
};

// Cells of a table row "| a | b |", trimmed.
std::vector<std::string> Cells(const std::string& line) {
  std::vector<std::string> cells;
  size_t start = 1;
  for (size_t bar = line.find('|', start); bar != std::string::npos;
       start = bar + 1, bar = line.find('|', start)) {
    std::string cell = line.substr(start, bar - start);
    cell.erase(0, cell.find_first_not_of(' '));
    cell.erase(cell.find_last_not_of(' ') + 1);
    cells.push_back(cell);
  }
  return cells;
}

// The rows of the key tables under "## Section `name`" headings whose
// section the key table knows.
std::vector<DocRow> DocumentedKeys(std::set<std::string>* sections) {
  std::ifstream in(std::string(DAVORUV_SOURCE_DIR) + "/docs/configuration.md");
  EXPECT_TRUE(in.good());
  std::set<std::string> known;
  for (const config::Key& key : config::SettingKeys()) known.insert(key.section);
  std::vector<DocRow> rows;
  std::string section;
  std::string line;
  while (std::getline(in, line)) {
    // Every "## " heading resets the section. For "## Section `mysql`", the prefix and the closing
    // backtick are cut off, leaving "mysql". Any other heading, or a section the key table does
    // not know, clears the section so the rows under it are skipped.
    if (line.rfind("## ", 0) == 0) {
      const std::string prefix = "## Section `";
      section = line.rfind(prefix, 0) == 0 ? line.substr(prefix.size(), line.size() - prefix.size() - 1) : "";
      if (!known.count(section)) section.clear();
      if (!section.empty()) sections->insert(section);
      continue;
    }
    // Only rows whose first cell starts with a backtick are key rows; the header and separator
    // rows are skipped.
    if (section.empty() || line.rfind("| `", 0) != 0) continue;
    const std::vector<std::string> cells = Cells(line);
    if (cells.size() != 4) {
      ADD_FAILURE() << "not a row of key, default, range, meaning: " << line;
      continue;
    }
    // Strips the backticks from the key cell, turning "`mysql_port`" into mysql_port.
    rows.push_back({section, cells[0].substr(1, cells[0].size() - 2), cells[1], cells[2], cells[3]});
  }
  return rows;
}

TEST(SettingsDocsTest, EveryKeyIsDocumentedWithItsDefaultAndRange) {
  std::set<std::string> sections;
  const std::vector<DocRow> rows = DocumentedKeys(&sections);
  for (const config::Key& key : config::SettingKeys()) {
    SCOPED_TRACE(std::string("[") + key.section + "] " + key.name);
    EXPECT_TRUE(sections.count(key.section)) << "no section in the documentation";
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const DocRow& r) {
      return r.section == key.section && r.key == key.name;
    });
    ASSERT_NE(row, rows.end()) << "not documented";
    // An empty default in the key table is written as "empty" in the documentation.
    EXPECT_EQ(row->defaultText, key.defaultText[0] == '\0' ? "empty" : key.defaultText);
    // The documented range only has to contain the table's range text, and the meaning only has to
    // begin with the table's description.
    EXPECT_NE(row->range.find(key.range), std::string::npos) << row->range;
    EXPECT_EQ(row->meaning.rfind(key.description, 0), 0u) << row->meaning;
  }
  // The reverse check: every documented row must name a key that exists in the table, in the same
  // section.
  for (const DocRow& row : rows) {
    const bool inTable = std::any_of(
        config::SettingKeys().begin(), config::SettingKeys().end(), [&](const config::Key& key) {
          return row.section == key.section && row.key == key.name;
        });
    EXPECT_TRUE(inTable) << "documented but not a key: [" << row.section << "] " << row.key;
  }
}

}  // namespace
