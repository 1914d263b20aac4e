// Prints the systemd unit that "davoruv -install" writes for an executable
// path, so the packaged unit is made by the same code and cannot drift from
// it. Used by the build (packaging/CMakeLists.txt) only.
//
//   davoruv_unit_file /opt/davoruv/davoruv > DavOruvService.service
#include <cstdio>
#include <string>

#include "service/unit_file.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <absolute path of the davoruv executable>\n", argv[0]);
    return 2;
  }
  std::string text;
  if (!ServiceUnitText(argv[1], &text)) {
    fprintf(stderr, "%s: '%s' cannot be written into a unit file\n", argv[0], argv[1]);
    return 1;
  }
  return fwrite(text.data(), 1, text.size(), stdout) == text.size() && fflush(stdout) == 0 ? 0
                                                                                            : 1;
}
