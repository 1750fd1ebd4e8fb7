#include "startup.h"

#include "idcarddemomainwindow.h"
#include "os/privatefiles.h"
#include "platform/appconfig.h"
#include "platform/logsetup.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QLockFile>
#include <QSocketNotifier>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QSystemTrayIcon>

#include <csignal>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

const char kCreateTable[] =
    "create table idcard_info(id integer primary key AUTOINCREMENT UNIQUE, number varchar(18), name varchar(15), "
    "sex varchar, nation varchar, born varchar, address varchar(35), authority varchar, period varchar, "
    "card_type varchar(2), english_name varchar(60), card_version varchar(2), wz_data varchar(1024), "
    "zp_data varchar(1024), fp_data varchar(1024),phonenum varchar(20), note1 varchar(1024), "
    "note2 varchar(1024), note3 varchar(1024),dt DATETIME default (datetime(CURRENT_TIMESTAMP,'localtime')) );";

StartupMessageSink &messageSink()
{
    static StartupMessageSink sink = [](QMessageBox::Icon icon, const QString &title, const QString &text) {
        QMessageBox box(icon, title, text, QMessageBox::Ok);
        box.exec();
    };
    return sink;
}

// The read-time list selects one number's rows newest first; on a long history that query is
// most of a read's completion, so an index serves it. It is made only with the table: a table
// that was there before (made by an earlier idstation, or by another program) is used as it is,
// keeping the index when it has it. A failure is only logged.
void createReadTimeIndex(QSqlDatabase &db)
{
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("CREATE INDEX idcard_info_number_dt ON idcard_info(number, dt)")))
        qWarning().nospace() << "create index error " << query.lastError();
}

void showMessage(QMessageBox::Icon icon, const QString &title, const QString &text)
{
    messageSink()(icon, title, text);
}

// The self-pipe: the signal handler only writes one byte; the event loop closes the windows.
int g_signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    const ssize_t ignored = ::write(g_signalPipe[1], &byte, 1);
    (void)ignored;
}

class SignalWatch {
public:
    explicit SignalWatch(QApplication &app)
    {
        if (g_signalPipe[0] < 0 && ::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        m_notifier = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, &app, [] {
            char buffer[16];
            while (::read(g_signalPipe[0], buffer, sizeof buffer) > 0) {
            }
            qInfo() << "idstation: termination requested";
            QApplication::closeAllWindows();
        });
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &action, &m_oldTerm);
        sigaction(SIGINT, &action, &m_oldInt);
    }
    ~SignalWatch()
    {
        sigaction(SIGTERM, &m_oldTerm, nullptr);
        sigaction(SIGINT, &m_oldInt, nullptr);
    }

private:
    std::unique_ptr<QSocketNotifier> m_notifier;
    struct sigaction m_oldTerm {};
    struct sigaction m_oldInt {};
};

} // namespace

void setStartupMessageSink(StartupMessageSink sink)
{
    messageSink() = std::move(sink);
}

QSqlError createConnection()
{
    const QString fileName = QStringLiteral("cardhistory.sqlite");
    // Every read's name, number, address and portrait: the owner's alone before SQLite writes a
    // page. SQLite gives its journal and WAL files the database file's mode, and would make a
    // new database 0644 whatever the umask.
    QString error;
    if (!os::makePrivateFile(fileName, &error))
        qWarning().noquote() << "cardhistory.sqlite:" << error;
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"));
    db.setDatabaseName(fileName);
    if (!db.open()) {
        qCritical() << "open db error";
        return db.lastError();
    }
    const QStringList tables = db.tables(QSql::Tables);
    qDebug() << tables;
    for (const QString &t : tables)
        if (t.compare(QLatin1String("idcard_info"), Qt::CaseInsensitive) == 0)
            return QSqlError();
    qDebug().noquote().nospace() << "sql " << kCreateTable;
    QSqlQuery query(db);
    if (!query.exec(QString::fromUtf8(kCreateTable))) {
        qCritical().nospace() << "exec sql error" << query.lastError();
        return query.lastError();
    }
    createReadTimeIndex(db);
    return QSqlError();
}

int runIdstation(QApplication &app)
{
    QApplication::setApplicationName(QStringLiteral("idstation"));
    SignalWatch signalWatch(app);
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    QDir().mkpath(runtime);
    const QString lockPath = runtime + QStringLiteral("/idstation.lock");
    QLockFile lock(lockPath);
    // No age makes a lock stale; a lock whose owner has died is taken over.
    lock.setStaleLockTime(0);
    if (!lock.tryLock(0)) {
        qWarning("idstation: another instance holds %s", qUtf8Printable(lockPath));
        showMessage(QMessageBox::Warning, QStringLiteral("警告"), QStringLiteral("已运行该程序的一个实例！"));
        return 1;
    }
    configFilePath();
    SetLogConf();
    // Offscreen, under Xvfb and on many desktops there is no tray; the program makes no tray icon.
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        qWarning().noquote() << QObject::tr("Systray") << QObject::tr("I couldn't detect any system tray on this system.");
    const QSqlError error = createConnection();
    if (error.type() != QSqlError::NoError)
        qCritical().nospace() << "create connection error!" << error;
    auto *window = new IDCardDemoMainWindow;
    window->show();
    const int result = app.exec();
    lock.unlock();
    delete window;
    flushLog(); // the lines of the shut-down are on disk before the program goes
    return result;
}
