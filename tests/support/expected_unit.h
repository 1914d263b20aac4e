// The systemd unit of the service written out by hand, once, for the tests
// that check the unit "-install" writes and the one the package ships.
// PROGRAM_DIR stands for the program directory (no trailing '/'); the
// paths the tests use need no quoting.
#ifndef DAVORUV_TESTS_SUPPORT_EXPECTED_UNIT_H_
#define DAVORUV_TESTS_SUPPORT_EXPECTED_UNIT_H_

#include <string>

inline std::string ExpectedUnitText(const std::string& programDir) {
  std::string text = R"unit([Unit]
Description=DavOruvService
Wants=network-online.target
After=network-online.target mariadb.service mysql.service

[Service]
Type=notify
User=davoruv
Group=davoruv
ExecStartPre=+/usr/bin/install -d -m 0750 -o davoruv -g davoruv PROGRAM_DIR/log
ExecStart=PROGRAM_DIR/davoruv -start
Restart=on-failure
RestartSec=10
TimeoutStopSec=120
WatchdogSec=120
MemoryMax=1G
TasksMax=640
UMask=0027
CapabilityBoundingSet=
AmbientCapabilities=
NoNewPrivileges=yes
PrivateTmp=yes
PrivateDevices=yes
ProtectHome=yes
ProtectSystem=strict
ReadWritePaths=-PROGRAM_DIR/log
ProtectKernelTunables=yes
ProtectKernelModules=yes
ProtectKernelLogs=yes
ProtectControlGroups=yes
ProtectClock=yes
ProtectHostname=yes
RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6
RestrictNamespaces=yes
RestrictRealtime=yes
RestrictSUIDSGID=yes
LockPersonality=yes
SystemCallArchitectures=native
SystemCallFilter=@system-service

[Install]
WantedBy=multi-user.target
)unit";
  const std::string placeholder = "PROGRAM_DIR";
  for (size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + programDir.size())) {
    text.replace(at, placeholder.size(), programDir);
  }
  return text;
}

#endif  // DAVORUV_TESTS_SUPPORT_EXPECTED_UNIT_H_
