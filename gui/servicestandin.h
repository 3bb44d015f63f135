// The indexing service as the window sees it until the service program's controller is built in: installed,
// never running, and every start refused. The window then works on the indexes that exist.
#pragma once

#include "gui/servicecontrol.h"

class CServiceStandIn : public IServiceControl {
public:
    bool isInstalled() override { return true; }
    bool isRunning() override { return false; }
    bool start() override { return false; }
    bool stop() override { return true; }
    bool sendCommand(int) override { return false; }
};
