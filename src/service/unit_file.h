// The systemd unit of the service: its text for a given executable, and
// writing it into place.
//
// The service runs as its own system user, kServiceUser (created by the
// package or by "-install"), within a memory and a task limit.
// The unit keeps the service to what it needs: its network connections (IP
// and unix sockets), its log directory <program dir>log as the only
// writable place, and launching restart.sh beside the executable; no
// capabilities, devices, kernel settings or privileged system calls. The
// log directory is made before each start if it went missing, so a removed
// log/ never keeps the service from starting.
//
// Thread safety: pure functions and plain file writes; any thread.
#ifndef DAVORUV_SERVICE_UNIT_FILE_H_
#define DAVORUV_SERVICE_UNIT_FILE_H_

#include <string>

// The system user (and group) the unit runs the service as.
extern const char kServiceUser[];

// The text of the unit file for the executable at executablePath; false when
// that path cannot be written into a unit file (not absolute, or holding
// control characters).
bool ServiceUnitText(const std::string& executablePath, std::string* text);

// Writes the file under a temporary name and renames it into place, so
// systemd never reads half a unit. False when any step fails (nothing is
// left behind then).
bool WriteFileAtomically(const std::string& path, const std::string& text);

#endif  // DAVORUV_SERVICE_UNIT_FILE_H_
