// Values shared by the service manager (platform/servicemanager.h), the service side of it
// (platform/servicedispatcher.h) and their callers: service states, control codes, accepted-control bits, the
// status and the installed record of a service, and the error codes every call reports.
//
// The numbers are the ones the system's service code speaks (state 4 is running, control 1 is stop, user command n
// travels as control 128 + n); they are fixed and never renumbered.
#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace platform {

// The state a service reports.
enum class ServiceState : int {
    Stopped = 1,
    StartPending = 2,
    StopPending = 3,
    Running = 4,
    ContinuePending = 5,
    PausePending = 6,
    Paused = 7,
};

// True for the four pending states: a service in one of them accepts no control but the status query.
bool isPendingState(ServiceState state);

// Control codes. 128 to 255 carry the user commands 0 to 127.
namespace ServiceControl {
enum : int {
    Stop = 1,
    Pause = 2,
    Continue = 3,
    Interrogate = 4,
    Shutdown = 5,
    UserFirst = 128,
    UserLast = 255,
};
}  // namespace ServiceControl

// Bits of ServiceStatus::controlsAccepted.
namespace ServiceAccept {
enum : int {
    Stop = 1,
    PauseContinue = 2,
    Shutdown = 4,
};
}  // namespace ServiceAccept

struct ServiceStatus {
    ServiceState state = ServiceState::Stopped;
    int controlsAccepted = 0;   // ServiceAccept bits
    int win32ExitCode = 0;
    int serviceExitCode = 0;
    int checkPoint = 0;
    int waitHint = 0;
    qint64 pid = 0;             // the service's process while it lives, else 0
};

enum class StartType : int {
    Automatic = 2,  // started by `krsc boot` (the login hook) as well as on request
    Demand = 3,     // started only on request
};

// What install records for a service.
struct ServiceConfig {
    QString name;          // the key: 1 to 255 bytes of UTF-8 (a file name), no '/', '\', control character, not
                           // "." or ".."
    QString displayName;
    QString description;
    QString program;       // absolute path of the program, as given, never cut
    StartType startType = StartType::Demand;
    bool interactive = false;  // kept for the caller; the service runs as its installing user either way
    QString account;           // empty: the installing user. No password is ever stored.
    // The service's own environment, whoever starts it: "NAME=value" gives the service that value, "NAME" starts
    // it without the variable; every other variable comes from the starter.
    QStringList environment;
};

enum class ServiceError : int {
    None = 0,
    Unavailable,          // the registry folder cannot be made or used
    InvalidName,          // a name that cannot be a service name
    InvalidParameter,     // a control code or other argument out of range
    NotInstalled,
    Exists,               // create: a service of that name is installed already
    MarkedForDelete,      // deleted while running: it goes when it stops; no start, no new one of that name
    AlreadyRunning,
    NotActive,            // the service is stopped
    CannotAcceptNow,      // a pending state: no control now
    ControlRefused,       // the service does not accept that control
    Timeout,              // no answer in time (start: 30 s; a control: 30 s)
    StartFailed,          // the program could not be started or ended before it served
    AccessDenied,         // a peer of another user, a file of another owner
    NotStartedByManager,  // the dispatcher was called in a process the manager did not start
    Io,                   // a file or socket call failed
};

// A plain English sentence for the error, as a program shows it to a person.
QString serviceErrorText(ServiceError error);

// The error of the last manager or dispatcher call made by the calling thread (the counterpart of the last error
// of the Windows service functions). Every call of those classes sets it, None on success.
ServiceError lastServiceError();
void setLastServiceError(ServiceError error);

}  // namespace platform
