/*
 * Runs a program as a managed service or as a console application, and controls the installed
 * service from the command line. In service mode a HandlerThread runs the dispatcher while the
 * calling thread owns the application and its event loop; both share ServiceSystemState. Two
 * semaphores order the start: arguments arrive first, then the application exists. Later controls
 * become posted events numbered 1000 plus the code, and the dispatcher's side waits on the
 * condition until the application thread has handled them. runFromCommandLine chooses between
 * these modes.
 */
#include "service/shell/qtservice.h"

#include "os/servicecontrol.h"

#include <QCoreApplication>
#include <QDebug>
#include <QEvent>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QSemaphore>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <QWaitCondition>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace {

constexpr int kStartWaitMs = 20000;
constexpr int kDispatcherJoinMs = 1000;
// While waiting for the application thread to handle a control event, how often to look
// whether its event loop still runs (an event posted after the loop ended is never handled).
constexpr int kHandledPollMs = 1000;
// The control manager's internal start code.
constexpr int kInternalStart = 256;

// Set at the end of the constructor and cleared by the destructor; serviceMain returns at once
// when it is null.
QtServiceBase *g_instance = nullptr;

// Argument vectors made from texts in the local 8-bit code page; they live as long as the
// application object that was made from them.
struct ArgVector {
    // Owns the bytes that pointers refers to, so it must not change after construction.
    QList<QByteArray> storage;
    std::vector<char *> pointers;
    int argc = 0;

    explicit ArgVector(const QStringList &args)
    {
        for (const QString &a : args)
            storage << a.toLocal8Bit();
        // The pointers are taken in a second pass, once the list has stopped growing.
        for (QByteArray &b : storage)
            pointers.push_back(b.data());
        // Ends the vector with a null, as argv does; argc does not count it.
        pointers.push_back(nullptr);
        argc = int(storage.size());
    }
};

// The running executable's absolute path (there is no application object on the command line).
QString executablePath()
{
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

// Translates the service flags into a bit mask: 1 for stop, 2 for suspend, 4 for shutdown. Stop is
// on by default, so flags of 0 give 1, and CanBeSuspended alone gives 3.
int acceptedControls(int flags)
{
    int accepted = 0;
    if (flags & QtServiceBase::CanBeSuspended)
        accepted |= 2;
    if (!(flags & QtServiceBase::CannotBeStopped))
        accepted |= 1;
    if (flags & QtServiceBase::NeedsStopOnShutdown)
        accepted |= 4;
    return accepted;
}

} // namespace

// Exists only while running as a service.
struct ServiceSystemState {
    int currentState = os::ServiceStopped;
    int acceptedControls = 0;
    int exitCode = 0;
    // True once the control handler is registered; before that, reportState passes on only the
    // stopped state.
    bool statusHandle = false;
    QStringList serviceArguments;
    QMutex mutex;
    QWaitCondition condition;
    // Released by the dispatcher's side, either when serviceMain has stored the arguments or when
    // the dispatcher has failed.
    QSemaphore startSemaphore{0};
    // Released by the application thread when the application and its event receiver are ready, or
    // when no application was created.
    QSemaphore appSemaphore{0};
    // Receives the control events on the application thread; null tells serviceMain that there is
    // no application.
    QtServiceControllerHandler *controllerHandler = nullptr;
    // Handshake of one control event: set by the application thread when handled.
    bool handled = false;
    // True from just before the application's loop is entered until it has returned; postAndWait
    // neither posts nor keeps waiting without it.
    bool appRunning = false;
    // Set when the loop has returned; from then on controls are ignored and no further state may
    // replace the stopped one.
    bool finished = false;
};

class HandlerThread : public QThread {
public:
    explicit HandlerThread(QtServiceBasePrivate *d) : m_d(d) {}
    // Starts out true because serviceMain wakes startService while the dispatcher call is still
    // running; only a failed dispatcher turns it false, before releasing the semaphore.
    bool dispatched = true;
    // Set when the process was not started by the service manager, which makes startService ask
    // the manager to start the service.
    bool console = false;

protected:
    void run() override;

private:
    QtServiceBasePrivate *m_d;
};

