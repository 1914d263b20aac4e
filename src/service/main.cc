#include "service/run.h"

int main(int argc, char** argv) {
  InstallSignalHandlers();
  return ServiceMain(argc, argv);
}
