// idstation's start-up in-process: the single-instance lock, the missing tray, the history
// database (first start, an existing table in capitals, a database that cannot be opened, local
// insert times), and the end on SIGTERM with the lock freed.

#include "desktop/shell/idcarddemomainwindow.h"
#include "desktop/shell/startup.h"
#include "platform/profile.h"
#include "platform/zvdevice.h"
#include "tests/support/filemode.h"

#include <QApplication>
#include <QLockFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStandardPaths>
#include <QtTest>

#include <csignal>

#include <sys/stat.h>

namespace {

// What the start-up handed to the message sink, kept in order so a case can compare icon, title
// and text afterwards.
struct Message {
    QMessageBox::Icon icon;
    QString title, text;
};

// The window is made inside runIdstation(), out of the cases' reach, so it is looked up among the
// top-level widgets. Null means that no such window exists, which run() polls against and
// heldLock() checks.
IDCardDemoMainWindow *mainWindow()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *m = qobject_cast<IDCardDemoMainWindow *>(w))
            return m;
    return nullptr;
}

} // namespace

// Each case runs the whole program in the test's own process and reads what it left behind:
// messages, log, lock and history file. The working directory is new for each case, while the log
// and runtime directories last for the whole class, so a case must leave the lock free for the
// next.
class TestIdstationStartup : public QObject {
    Q_OBJECT

    QTemporaryDir logDir;
    QTemporaryDir runtimeDir;
    QScopedPointer<QTemporaryDir> workDir;
    QList<Message> messages;
    // Size of the shared log when the case began, and 0 while there is no log yet; logSince()
    // skips that much.
    qint64 logStart = 0;

    QString logPath() const { return logDir.filePath(QStringLiteral("idstation.log")); }
    QString lockPath() const { return runtimeDir.filePath(QStringLiteral("idstation.lock")); }

    // The log lines written since the case began.
    QString logSince()
    {
        QFile f(logPath());
        if (!f.open(QIODevice::ReadOnly))
            return QString();
        f.seek(logStart);
        return QString::fromUtf8(f.readAll());
    }

