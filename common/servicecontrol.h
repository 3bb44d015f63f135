// IServiceControl over QtServiceController: the window's control of an installed service by name.
#pragma once

#include "common/iservicecontrol.h"
#include "common/qtservicecontroller.h"

// Adapts IServiceControl to one QtServiceController by forwarding each call unchanged and
// returning its result. The controller is built for the given service name, KRService by default,
// so every call goes to that one service.
class CServiceControl : public IServiceControl {
public:
    explicit CServiceControl(const QString& serviceName = QStringLiteral("KRService")) : m_controller(serviceName) {}

    bool isInstalled() override { return m_controller.isInstalled(); }
    bool isRunning() override { return m_controller.isRunning(); }
    bool start() override { return m_controller.start(); }
    bool stop() override { return m_controller.stop(); }
    bool sendCommand(int command) override { return m_controller.sendCommand(command); }

private:
    QtServiceController m_controller;
};
