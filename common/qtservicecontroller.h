// The controller of one installed service, by name, over the service manager (platform/servicemanager.h): is it
// installed, is it running, start, stop, pause, resume, remove it, send it a user command. KRService's host uses it
// for its command-line switches; KRGUI compiles the same code to check, start, stop and command KRService.
//
// Every operation first checks that the manager can be reached (its registry folder can be used) and returns false
// when it cannot; a refusal of the manager is false as well. platform::lastServiceError() then tells why.
// Operations block their caller: stop() for up to about two seconds after the service took the control.
// One controller is used from one thread at a time.
#pragma once

#include <QString>
#include <QStringList>

class QtServiceControllerPrivate;

class QtServiceController {
public:
    // Polls of stop() after the stop control, and the pause between two.
    static constexpr int kStopPolls = 10;
    static constexpr int kStopPollIntervalMs = 200;

    explicit QtServiceController(const QString& name);
    virtual ~QtServiceController();
    QtServiceController(const QtServiceController&) = delete;
    QtServiceController& operator=(const QtServiceController&) = delete;

    // True when a service of this name is installed (also while it waits to be removed after a delete).
    bool isInstalled() const;
    // True when the service's state is anything but stopped: start pending, running, stop pending, paused ...
    bool isRunning() const;
    QString serviceName() const;

    // Removes the service (a running one goes when it stops).
    bool uninstall();
    // Starts the service with `arguments` for its service main; true once its process serves.
    bool start(const QStringList& arguments);
    bool start();
    // Sends the stop control (on refusal: the warning "stopping" with the reason, false), then polls the state up
    // to kStopPolls times, kStopPollIntervalMs apart. True when the service reached stopped: its process has ended.
    // A service that needs longer reads as not stopped although its stop goes on.
    bool stop();
    // Sends the pause / continue control; true when the service took it.
    bool pause();
    bool resume();
    // Sends user command `code` (0 to 127) as control 128 + code. False without asking the manager when the code
    // is out of range or the service is not running.
    bool sendCommand(int code);

private:
    QtServiceControllerPrivate* d_ptr;
};
