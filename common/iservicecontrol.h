// How the window talks to the indexing service: the few operations it needs, behind an interface so that the
// window's tests put a double in its place. CServiceControl (common/servicecontrol.h) is the real one, over the
// service manager.
#pragma once

namespace kr {

// The user commands KRService understands (sent as control codes 128 + command).
inline constexpr int kServiceReloadConfig = 1;   // re-read config.db and rescan every drive
inline constexpr int kServiceSetUpdateTime = 2;  // re-read the rescan schedule IndexUpdateSchedule

}  // namespace kr

class IServiceControl {
public:
    virtual ~IServiceControl() = default;

    virtual bool isInstalled() = 0;
    // Anything but stopped (a service starting or stopping is running).
    virtual bool isRunning() = 0;
    // Starts the service; true once it serves.
    virtual bool start() = 0;
    // Stops the service; true when it stopped within about two seconds (its stop goes on otherwise).
    virtual bool stop() = 0;
    // Sends a user command (kServiceReloadConfig, kServiceSetUpdateTime); false when the service is not running.
    virtual bool sendCommand(int command) = 0;
};
