// Feeds arbitrary bytes (NULs and bytes above 127 included) to UrlEncode,
// the encoder of form values such as the node password. Checks that the
// result uses only the unreserved characters and %XX escapes with upper-case
// hex, that a space is %20, and that decoding it gives back exactly the
// input bytes.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "http/request.h"

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         (c != '\0' && strchr("-_.!~*'()", c) != nullptr);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower case is not what the encoder writes
}

std::string Decode(const std::string& encoded) {
  std::string out;
  for (size_t i = 0; i < encoded.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(encoded[i]);
    if (c != '%') {
      FuzzCheck(Unreserved(c), "reserved character left unencoded");
      out.push_back(static_cast<char>(c));
      continue;
    }
    FuzzCheck(i + 2 < encoded.size(), "truncated escape");
    const int hi = HexValue(encoded[i + 1]);
    const int lo = HexValue(encoded[i + 2]);
    FuzzCheck(hi >= 0 && lo >= 0, "escape is not two upper-case hex digits");
    const unsigned char byte = static_cast<unsigned char>(hi * 16 + lo);
    FuzzCheck(!Unreserved(byte), "unreserved character was escaped");
    out.push_back(static_cast<char>(byte));
    i += 2;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const std::string encoded = http::UrlEncode(bytes, size);
  FuzzCheck(Decode(encoded) == std::string(bytes, size), "decoding does not give the input back");
  FuzzCheck(encoded.find('+') == std::string::npos, "a space became '+'");
  return 0;
}
