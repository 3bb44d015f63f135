// The indexing service as the window controls it: the service controller for "KRService" implements this;
// tests use a double, since no service manager runs here.
#pragma once

class IServiceControl {
public:
    virtual ~IServiceControl() = default;
    virtual bool isInstalled() = 0;
    virtual bool isRunning() = 0;   // start pending, running, paused or stop pending
    virtual bool start() = 0;       // without arguments; true when the start was accepted
};