class QtServiceBasePrivate {
public:
    explicit QtServiceBasePrivate(QtServiceBase *q, const QString &name)
        : owner(q), controller(name)
    {
    }

    void reportState(int state);
    void serviceMain(const QStringList &arguments);
    void serviceControlHandler(int code);
    void postAndWait(int type);

    QtServiceBase *owner;
    QString description;
    int startupType = QtServiceController::ManualStartup;
    int controlFlags = 0;
    QStringList arguments;
    QtServiceController controller;
    // Null outside service mode, so reportState and the control handler check it first.
    std::unique_ptr<ServiceSystemState> sysState;
    std::unique_ptr<ArgVector> argVector;
    // The application's exit code in service mode; it becomes the process's status, so that
    // the service manager sees why the service ended (and restarts it on 773, whose low byte
    // the unit names).
    int serviceExitCode = 0;
};

// --- controller --------------------------------------------------------------------------------

QtServiceController::QtServiceController(const QString &name) : m_name(name) {}
QtServiceController::~QtServiceController() = default;

QString QtServiceController::serviceName() const { return m_name; }
QString QtServiceController::errorString() const { return m_error; }

bool QtServiceController::isInstalled() const
{
    return os::ServiceManager(m_name).isInstalled();
}

bool QtServiceController::isRunning() const
{
    return os::ServiceManager(m_name).isRunning();
}

// Runs one operation on a fresh manager and copies its error text before the manager goes out of
// scope. The text is replaced on success too, so errorString describes the latest call.
bool QtServiceController::call(const std::function<bool(os::ServiceManager &)> &operation)
{
    os::ServiceManager manager(m_name);
    const bool ok = operation(manager);
    m_error = manager.errorString();
    return ok;
}

bool QtServiceController::install(const QString &account, const QString &password,
                                  const QString &description, int startupType)
{
    os::ServiceConfig config;
    config.description = description;
    config.automaticStart = startupType == AutoStartup;
    config.account = account;
    config.password = password;
    config.program = executablePath();
    return call([&config](os::ServiceManager &m) { return m.install(config); });
}

bool QtServiceController::uninstall()
{
    return call([](os::ServiceManager &m) { return m.uninstall(); });
}

bool QtServiceController::start(const QStringList &arguments)
{
    return call([&arguments](os::ServiceManager &m) { return m.start(arguments); });
}

bool QtServiceController::stop()
{
    const bool ok = call([](os::ServiceManager &m) { return m.stop(); });
    if (!ok)
        qCritical("stopping (%s)", qUtf8Printable(m_error));
    return ok;
}

bool QtServiceController::pause()
{
    return call([](os::ServiceManager &m) { return m.control(os::ControlPause); });
}

bool QtServiceController::resume()
{
    return call([](os::ServiceManager &m) { return m.control(os::ControlContinue); });
}

// Accepts codes 0 to 127 and shifts them into the user range 128 to 255. Code 5 is sent as 133,
// posted as event 1133, and reaches processCommand as 5 again.
bool QtServiceController::sendCommand(int code)
{
    if (code < 0 || code > 127 || !isRunning())
        return false;
    return call([code](os::ServiceManager &m) { return m.control(code + 128); });
}

// --- service mode: the manager's side ----------------------------------------------------------

void HandlerThread::run()
{
    const QString name = m_d->controller.serviceName();
    const int error = os::runServiceDispatcher(
        name, [this](const QStringList &arguments) { m_d->serviceMain(arguments); });
    dispatched = error == 0;
    if (!dispatched) {
        if (error == os::kErrorNotStartedByManager)
            console = true;
        else
            m_d->owner->writeEventLog(QStringLiteral("The Service failed to start [%1]")
                                          .arg(os::systemErrorText(error)),
                                      1);
        // Wakes startService, which would otherwise wait for the full 20 s.
        m_d->sysState->startSemaphore.release();
    }
}

