// Where the configuration file is (<program dir>config/davoruv.ini), and the
// small text and time helpers every subsystem shares. The settings and the
// table of their keys are in config/settings.h.
//
// Thread safety: pure functions; any thread.
#ifndef DAVORUV_CONFIG_CONFIG_H_
#define DAVORUV_CONFIG_CONFIG_H_

#include <cstring>
#include <cstdint>
#include <string>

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
