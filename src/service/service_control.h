// Installing, removing, starting and stopping the system service.
#ifndef DAVORUV_SERVICE_SERVICE_CONTROL_H_
#define DAVORUV_SERVICE_SERVICE_CONTROL_H_

bool ZelService_Install();
bool ZelService_Uninstall();
// Service main: lasts the life of the service.
bool ZelService_Start();
bool ZelService_Stop();

#endif  // DAVORUV_SERVICE_SERVICE_CONTROL_H_