// Records the state even when it is not passed on, so that a later report can repeat it.
void QtServiceBasePrivate::reportState(int state)
{
    if (!sysState)
        return;
    sysState->currentState = state;
    if (sysState->statusHandle || state == os::ServiceStopped)
        os::reportServiceState(controller.serviceName(), state);
}

// Called by the dispatcher with the service's arguments. It hands them to startService, waits for
// the application, and then registers for controls and triggers the start.
void QtServiceBasePrivate::serviceMain(const QStringList &args)
{
    if (!sysState || !g_instance)
        return;
    sysState->serviceArguments << args;
    sysState->startSemaphore.release();
    // Blocks until startService has created the application; registering earlier would let
    // controls arrive without a receiver for their events.
    sysState->appSemaphore.acquire();
    if (!sysState->controllerHandler)
        return;  // no application: the frame reports stopped and ends
    sysState->statusHandle = os::registerServiceControlHandler(
        controller.serviceName(), [this](int code) { serviceControlHandler(code); });
    if (sysState->statusHandle) {
        // The start takes the same road as any other control, so the service's start() runs on the
        // application thread.
        serviceControlHandler(kInternalStart);
    } else {
        owner->writeEventLog(QStringLiteral("The Service cannot receive control requests"), 1);
        postAndWait(1000 + os::ControlStop);
    }
}

// Posts a control event to the application thread and waits until it has been handled (or the
// application's event loop has ended). Called with the mutex held.
void QtServiceBasePrivate::postAndWait(int type)
{
    ServiceSystemState *s = sysState.get();
    if (!s->appRunning)
        return;
    // Cleared before posting; otherwise the result of the previous event would end the wait at
    // once.
    s->handled = false;
    QCoreApplication::postEvent(s->controllerHandler, new QEvent(QEvent::Type(type)));
    // The wait gives up the mutex while sleeping, which lets customEvent take it to set handled
    // and lets startService take it to clear appRunning.
    while (!s->handled && s->appRunning)
        s->condition.wait(&s->mutex, kHandledPollMs);
}

// Turns a control code into a pending state, an event for the application thread and a final
// state.
void QtServiceBasePrivate::serviceControlHandler(int code)
{
    ServiceSystemState *s = sysState.get();
    if (!s)
        return;
    QMutexLocker lock(&s->mutex);
    // Once the application has finished, the stopped state has been reported and late controls
    // must not change it.
    if (s->finished)
        return;
    switch (code) {
    case os::ControlStop:
        reportState(os::ServiceStopPending);
        postAndWait(1000 + os::ControlStop);
        break;
    case os::ControlShutdown:
        // Uses the same event as a stop, but reports no pending state first.
        postAndWait(1000 + os::ControlStop);
        break;
    case os::ControlPause:
        reportState(os::ServicePausePending);
        postAndWait(1000 + os::ControlPause);
        // The loop may have ended during the wait; paused must then not overwrite stopped.
        if (!s->finished)
            reportState(os::ServicePaused);
        break;
    case os::ControlContinue:
        reportState(os::ServiceContinuePending);
        postAndWait(1000 + os::ControlContinue);
        if (!s->finished)
            reportState(os::ServiceRunning);
        break;
    case kInternalStart:
        reportState(os::ServiceStartPending);
        postAndWait(1000 + kInternalStart);
        // As with pause, running is reported only if the application did not end while start() was
        // being handled.
        if (!s->finished)
            reportState(os::ServiceRunning);
        break;
    default:
        // User codes cause no state change of their own; other unknown codes are ignored.
        if (code >= 128 && code <= 255)
            postAndWait(1000 + code);
        break;
    }
    // Repeats the latest state after the control is done, including for codes that changed
    // nothing.
    if (!s->finished && s->currentState != os::ServiceStopped)
        reportState(s->currentState);
}

