// The idstation program as a user starts it: copied with its configuration and its portrait
// decoder into a folder of its own, started from another folder (as a menu starts it) under
// with-reader with a card on the simulated reader, until the history (in the working directory)
// holds the card and no error was logged, a portrait that did not decode among them; SIGTERM
// ends it with 0. A second instance shows its warning and, sent SIGTERM, ends with 1. A history
// made by another program stays as it was. Under Xvfb the screen is also kept as a picture.
//
// The program is also its own screenshot helper: "tst_idstationprogram --grab FILE" saves the
// X root window.

#include "logprivacy.h"
#include "tests/support/filemode.h"

#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QtTest>

#include <sys/stat.h>

namespace {

const QString kCards = QStringLiteral(SAMPLE_CARDS);

QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The photo bytes of the history's rows for a number; empty while the database is not there.
QList<QByteArray> storedPhotos(const QString &db, const QString &number)
{
    QList<QByteArray> photos;
    {
        QSqlDatabase d = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("peek"));
        d.setDatabaseName(db);
        d.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (QFileInfo::exists(db) && d.open()) {
            QSqlQuery q(d);
            q.prepare(QStringLiteral("select zp_data from idcard_info where number = ?"));
            q.addBindValue(number);
            if (q.exec())
                while (q.next())
                    photos << q.value(0).toByteArray();
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("peek"));
    return photos;
}

} // namespace

class TestIdstationProgram : public QObject {
    Q_OBJECT

    QTemporaryDir dir;