    // Runs the start-up; `whileRunning` is called once the main window shows, after which the
    // program is sent SIGTERM.
    int run(std::function<void()> whileRunning = {})
    {
        QTimer poll;
        bool called = false;
        // Ticks arrive only once an event loop runs, so this can be connected before the program
        // starts. Those that find no visible window do nothing and the next one looks again.
        connect(&poll, &QTimer::timeout, this, [&] {
            if (called || !mainWindow() || !mainWindow()->isVisible())
                return;
            // Set before the callback, so that a tick delivered by an event loop inside it cannot
            // run it a second time.
            called = true;
            if (whileRunning)
                whileRunning();
            // SIGTERM's default action would kill the test process, so this relies on the program
            // having its handler in place by the time the window shows. A failed QVERIFY in the
            // callback returns from the callback alone, so the signal is still sent.
            std::raise(SIGTERM);
        });
        poll.start(20);
        return runIdstation(*qApp);
    }

private slots:
    void initTestCase()
    {
        initProgram(Profile::Desktop);
        registerPlatformMetaTypes();
        // Must be set before the first start, as lockPath() expects the lock in this directory.
        qputenv("XDG_RUNTIME_DIR", runtimeDir.path().toLocal8Bit());
        QFile ini(QCoreApplication::applicationDirPath() + "/idstation.ini");
        QVERIFY(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ini.write(QStringLiteral("[log]\npath=%1\n[reader]\nstartAutoRead=0\n").arg(logDir.path()).toUtf8());
    }

    void init()
    {
        workDir.reset(new QTemporaryDir);
        QVERIFY(QDir::setCurrent(workDir->path()));
        messages.clear();
        // Installed anew for each case, which also undoes the sink that heldLockAnsweredBySignal()
        // puts in its place.
        setStartupMessageSink([this](QMessageBox::Icon icon, const QString &title, const QString &text) {
            messages.append({icon, title, text});
        });
        logStart = QFileInfo(logPath()).size();
    }

    void cleanup()
    {
        // Leaves the case's directory before the next init() replaces and deletes it.
        QDir::setCurrent(QDir::tempPath());
        // The next start opens the connection afresh.
        QSqlDatabase::removeDatabase(QSqlDatabase::defaultConnection);
    }

    void firstStart()
    {
        QString dt;
        QStringList columns;
        const int r = run([&] {
            QSqlQuery q;
            // Only the number is given, so id and dt have to come from the table's own definition.
            QVERIFY(q.exec("insert into idcard_info(number) values('110101198001010017')"));
            QVERIFY(q.exec("select dt from idcard_info"));
            QVERIFY(q.next());
            dt = q.value(0).toString();
            QVERIFY(q.exec("select name from sqlite_master where type = 'index' and name = 'idcard_info_number_dt'"));
            QVERIFY(q.next());
            const QSqlRecord rec = QSqlDatabase::database().record("idcard_info");
            for (int i = 0; i < rec.count(); ++i)
                columns << rec.fieldName(i);
        });
        QCOMPARE(r, 0);
        QVERIFY(messages.isEmpty());
        QVERIFY(QFileInfo::exists(workDir->filePath("cardhistory.sqlite")));
        QCOMPARE(columns.size(), 20);
        QCOMPARE(columns.first(), QStringLiteral("id"));
        QCOMPARE(columns.last(), QStringLiteral("dt"));
        // Local time (TZ=CST-8), not UTC.
        const QDateTime stored = QDateTime::fromString(dt, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        // Checked first because secsTo() answers 0 for an invalid time, which would pass the next
        // check.
        QVERIFY2(stored.isValid(), qPrintable(dt));
        // A UTC time would be eight hours off, 28800 seconds against the 120 allowed for a slow
        // run.
        QVERIFY2(qAbs(stored.secsTo(QDateTime::currentDateTime())) < 120, qPrintable(dt));
        const QString log = logSince();
        QVERIFY(log.contains(QStringLiteral("I couldn't detect any system tray on this system.")));
        QVERIFY(log.contains(QStringLiteral("sql create table idcard_info(")));
        QVERIFY(log.contains(QStringLiteral("IDCardDemoMainWindow::~IDCardDemoMainWindow end")));
        // The lock went with the program.
        QLockFile again(lockPath());
        // Waits for nothing, so it succeeds only if the lock is already free; the destructor
        // releases it again for the next case.
        QVERIFY(again.tryLock(0));
    }

    void heldLock()
    {
        QLockFile other(lockPath());
        QVERIFY(other.tryLock(0));
        // Called directly, as no window will show for run() to act on.
        QCOMPARE(runIdstation(*qApp), 1);
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages[0].icon, QMessageBox::Warning);
        QCOMPARE(messages[0].title, QStringLiteral("警告"));
        QCOMPARE(messages[0].text, QStringLiteral("已运行该程序的一个实例！"));
        QVERIFY(!mainWindow());
        QVERIFY(!QFileInfo::exists(workDir->filePath("cardhistory.sqlite")));
    }

    void heldLockAnsweredBySignal()
    {
        // The real message box: SIGTERM answers it, and the program still ends with 1.
        setStartupMessageSink([](QMessageBox::Icon icon, const QString &title, const QString &text) {
            QMessageBox box(icon, title, text, QMessageBox::Ok);
            // Armed before exec(), which blocks; the timer then fires in the box's own event loop.
            QTimer::singleShot(200, [] { std::raise(SIGTERM); });
            box.exec();
        });
        QLockFile other(lockPath());
        QVERIFY(other.tryLock(0));
        QCOMPARE(runIdstation(*qApp), 1);
    }

    void deadOwnersLock()
    {
        // A lock left by a program that has died (its process id names no process) is taken over.
        QFile stale(lockPath());
        QVERIFY(stale.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Process id, program name and host name, one per line, as QLockFile stores them. The host
        // name has to be this machine's, since a process id says nothing about another host.
        stale.write(QStringLiteral("%1\nidstation\n%2\n").arg(4194303).arg(QSysInfo::machineHostName()).toUtf8());
        stale.close();
        QCOMPARE(run(), 0);
        QVERIFY(messages.isEmpty());
    }

    void capitalisedTable()
    {
        {
            // A named connection leaves the default one to the program. The inner block destroys
            // it and its query before removeDatabase(), which must not find them in use.
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "prepare");
            db.setDatabaseName(workDir->filePath("cardhistory.sqlite"));
            QVERIFY(db.open());
            QVERIFY(QSqlQuery(db).exec("create table IDCARD_INFO(number varchar)"));
        }
        QSqlDatabase::removeDatabase("prepare");
        int columns = 0;
        // Starts at a value the check refuses, so a callback that never ran cannot pass.
        int indexes = -1;
        QCOMPARE(run([&] {
                     columns = QSqlDatabase::database().record("IDCARD_INFO").count();
                     QSqlQuery q("select count(*) from sqlite_master where type = 'index'");
                     indexes = q.next() ? q.value(0).toInt() : -1;
                 }),
                 0);
        // The one column made above; a table created by the program would have 20.
        QCOMPARE(columns, 1);
        // Taken as it is: no read-time index either.
        QCOMPARE(indexes, 0);
        QVERIFY(!logSince().contains(QStringLiteral("sql create table")));
        QVERIFY(!logSince().contains(QStringLiteral("create index")));
    }

    void historyFilesAreTheOwners_data()
    {
        QTest::addColumn<QString>("journalMode");
        QTest::addColumn<QStringList>("files"); // beside the database while a write is open
        QTest::newRow("rollback journal") << "delete" << QStringList{"cardhistory.sqlite-journal"};
        QTest::newRow("write-ahead log") << "wal" << QStringList{"cardhistory.sqlite-wal", "cardhistory.sqlite-shm"};
    }

    void historyFilesAreTheOwners()
    {
        // Every read's name, number, address and portrait: the owner's alone under the umask
        // most accounts have, the database and the files SQLite keeps beside it alike.
        QFETCH(QString, journalMode);
        QFETCH(QStringList, files);
        files.prepend(QStringLiteral("cardhistory.sqlite"));
        // Under 022 a file created with SQLite's usual 0644 would stay readable to others, so 0600
        // can't come from the umask.
        const mode_t umaskBefore = ::umask(022);
        QMap<QString, int> modes;
        const int r = run([&] {
            QSqlQuery q;
            // SQLite answers with the mode now in force, which may be the old one if the change
            // was refused, hence the comparison.
            QVERIFY(q.exec("pragma journal_mode=" + journalMode));
            QVERIFY(q.next());
            QCOMPARE(q.value(0).toString(), journalMode);
            q.finish();
            QVERIFY(QSqlDatabase::database().transaction());
            // The open write brings the side files into being. Their modes are taken before the
            // commit, because the rollback journal is deleted by it.
            QVERIFY(q.exec("insert into idcard_info(number) values('110101198001010017')"));
            for (const QString &f : qAsConst(files))
                modes.insert(f, filemode::of(workDir->filePath(f)));
            QVERIFY(QSqlDatabase::database().commit());
        });
        ::umask(umaskBefore);
        QCOMPARE(r, 0);
        // A file that was never recorded yields 0 and fails too; the mode is printed in octal.
        for (const QString &f : qAsConst(files))
            QVERIFY2(modes.value(f) == 0600, qPrintable(QStringLiteral("%1: %2").arg(f).arg(modes.value(f), 0, 8)));
    }

    void unopenableDatabase()
    {
        // A directory where the file should be: root ignores permission bits, this it cannot.
        QVERIFY(QDir(workDir->path()).mkdir("cardhistory.sqlite"));
        bool windowShown = false;
        QCOMPARE(run([&] { windowShown = mainWindow()->isVisible(); }), 0);
        QVERIFY(windowShown);
        const QString log = logSince();
        // The failure may surface on opening or at the first statement, so either text will do.
        QVERIFY(log.contains(QStringLiteral("open db error")) || log.contains(QStringLiteral("exec sql error")));
        QVERIFY(log.contains(QStringLiteral("create connection error!")));
        QVERIFY(messages.isEmpty());
    }
};

QTEST_MAIN(TestIdstationStartup)
#include "tst_idstationstartup.moc"