QtServiceControllerHandler::QtServiceControllerHandler(QtServiceBasePrivate *d) : m_d(d) {}

// Runs on the application thread. Undoes the offset of 1000, so event 1256 is the internal start
// code 256, and calls the matching service method.
void QtServiceControllerHandler::customEvent(QEvent *event)
{
    const int code = int(event->type()) - 1000;
    QtServiceBase *service = m_d->owner;
    switch (code) {
    case os::ControlStop:
        service->stop();
        // Ends the event loop, after which startService reports the stopped state and cleans up.
        QCoreApplication::quit();
        break;
    case os::ControlPause:
        service->pause();
        break;
    case os::ControlContinue:
        service->resume();
        break;
    case kInternalStart:
        service->start();
        break;
    default:
        if (code >= 128 && code <= 255)
            service->processCommand(code - 128);
        break;
    }
    ServiceSystemState *s = m_d->sysState.get();
    // Taken only after the service method has returned, so the service's own code does not run
    // under the mutex.
    QMutexLocker lock(&s->mutex);
    s->handled = true;
    s->condition.wakeAll();
}

// Runs the whole service lifetime and returns true when it has ended. It also returns true when
// the process was started from a console and the manager accepted the request to start the
// service; every failure gives false.
bool QtServiceBase::startService()
{
    d->sysState.reset(new ServiceSystemState);
    ServiceSystemState *s = d->sysState.get();
    s->acceptedControls = acceptedControls(d->controlFlags);
    os::ServiceManager manager(serviceName());
    if (!manager.isAvailable()) {
        d->sysState.reset();
        return false;
    }

    auto *thread = new HandlerThread(d.get());
    thread->start(QThread::InheritPriority);
    // Succeeds in two cases, arguments received or dispatcher failed; the dispatched flag tells
    // them apart below.
    if (!s->startSemaphore.tryAcquire(1, kStartWaitMs)) {
        // The dispatcher holds the state; it is left to the process's end.
        d->sysState.release();
        return false;
    }

    if (thread->dispatched) {
        d->argVector.reset(new ArgVector(s->serviceArguments));
        createApplication(d->argVector->argc, d->argVector->pointers.data());
        if (!QCoreApplication::instance()) {
            // Lets serviceMain continue; it finds no controllerHandler and returns.
            s->appSemaphore.release();
            thread->wait(kDispatcherJoinMs);
            return false;
        }
        // Created on this thread, so that its events are handled here, and before appSemaphore is
        // released, so that serviceMain finds it.
        s->controllerHandler = new QtServiceControllerHandler(d.get());
        {
            QMutexLocker lock(&s->mutex);
            // Must be set before the release, or the start event could be skipped as if the loop
            // had already ended.
            s->appRunning = true;
        }
        s->appSemaphore.release();
        // A start event posted before the loop is entered stays queued and is handled once it
        // runs.
        const int code = executeApplication();
        {
            // Ending, waking the waiter and reporting stopped happen under one lock, so no control
            // can slip another state in between.
            QMutexLocker lock(&s->mutex);
            s->appRunning = false;
            s->finished = true;
            s->exitCode = code;
            d->serviceExitCode = code;
            s->condition.wakeAll();
            d->reportState(os::ServiceStopped);
        }
        if (thread->isRunning())
            thread->wait(kDispatcherJoinMs);
        delete s->controllerHandler;
        s->controllerHandler = nullptr;
        // A QThread must not be deleted while it runs; if the join timed out, the thread object is
        // left alone and the state it uses stays allocated.
        const bool joined = thread->isFinished();
        if (joined)
            delete thread;
        delete QCoreApplication::instance();
        if (joined)
            d->sysState.reset();
        else
            d->sysState.release();  // the dispatcher may still look at it
        return true;
    }
    // Read before the thread object is deleted below.
    const bool console = thread->console;
    thread->wait(kDispatcherJoinMs);
    if (thread->isFinished())
        delete thread;
    d->sysState.reset();
    if (console)
        return d->controller.start(d->arguments.mid(1));
    return false;
}

