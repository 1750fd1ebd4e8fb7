/*
 * Brings the service up from the configuration file and takes it down again around the
 * application's event loop. Two features are optional, each switched on by the presence of one key
 * in its group, and each learns of devices through the controller's inserted and removed signals.
 * Whatever is started goes into a shared worker list whose order decides the order of deletion.
 * Deletion happens once the event loop has returned, not in the stop handler.
 */
#include "service/shell/startup.h"

#include "platform/appconfig.h"
#include "platform/logsetup.h"
#include "service/samshare/separatedsam.h"
#include "service/shell/devicecontroller.h"
#include "service/shell/cardperipherals.h"
#include "service/shell/deskperipherals.h"
#include "service/shell/readerserver.h"

#include <QDebug>
#include <QSettings>
#include <QTextCodec>

namespace {

qint64 processId()
{
    return QCoreApplication::applicationPid();
}

// The group stays open on the returned object, so callers use bare keys: "port" on the "reader"
// object reads reader/port. Each group therefore needs its own object, which the parent deletes.
QSettings *openConfig(const QString &group, QObject *parent)
{
    auto *settings = new QSettings(configFilePath(), QSettings::IniFormat, parent);
    // QSettings needs its codec before the first access, or values would already be decoded with
    // the default one.
    settings->setIniCodec(QTextCodec::codecForLocale());
    settings->beginGroup(group);
    return settings;
}

} // namespace

Startup::Startup(int argc, char **argv) : QtService<QCoreApplication>(argc, argv, QStringLiteral("cardhub"))
{
    setServiceDescription(QStringLiteral("Quildo Device Service"));
    setStartupType(QtServiceController::AutoStartup);
    setServiceFlags(CanBeSuspended);
}

Startup::~Startup() = default;

void Startup::start()
{
    QCoreApplication *app = QCoreApplication::instance();
    QCoreApplication::setApplicationName(QStringLiteral("cardhub"));
    QCoreApplication::setOrganizationName(QStringLiteral("Quildo"));
    qInfo() << "ZV Service starting, version" << kVersion << ",processId=" << processId();

    // Without a configuration file the service ends here with the search's messages and exit
    // code 1, through the normal shut-down rather than an abort.
    if (lookForConfigDir().isEmpty()) {
        qCritical("Cannot find config file %s",
                  qUtf8Printable(QCoreApplication::applicationName() + QStringLiteral(".ini")));
        QCoreApplication::exit(1);
        return;
    }
    SetLogConf();

    m_controller = new DeviceController(app);

    QSettings *sam = openConfig(QStringLiteral("sam_decoder"), app);
    // Presence alone decides: an empty "cms_url=" still starts the terminal.
    if (sam->contains(QStringLiteral("cms_url"))) {
        auto *terminal = new SeparatedSAM(sam, app);
        // Passing the terminal as context ends the connection when it is deleted, so the captured
        // pointer is not used afterwards.
        QObject::connect(m_controller.data(), &DeviceController::deviceInserted, terminal,
                         [terminal](const QSharedPointer<ZVDevice> &device) { terminal->onDeviceInserted(device.data()); });
        QObject::connect(m_controller.data(), &DeviceController::deviceRemoved, terminal,
                         [terminal](const QSharedPointer<ZVDevice> &device) { terminal->onDeviceRemoved(device.data()); });
        m_workers.append(terminal);
    }

    QSettings *reader = openConfig(QStringLiteral("reader"), app);
    QSettings *readerzb = openConfig(QStringLiteral("readerzb"), app);
    if (reader->contains(QStringLiteral("port"))) {
        auto *server = new ReaderServer(reader, readerzb, app);
        installDeskPeripherals(server);
        installCardPeripherals(server);
        QObject::connect(m_controller, &DeviceController::deviceInserted, server, &ReaderServer::onDeviceInserted);
        QObject::connect(m_controller, &DeviceController::deviceRemoved, server, &ReaderServer::onDeviceRemoved);
        // Put in front because a terminal may already be listed: the list becomes server,
        // terminal, and the server is deleted first.
        m_workers.prepend(server);
    } else {
        qDebug("no reader port ");
    }
    // Logs key names only, not their values.
    qDebug() << "readerSettings" << reader->allKeys();
    qInfo() << "ZV Service has started, version" << kVersion << ",processId=" << processId();
}

// Frees nothing; the objects live until executeApplication runs tearDown.
void Startup::stop()
{
    qWarning("ServiceHelper: Service has been stopped");
}

int Startup::executeApplication()
{
    const int code = QtService<QCoreApplication>::executeApplication();
    tearDown();
    return code;
}

// After an early return from start the list is empty and the controller null, so the deletions do
// nothing. The QPointers likewise turn null for objects already deleted.
void Startup::tearDown()
{
    // Listeners first (they stop accepting and join their threads in their destructors), then
    // what they used; the application deletes the settings objects afterwards.
    for (const QPointer<QObject> &worker : qAsConst(m_workers))
        delete worker.data();
    m_workers.clear();
    delete m_controller.data();
    // The devices the controller dropped are deleted now, while the application still exists.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
