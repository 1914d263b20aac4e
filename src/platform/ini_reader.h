// ProfileReader: reads an INI file the way the service's settings have always
// been read: section and key names match without regard to ASCII case, blanks
// around a value are dropped, a value is cut to 128 characters, and anything
// missing (file, section, key) yields the caller's default. The file may be
// UTF-8 (with or without a byte-order mark) or UTF-16 with a byte-order mark;
// values come out as UTF-8.
//
// Thread safety: const methods may be called from any thread.
#ifndef DAVORUV_PLATFORM_INI_READER_H_
#define DAVORUV_PLATFORM_INI_READER_H_

#include <string>
#include <vector>

namespace platform {

constexpr size_t kProfileValueChars = 128;

class ProfileReader {
 public:
  // Reads the whole file now; an unreadable file behaves as an empty one.
  explicit ProfileReader(const std::string& path);

  bool loaded() const { return loaded_; }

  std::string GetString(const std::string& section, const std::string& key,
                        const std::string& defaultValue) const;
  // True when key's value is longer than kProfileValueChars characters, so
  // that GetString returns it cut.
  bool IsCut(const std::string& section, const std::string& key) const;

 private:
  struct Entry {
    std::string section;
    std::string key;
    std::string value;
  };
  void Parse(const std::string& text);

  bool loaded_ = false;
  std::vector<Entry> entries_;  // in file order; the first match wins
};

// UTF-16 (native order) to UTF-8. Unpaired surrogates become U+FFFD.
std::string WideToNarrow(const std::u16string& wide);

// Cuts UTF-8 text after its first maxChars characters; a byte that is not
// valid UTF-8 counts as one character.
std::string CutToChars(const std::string& text, size_t maxChars);

}  // namespace platform

#endif  // DAVORUV_PLATFORM_INI_READER_H_