// --- console mode ------------------------------------------------------------------------------

void QtServiceStarter::slotStart()
{
    m_service->start();
}

// Runs the service in this process without the manager and returns the application's exit code, or
// -1 when no application was created.
int QtServiceBase::runAsApplication(const QStringList &arguments)
{
    d->argVector.reset(new ArgVector(arguments));
    createApplication(d->argVector->argc, d->argVector->pointers.data());
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return -1;
    auto *starter = new QtServiceStarter(this, app);
    // The zero timer fires only once the event loop is running, so start() is not called before
    // that.
    QTimer::singleShot(0, starter, &QtServiceStarter::slotStart);
    // The console run ends cleanly on Ctrl+C and on SIGTERM.
    const int fd = os::installTerminationSignals();
    if (fd >= 0) {
        // The signal arrives as readable data on a descriptor, so stop() runs in the event loop
        // rather than inside a signal handler.
        auto *notifier = new QSocketNotifier(fd, QSocketNotifier::Read, app);
        QObject::connect(notifier, &QSocketNotifier::activated, app, [this] {
            os::takeTerminationSignal();
            stop();
            QCoreApplication::quit();
        });
    }
    const int code = executeApplication();
    // Also deletes the starter and the notifier, which are its children.
    delete app;
    return code;
}

// --- the service object ------------------------------------------------------------------------

QtServiceBase::QtServiceBase(int argc, char **argv, const QString &name)
{
    QString n = name;
    if (n.length() > 255) {
        qWarning("QtService: 'name' is longer than 255 characters.");
        n.truncate(255);
    }
    if (n.contains(QLatin1Char('\\'))) {
        qWarning("QtService: 'name' contains backslashes '\\'.");
        n.replace(QLatin1Char('\\'), QChar(0));
    }
    d.reset(new QtServiceBasePrivate(this, n));
    // Keeps the program name at index 0, so the first option is at index 1.
    for (int i = 0; i < argc; ++i)
        d->arguments << QString::fromLocal8Bit(argv[i]);
    g_instance = this;
}

QtServiceBase::~QtServiceBase()
{
    g_instance = nullptr;
}

QtServiceBase *QtServiceBase::instance() { return g_instance; }

QString QtServiceBase::serviceName() const { return d->controller.serviceName(); }
QString QtServiceBase::serviceDescription() const { return d->description; }
void QtServiceBase::setServiceDescription(const QString &description) { d->description = description; }
int QtServiceBase::startupType() const { return d->startupType; }
void QtServiceBase::setStartupType(int type) { d->startupType = type; }
int QtServiceBase::serviceFlags() const { return d->controlFlags; }

// May be called at any time; while running as a service, the mask is recomputed and the current
// state reported again.
void QtServiceBase::setServiceFlags(int flags)
{
    d->controlFlags = flags;
    if (d->sysState) {
        d->sysState->acceptedControls = acceptedControls(flags);
        d->reportState(d->sysState->currentState);
    }
}

// These handlers do nothing by default, so a service overrides only the ones it needs.
void QtServiceBase::stop() {}
void QtServiceBase::pause() {}
void QtServiceBase::resume() {}
void QtServiceBase::processCommand(int) {}

void QtServiceBase::writeEventLog(const QString &message, int type, int, int, const QByteArray &)
{
    os::writeEventLog(serviceName(), message, type);
}

