/*
 * Checks ProfileReader lookups against scratch files: sections and keys match without regard to
 * case, values are trimmed, and the default comes back for a missing file, section or key. Values
 * are cut to 128 characters rather than bytes, and UTF-16 and UTF-8 byte order marks are read.
 * WideToNarrow's UTF-16 to UTF-8 conversion is checked too.
 */
#include "platform/ini_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// Writes the given bytes to a unique scratch file and unlinks it when destroyed; the mkstemp
// descriptor is closed and the file is rewritten in binary mode so the bytes land unchanged.
class IniFile {
 public:
  explicit IniFile(const std::string& bytes) {
    char name[] = "/tmp/davoruv-ini-XXXXXX";
    int fd = mkstemp(name);
    path_ = name;
    close(fd);
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  ~IniFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Prepends the little-endian byte order mark and writes each 16-bit unit low byte first.
std::string Utf16Le(const std::u16string& text) {
  std::string out = "\xFF\xFE";
  for (char16_t c : text) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

TEST(ProfileReaderTest, LooksUpLikeThePlatformReader) {
  // Line endings are mixed, and a later [mysql] section repeats mysql_host; the cases expect the
  // value from the first such section.
  IniFile file(
      "; comment line\r\n"
      "[MySQL]\r\n"
      "  MYSQL_HOST =   db.example.com  \r\n"
      "mysql_port=3307\r\n"
      "empty=\r\n"
      "[ZelStat]\n"
      "zel_stat_timeval=30\n"
      "mysql_host=not-this-one\n"
      "[mysql]\n"
      "mysql_host=second-section\n");
  platform::ProfileReader ini(file.path());
  ASSERT_TRUE(ini.loaded());
  struct Case {
    const char* section;
    const char* key;
    const char* expected;
  } cases[] = {
      {"mysql", "mysql_host", "db.example.com"},  // case-blind, blanks dropped
      {"MYSQL", "Mysql_Port", "3307"},
      {"mysql", "empty", ""},                    // present but empty: not the default
      {"zelstat", "zel_stat_timeval", "30"},
      {"zelstat", "mysql_host", "not-this-one"},  // keys belong to their section
      {"mysql", "missing", "dflt"},
      {"nosuchsection", "mysql_host", "dflt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ini.GetString(c.section, c.key, "dflt"), c.expected) << c.section << "/" << c.key;
  }
}

TEST(ProfileReaderTest, MissingFileGivesDefaults) {
  platform::ProfileReader ini("/nonexistent/dir/davoruv.ini");
  EXPECT_FALSE(ini.loaded());
  EXPECT_EQ(ini.GetString("mysql", "mysql_port", "3306"), "3306");
}

TEST(ProfileReaderTest, CutsValuesTo128Characters) {
  std::string longValue(300, 'x');
  std::string umlauts;
  // 200 two-byte characters make 400 bytes, and the expected result is 256 bytes, which is 128
  // characters.
  for (int i = 0; i < 200; ++i) umlauts += "\xC3\xA4";  // 'ä' in UTF-8
  IniFile file("[s]\nlong=" + longValue + "\nwide=" + umlauts + "\n");
  platform::ProfileReader ini(file.path());
  EXPECT_EQ(ini.GetString("s", "long", ""), std::string(128, 'x'));
  // Characters, not bytes: 128 umlauts are 256 bytes, none cut in half.
  std::string wide = ini.GetString("s", "wide", "");
  EXPECT_EQ(wide.size(), 256u);
  EXPECT_EQ(wide, umlauts.substr(0, 256));
}

TEST(ProfileReaderTest, ReadsUtf16AndUtf8ByteOrderMarks) {
  // The UTF-16 file's non-ASCII character comes back as its two UTF-8 bytes.
  IniFile utf16(Utf16Le(u"[mysql]\r\nmysql_user=m\u00fcller\r\n"));
  EXPECT_EQ(platform::ProfileReader(utf16.path()).GetString("mysql", "mysql_user", ""),
            "m\xC3\xBCller");
  // The UTF-8 mark is skipped, so the first line still reads as the [mysql] header.
  IniFile utf8("\xEF\xBB\xBF[mysql]\nmysql_user=root\n");
  EXPECT_EQ(platform::ProfileReader(utf8.path()).GetString("mysql", "mysql_user", ""), "root");
}

TEST(WideToNarrowTest, ConvertsPairsAndReplacesLoneSurrogates) {
  EXPECT_EQ(platform::WideToNarrow(u"a\u00e4\u20ac"), "a\xC3\xA4\xE2\x82\xAC");
  // A character outside the 16-bit range, stored as a surrogate pair, becomes one four-byte UTF-8
  // sequence.
  EXPECT_EQ(platform::WideToNarrow(u"\U0001F600"), "\xF0\x9F\x98\x80");
  std::u16string lone = u"x";
  // An unpaired high surrogate is replaced by the three bytes of U+FFFD.
  lone.push_back(static_cast<char16_t>(0xD800));
  EXPECT_EQ(platform::WideToNarrow(lone), "x\xEF\xBF\xBD");
  EXPECT_EQ(platform::WideToNarrow(u""), "");
}

}  // namespace
