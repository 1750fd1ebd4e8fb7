#pragma once

// The service control manager on Linux: what the service frame expects of the Windows one,
// built on systemd where it runs, and on a directory of our own where it does not.
//
// Installed services, manager side (ServiceManager):
//   - systemd: install writes the unit "<name>.service" into the unit directory
//     (/etc/systemd/system) and enables it when it starts automatically; start and stop are
//     "systemctl start|stop"; running means "systemctl is-active".
//   - directory mode (no systemd, or QUILDO_SERVICE_DIR set): the registry is the same unit
//     file in that directory; start launches the registered command line detached; running
//     means the state file "<name>.state" names a live process in a state other than stopped.
//   In both modes pause, resume and user codes, and in directory mode also stop, go through the
//   service's control socket, which only its owner (and root) may use.
//
// The running service, dispatcher side (runServiceDispatcher on a thread of its own): it knows
// it was started by the manager from QUILDO_SERVICE_MANAGER in its environment (set by the unit
// and by the directory mode's start); it opens the control socket, turns SIGTERM and SIGINT
// into the stop code, and reports states to systemd's notify socket (NOTIFY_SOCKET) when there
// is one and, in directory mode, into the state file.
//
// The event log is syslog.

#include <QString>
#include <QStringList>

#include <functional>

namespace os {

// The states a service reports, numbered as the service frame knows them.
enum ServiceState {
    ServiceStopped = 1,
    ServiceStartPending = 2,
    ServiceStopPending = 3,
    ServiceRunning = 4,
    ServiceContinuePending = 5,
    ServicePausePending = 6,
    ServicePaused = 7,
};

// Control codes: 1 stop, 2 pause, 3 continue, 5 shut-down, 128..255 user codes.
enum ServiceControl {
    ControlStop = 1,
    ControlPause = 2,
    ControlContinue = 3,
    ControlShutdown = 5,
};

// The error runServiceDispatcher gives when the process was not started by the manager.
constexpr int kErrorNotStartedByManager = 1063;

struct ServiceConfig {
    QString description;
    bool automaticStart = true;
    QString account;       // empty: the manager's own account (root)
    QString password;      // never stored: systemd runs a unit's account without one
    QString program;       // absolute path of the executable
};

class ServiceManager {
public:
    explicit ServiceManager(const QString &serviceName);

    // Whether the manager can be reached at all (systemctl found, or the registry directory
    // can be made).
    bool isAvailable() const;
    bool usesSystemd() const;
    // The directory of the directory mode (empty under systemd).
    QString registryDirectory() const;

    bool install(const ServiceConfig &config);
    bool uninstall();
    bool isInstalled() const;
    bool isRunning() const;
    bool start(const QStringList &arguments);
    // Stops the service; true once it reports stopped (directory mode: within 10 polls of
    // 200 ms after the stop code was taken).
    bool stop();
    // Hands a control code to the running service and waits until it has been handled.
    bool control(int code);

    // The reason of the last failure, in words.
    QString errorString() const;

private:
    QString unitFilePath() const;
    QString controlSocketPath() const;
    bool systemctl(const QStringList &args, int timeoutMs = 30000) const;
    // Sends one code over the control socket; the state the service answers with.
    bool sendControl(int code, int *state);

    QString m_name;
    bool m_systemd = false;
    QString m_dir;      // registry directory (directory mode)
    QString m_unitDir;  // systemd's unit directory
    mutable QString m_error;
};

// --- the running service --------------------------------------------------------------------

// Whether this process was started by the service manager.
bool startedByServiceManager();

// Registers the control handler of the running service: opens its control socket. Called on the
// dispatcher's thread from within the service main function; the handler runs on that thread
// and returns when the code has been handled. False when the socket cannot be opened.
bool registerServiceControlHandler(const QString &serviceName, std::function<void(int code)> handler);

// Runs the dispatcher on the calling thread: calls serviceMain with the service's arguments
// (argument 0 the service name), then serves the control socket and the termination signals
// until the service reports ServiceStopped. Returns 0, kErrorNotStartedByManager, or another
// error number.
int runServiceDispatcher(const QString &serviceName,
                         const std::function<void(const QStringList &arguments)> &serviceMain);

// Reports a state of the running service (notify socket, state file). Reporting
// ServiceStopped also ends runServiceDispatcher.
void reportServiceState(const QString &serviceName, int state);

// The system's text for an error number.
QString systemErrorText(int error);

// One entry of the event log (syslog): type 1 error, 2 warning, 3 information, else notice.
void writeEventLog(const QString &source, const QString &message, int type);

// Termination by SIGINT and SIGTERM: after installTerminationSignals the signals are written to
// a pipe whose read end this returns, so that a socket notifier can pick them up in a thread
// that may do real work. -1 when the pipe could not be made.
int installTerminationSignals();
// Reads what is pending on the pipe; the last signal number, or 0.
int takeTerminationSignal();

} // namespace os