// Looks only at the first argument and returns the process status. A missing argument reads as an
// empty string, and an empty or unknown option falls through to starting the service.
int QtServiceBase::runFromCommandLine()
{
    const QStringList &args = d->arguments;
    const QString a1 = args.value(1);
    const QByteArray name = serviceName().toLocal8Bit();
    const QByteArray program = args.value(0).toLocal8Bit();
    QtServiceController &controller = d->controller;

    if (a1 == QLatin1String("-i") || a1 == QLatin1String("-install")) {
        // Installing twice counts as success and leaves the existing installation untouched.
        if (controller.isInstalled()) {
            fprintf(stderr, "The service %s is already installed\n", name.constData());
            return 0;
        }
        const QString password = args.value(3);
        if (!password.isEmpty())
            fprintf(stderr, "The password is not stored: the service runs as the account without it\n");
        if (controller.install(args.value(2), password, d->description, d->startupType)) {
            printf("The service %s has been installed under: %s\n", name.constData(),
                   executablePath().toLocal8Bit().constData());
            return 0;
        }
        fprintf(stderr, "The service %s could not be installed\n", name.constData());
        if (!controller.errorString().isEmpty())
            fprintf(stderr, "%s\n", controller.errorString().toLocal8Bit().constData());
        return -1;
    }
    if (a1 == QLatin1String("-u") || a1 == QLatin1String("-uninstall")) {
        if (!controller.isInstalled()) {
            fprintf(stderr, "The service %s is not installed\n", name.constData());
            return 0;
        }
        if (controller.uninstall()) {
            printf("The service %s has been uninstalled.\n", name.constData());
            return 0;
        }
        fprintf(stderr, "The service %s could not be uninstalled\n", name.constData());
        return -1;
    }
    if (a1 == QLatin1String("-v") || a1 == QLatin1String("-version")) {
        printf("The service\n\t%s\n\t%s\n\n", name.constData(), program.constData());
        printf("is %s", controller.isInstalled() ? "installed" : "not installed");
        printf(" and %s\n\n", controller.isRunning() ? "running" : "not running");
        return 0;
    }
    if (a1 == QLatin1String("-e") || a1 == QLatin1String("-exec")) {
        QStringList rest = args;
        // Removes the option itself, so ["prog", "-e", "x"] reaches the application as ["prog",
        // "x"].
        rest.removeAt(1);
        const int code = runAsApplication(rest);
        if (code == -1)
            qCritical("The service could not be executed. (%s)", qUtf8Printable(os::systemErrorText(errno)));
        return code;
    }
    if (a1 == QLatin1String("-t") || a1 == QLatin1String("-terminate")) {
        if (!controller.stop())
            qCritical("The service could not be stopped. (%s)", qUtf8Printable(controller.errorString()));
        return 0;
    }
    if (a1 == QLatin1String("-p") || a1 == QLatin1String("-pause")) {
        controller.pause();
        return 0;
    }
    if (a1 == QLatin1String("-r") || a1 == QLatin1String("-resume")) {
        controller.resume();
        return 0;
    }
    if (a1 == QLatin1String("-c") || a1 == QLatin1String("-command")) {
        // A missing number, or text that is not a number, sends code 0.
        controller.sendCommand(args.size() > 2 ? args.at(2).toInt() : 0);
        return 0;
    }
    if (a1 == QLatin1String("-h") || a1 == QLatin1String("-help")) {
        printf("\n%s -[i|u|e|t|p|r|c|v|h]\n"
               "\t-i(nstall) [account] [password]\t: Install the service, optionally using given account and password\n"
               "\t-u(ninstall)\t: Uninstall the service.\n"
               "\t-e(xec)\t\t: Run as a regular application. Useful for debugging.\n"
               "\t-t(erminate)\t: Stop the service.\n"
               "\t-p(ause)\t: Pause the service.\n"
               "\t-r(esume)\t: Resume a paused service.\n"
               "\t-c(ommand) num\t: Send user code num to the service.\n"
               "\t-v(ersion)\t: Print version and status information.\n"
               "\t-h(elp)   \t: Show this help\n"
               "\tNo arguments\t: Start the service.\n",
               program.constData());
        return 0;
    }
    if (!startService()) {
        fprintf(stderr, "The service %s could not start\n Run with argument -h for help.\n", name.constData());
        return -4;
    }
    // After a service run this is the application's exit code; when the start was only handed to
    // the manager it is still 0.
    return d->serviceExitCode;
}
