/*
 * Loads a settings file once. The constructor reads the raw bytes, DecodeFile turns a UTF-8 or
 * byte-order-marked UTF-16 file into UTF-8, and Parse splits it into section, key and value
 * entries in file order. Lookups scan those entries linearly with ASCII case-insensitive names and
 * return the first match cut to kProfileValueChars characters, or the cut default.
 */
#include "platform/ini_reader.h"

#include <strings.h>

#include <fstream>
#include <iterator>

namespace platform {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool SameName(const std::string& a, const std::string& b) {
  // Sizes are compared first, so strncasecmp only sees names of equal length.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

void AppendUtf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes the raw file into UTF-8 text according to its byte-order mark.
std::string DecodeFile(const std::string& raw) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(raw[i]); };
  if (raw.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) {
    return raw.substr(3);
  }
  if (raw.size() >= 2 && ((byte(0) == 0xFF && byte(1) == 0xFE) ||
                          (byte(0) == 0xFE && byte(1) == 0xFF))) {
    bool little = byte(0) == 0xFF;
    std::u16string wide;
    wide.reserve(raw.size() / 2);
    // The i + 1 < size test drops a trailing odd byte.
    for (size_t i = 2; i + 1 < raw.size(); i += 2) {
      unsigned lo = little ? byte(i) : byte(i + 1);
      unsigned hi = little ? byte(i + 1) : byte(i);
      wide.push_back(static_cast<char16_t>(lo | (hi << 8)));
    }
    return WideToNarrow(wide);
  }
  return raw;
}

}  // namespace

std::string WideToNarrow(const std::u16string& wide) {
  std::string out;
  out.reserve(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    uint32_t c = wide[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() &&
        wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
      // Joins a high and a low surrogate: 0xD83D then 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200
      // = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUtf8(c, &out);
  }
  return out;
}

std::string CutToChars(const std::string& text, size_t maxChars) {
  size_t chars = 0;
  size_t i = 0;
  while (i < text.size()) {
    // Checked before each character, so a maxChars of 0 returns empty, and text of at most
    // maxChars characters comes back whole.
    if (chars == maxChars) return text.substr(0, i);
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the expected length, but only the continuation bytes that follow are
    // consumed, so a stray continuation byte or a short sequence counts as one character and the
    // loop always advances.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    size_t j = 1;
    while (j < len && i + j < text.size() &&
           (static_cast<unsigned char>(text[i + j]) & 0xC0) == 0x80) {
      ++j;
    }
    i += j;
    ++chars;
  }
  return text;
}

ProfileReader::ProfileReader(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A read error leaves loaded_ false and no entries, the same as a missing file.
  if (in.bad()) return;
  loaded_ = true;
  Parse(DecodeFile(raw));
}

void ProfileReader::Parse(const std::string& text) {
  std::string section;
  bool inSection = false;
  size_t pos = 0;
  // The <= reads a last line that has no newline; a final newline yields one more empty line,
  // which is skipped.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = Trim(text.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      // Without a closing bracket, the rest of the line becomes the section name.
      section = Trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
      inSection = true;
      continue;
    }
    size_t eq = line.find('=');
    // Lines before the first section header, and lines without '=', are ignored; the key ends at
    // the first '=', so a value may contain '='.
    if (!inSection || eq == std::string::npos) continue;
    entries_.push_back({section, Trim(line.substr(0, eq)), Trim(line.substr(eq + 1))});
  }
}

bool ProfileReader::IsCut(const std::string& section, const std::string& key) const {
  for (const Entry& e : entries_) {
    if (SameName(e.section, section) && SameName(e.key, key)) {
      // True only when cutting removed something from the stored value.
      return CutToChars(e.value, kProfileValueChars) != e.value;
    }
  }
  return false;
}

std::string ProfileReader::GetString(const std::string& section, const std::string& key,
                                     const std::string& defaultValue) const {
  for (const Entry& e : entries_) {
    if (SameName(e.section, section) && SameName(e.key, key)) {
      return CutToChars(e.value, kProfileValueChars);
    }
  }
  return CutToChars(defaultValue, kProfileValueChars);
}

}  // namespace platform
