#include <cstdio>

#include "service/run.h"

int main(int argc, char** argv) {
  // Console lines reach a pipe or the journal as they are printed.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  InstallSignalHandlers();
  return ServiceMain(argc, argv);
}
