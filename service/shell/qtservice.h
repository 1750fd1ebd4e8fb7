#pragma once

// The generic service frame: one service object per process, a command line that installs,
// removes, starts, stops, pauses, resumes and sends user codes to the installed service through
// the service control manager (os/servicecontrol.h), a console mode that runs the service's work
// as an ordinary application, and the service mode, in which the manager's control requests are
// carried over to the application thread as events and answered with state reports.
//
// Three threads meet in the service mode: the application thread (start, stop, pause, resume,
// processCommand and all of the service's work), the dispatcher thread (HandlerThread, which
// also serves the control socket) and, on the same thread here, the manager's callbacks. Each
// control request is posted to the application thread while the dispatcher waits, so requests
// are handled one at a time and completely before the manager gets its answer.

#include <QCoreApplication>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace os {
class ServiceManager;
}
class QtServiceBasePrivate;

// Talks to the installed service through the manager.
class QtServiceController {
public:
    enum StartupType { AutoStartup = 0, ManualStartup = 1 };

    explicit QtServiceController(const QString &name);
    virtual ~QtServiceController();

    QString serviceName() const;
    bool isInstalled() const;
    bool isRunning() const;

    // Registers the running executable as the service. The password is never stored.
    bool install(const QString &account, const QString &password, const QString &description,
                 int startupType);
    bool uninstall();
    bool start(const QStringList &arguments);
    bool stop();
    bool pause();
    bool resume();
    // User command 0..127 (sent as control code + 128); false above 127 or when not running.
    bool sendCommand(int code);

    // Why the last operation failed, as the manager tells it.
    QString errorString() const;

private:
    // Runs one operation of the manager and keeps its error text.
    bool call(const std::function<bool(os::ServiceManager &)> &operation);

    QString m_name;
    QString m_error;
};

class QtServiceBase {
public:
    enum ServiceFlag {
        Default = 0x00,
        CanBeSuspended = 0x01,
        CannotBeStopped = 0x02,
        NeedsStopOnShutdown = 0x04,
    };

    QtServiceBase(int argc, char **argv, const QString &name);
    virtual ~QtServiceBase();

    QString serviceName() const;
    QString serviceDescription() const;
    void setServiceDescription(const QString &description);
    int startupType() const;
    void setStartupType(int type);
    int serviceFlags() const;
    void setServiceFlags(int flags);

    // Runs what argument 1 asks for and returns the process exit code.
    int runFromCommandLine();
    // The service mode; true when it ran to its end.
    bool startService();
    // The console mode; the application's exit code, or -1 when no application could be made.
    int runAsApplication(const QStringList &arguments);

    // One entry in the event log under the service's name.
    void writeEventLog(const QString &message, int type = 3, int id = 0, int category = 0,
                       const QByteArray &data = QByteArray());

    static QtServiceBase *instance();

protected:
    virtual void start() = 0;
    virtual void stop();
    virtual void pause();
    virtual void resume();
    virtual void processCommand(int code);

    virtual void createApplication(int &argc, char **argv) = 0;
    virtual int executeApplication() = 0;

private:
    friend class QtServiceBasePrivate;
    friend class QtServiceStarter;
    friend class QtServiceControllerHandler;
    std::unique_ptr<QtServiceBasePrivate> d;
};

// The application-type part of a service: makes and runs the application object.
template <typename Application>
class QtService : public QtServiceBase {
public:
    QtService(int argc, char **argv, const QString &name) : QtServiceBase(argc, argv, name) {}

protected:
    Application *application() const { return m_app; }

    void createApplication(int &argc, char **argv) override { m_app = new Application(argc, argv); }
    int executeApplication() override { return Application::exec(); }

private:
    Application *m_app = nullptr;
};

// Fires the service's start once the console mode's event loop runs.
class QtServiceStarter : public QObject {
    Q_OBJECT
public:
    explicit QtServiceStarter(QtServiceBase *service, QObject *parent = nullptr)
        : QObject(parent), m_service(service)
    {
    }
public slots:
    void slotStart();

private:
    QtServiceBase *m_service;
};

// Receives the control requests on the application thread.
class QtServiceControllerHandler : public QObject {
    Q_OBJECT
public:
    explicit QtServiceControllerHandler(QtServiceBasePrivate *d);

protected:
    void customEvent(QEvent *event) override;

private:
    QtServiceBasePrivate *m_d;
};