    QProcessEnvironment environment(const QString &display = QString())
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path());
        if (display.isEmpty()) {
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        } else {
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
            // The X platform's font and connection caches live as long as the process.
            env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
            env.insert(QStringLiteral("DISPLAY"), display);
        }
        return env;
    }

    // The program's own folder; the tests run it from `dir`.
    QString programPath() const { return dir.filePath("program/idstation"); }

    // Starts idstation under with-reader with the resident sample card.
    void start(QProcess &program, const QString &display = QString())
    {
        program.setProcessEnvironment(environment(display));
        program.setWorkingDirectory(dir.path());
        program.setStandardOutputFile(QProcess::nullDevice());
        program.setStandardErrorFile(dir.filePath(QStringLiteral("console.txt")), QIODevice::Append);
        program.start(QStringLiteral(WITH_READER_BIN),
                      {QStringLiteral("--card"), kCards + "/resident", QStringLiteral("--"), programPath()});
        QVERIFY(program.waitForStarted(30000));
    }

    // Waits until the history holds the card read with its photo record.
    void waitForCard()
    {
        const QByteArray photo = fileBytes(kCards + "/resident/photo.bin");
        QVERIFY(!photo.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(
            storedPhotos(dir.filePath("cardhistory.sqlite"), QStringLiteral("110101198001010017")).contains(photo), 90000);
    }

    void stop(QProcess &program, int expectedCode)
    {
        program.terminate();
        QVERIFY(program.waitForFinished(60000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), expectedCode);
    }

private slots:
    void initTestCase()
    {
        // Most accounts' umask, which the program inherits.
        ::umask(022);
        QVERIFY(QDir().mkpath(dir.filePath("program")));
        QVERIFY(QFile::copy(QStringLiteral(IDSTATION_BIN), programPath()));
        QVERIFY(QFile::copy(QStringLiteral(WLT_LIB), dir.filePath("program/libwlt.so")));
        QFile ini(dir.filePath("program/idstation.ini"));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write(QStringLiteral("[log]\npath=%1\n[reader]\nstartAutoRead=1\n").arg(dir.path()).toUtf8());
    }

    void readsAndEnds()
    {
        QProcess program;
        start(program);
        waitForCard();

        // A second start finds the first one running.
        QProcess second;
        second.setProcessEnvironment(environment());
        second.setWorkingDirectory(dir.path());
        second.start(programPath(), QStringList());
        QVERIFY(second.waitForStarted(30000));
        QByteArray said;
        QTRY_VERIFY_WITH_TIMEOUT((said += second.readAllStandardError()).contains("another instance holds")
                                     || second.state() == QProcess::NotRunning, 60000);
        QVERIFY2(second.state() == QProcess::Running, said.constData());
        stop(second, 1);

        stop(program, 0);
        const QString log = QString::fromUtf8(fileBytes(dir.filePath("idstation.log")));
        QVERIFY(log.contains(QStringLiteral("IDCardDemoMainWindow::~IDCardDemoMainWindow end")));
        QVERIFY(!log.contains(QStringLiteral("ERROR")));
        // At the shipped level the read left nothing of the card in the log or on the console,
        // and the log is the owner's alone.
        const QString console = QString::fromUtf8(fileBytes(dir.filePath("console.txt")));
        QVERIFY(console.contains(QStringLiteral("read card <3 chars>")));
        const QString found = logprivacy::firstFound(log + console, logprivacy::cardValues(QStringLiteral("resident")));
        QVERIFY2(found.isEmpty(), qPrintable(found));
        QCOMPARE(QFile::permissions(dir.filePath("idstation.log"))
                     & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup | QFileDevice::WriteOther),
                 QFileDevice::Permissions());
    }

    void historyMadeElsewhere()
    {
        // A history file whose table another program made, with a row of its own and without the
        // columns of a read's row: starting and reading leave the file as it was, byte for byte
        // (no index is added to a table idstation did not make in this start).
        const QString db = dir.filePath("cardhistory.sqlite");
        QFile::remove(db);
        {
            QSqlDatabase d = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("elsewhere"));
            d.setDatabaseName(db);
            QVERIFY(d.open());
            QSqlQuery q(d);
            QVERIFY(q.exec("create table idcard_info(id integer primary key, number varchar(18), name varchar(15), "
                           "dt DATETIME)"));
            QVERIFY(q.exec("insert into idcard_info(number, name, dt) "
                           "values('110101198001010017', 'x', '2020-01-02 03:04:05')"));
        }
        QSqlDatabase::removeDatabase(QStringLiteral("elsewhere"));
        const QByteArray before = fileBytes(db);
        QVERIFY(!before.isEmpty());
        const QString logPath = dir.filePath("idstation.log");
        const qint64 logStart = QFileInfo(logPath).size();

        QProcess program;
        start(program);
        // the read reaches the history, where its row cannot be stored
        QTRY_VERIFY_WITH_TIMEOUT(fileBytes(logPath).mid(logStart).contains("insert error "), 90000);
        stop(program, 0);
        QCOMPARE(fileBytes(db), before);
    }

    void autoEntryKeepsTheCardOutOfTheLog_data()
    {
        QTest::addColumn<int>("numberForm"); // set/num
        QTest::newRow("number as read") << 0;
        QTest::newRow("number in full width") << 1;
        QTest::newRow("number in half width") << 2;
    }

    void autoEntryKeepsTheCardOutOfTheLog()
    {
        // Auto-entry types every field of the card into the focused window (here none: no X
        // display); at the shipped level none of them may reach the log or the console on the
        // way. The history the read went into is the owner's alone under the umask 022.
        QFETCH(int, numberForm);
        const QString ini = dir.filePath("program/idstation.ini");
        const QByteArray shipped = fileBytes(ini);
        {
            QSettings w(ini, QSettings::IniFormat);
            w.setIniCodec("UTF-8");
            w.setValue("log/maxSeverity", 5);
            w.setValue("out/isout", 1);
            // The number last: once its line is there, every field has been typed.
            w.setValue("set/set", QStringLiteral("姓名###性别###民族###出生日期###住址###签发机关###有效生产日期###"
                                                 "有效结束日期###有效期限###通行证号码###通行次数###英文名###"
                                                 "既往版本证件号码###证件号码"));
            w.setValue("set/num", numberForm);
        }
        const QString db = dir.filePath("cardhistory.sqlite");
        QFile::remove(db);
        const QString logPath = dir.filePath("idstation.log");
        const QString consolePath = dir.filePath("console.txt");
        const qint64 logStart = QFileInfo(logPath).size();
        const qint64 consoleStart = QFileInfo(consolePath).size();

        QProcess program;
        start(program);
        waitForCard();
        QTRY_VERIFY_WITH_TIMEOUT(fileBytes(consolePath).mid(consoleStart).contains("证件号码:"), 90000);
        stop(program, 0);
        QFile restore(ini);
        QVERIFY(restore.open(QIODevice::WriteOnly | QIODevice::Truncate));
        restore.write(shipped);
        restore.close();

        const QString log = QString::fromUtf8(fileBytes(logPath).mid(logStart));
        const QString console = QString::fromUtf8(fileBytes(consolePath).mid(consoleStart));
        QVERIFY(log.contains(QStringLiteral("strList列表是:")));
        const QString found = logprivacy::firstFound(log + console, logprivacy::cardValues(QStringLiteral("resident")));
        QString where;
        for (const QString &line : (log + console).split('\n'))
            if (!found.isEmpty() && line.contains(found))
                where = line;
        QVERIFY2(found.isEmpty(), qPrintable(found + " in: " + where));
        QCOMPARE(filemode::of(db), 0600);
    }

    void screenshotUnderXvfb()
    {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (xvfb.isEmpty())
            QSKIP("no Xvfb");
        QFile::remove(dir.filePath("cardhistory.sqlite"));
        QProcess server;
        server.setProcessChannelMode(QProcess::SeparateChannels);
        server.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                            QStringLiteral("0"), QStringLiteral("1024x768x24"), QStringLiteral("-nolisten"),
                            QStringLiteral("tcp")});
        QVERIFY(server.waitForStarted(30000));
        QByteArray number;
        QTRY_VERIFY_WITH_TIMEOUT((number += server.readAllStandardOutput()).contains('\n'), 30000);
        const QString display = QStringLiteral(":") + QString::fromLatin1(number.trimmed());

        QProcess program;
        start(program, display);
        waitForCard();
        QTest::qWait(500);
        const QString shot = QCoreApplication::applicationDirPath() + "/idstation-screen.png";
        QFile::remove(shot);
        QProcess grab;
        QProcessEnvironment env = environment(display);
        grab.setProcessEnvironment(env);
        grab.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--grab"), shot});
        QVERIFY(grab.waitForFinished(60000));
        QCOMPARE(grab.exitCode(), 0);
        QCOMPARE(QImage(shot).size(), QSize(1024, 768));
        stop(program, 0);
        server.terminate();
        server.waitForFinished(30000);
    }
};

int main(int argc, char *argv[])
{
    if (argc == 3 && qstrcmp(argv[1], "--grab") == 0) {
        QGuiApplication app(argc, argv);
        QScreen *screen = QGuiApplication::primaryScreen();
        return screen && screen->grabWindow(0).save(QString::fromLocal8Bit(argv[2])) ? 0 : 1;
    }
    QCoreApplication app(argc, argv);
    TestIdstationProgram test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_idstationprogram.moc"
