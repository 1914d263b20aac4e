#include "service/service_control.h"

#include <cstdio>

namespace {

bool NotAvailable(const char* operation) {
  printf("%s: running as a system service is not available on this build.\r\n", operation);
  return false;
}

}  // namespace

bool ZelService_Install() { return NotAvailable("-install"); }
bool ZelService_Uninstall() { return NotAvailable("-uninstall"); }
bool ZelService_Start() { return NotAvailable("-start"); }
bool ZelService_Stop() { return NotAvailable("-stop"); }
