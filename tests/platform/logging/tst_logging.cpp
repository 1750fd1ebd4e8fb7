#include "platform/logsetup.h"
#include "platform/profile.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

namespace {
QString readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

LogSettings settingsAt(const QString &path, int maxSeverity = 5)
{
    LogSettings s;
    s.path = path;
    s.maxSeverity = maxSeverity;
    return s;
}
} // namespace

class LoggingTest : public QObject {
    Q_OBJECT
private slots:
    void cleanup() { shutdownLogging(); }

    void recordLayout()
    {
        QTemporaryDir dir;
        const QString file = configureLogging(settingsAt(dir.path()), "/unused", "cardhub.log");
        QCOMPARE(file, dir.path() + "/cardhub.log");
        qDebug("first %d", 1);
        qWarning() << "second";
        qCritical("读卡 third");
        const QString text = readFile(file);
        const QRegularExpression record(
            "^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} (DEBUG|WARN |ERROR) \\[\\d+\\] \\[@0\\] "
            "(.*)\r$");
        const QStringList lines = text.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 3);
        QStringList severities, messages;
        for (const QString &line : lines) {
            const auto m = record.match(line);
            QVERIFY2(m.hasMatch(), qPrintable(line));
            severities << m.captured(1);
            messages << m.captured(2);
        }
        QCOMPARE(severities, QStringList({"DEBUG", "WARN ", "ERROR"}));
        QCOMPARE(messages, QStringList({"first 1", "second", "读卡 third"}));
    }

    void contextFunctionAndLine()
    {
        QTemporaryDir dir;
        const QString file = configureLogging(settingsAt(dir.path()), "/unused", "cardhub.log");
        const QMessageLogContext context("qusbdevice.cpp", 42, "int __thiscall QUsbDevice::open(void)",
                                         "default");
        qtMessageToLog(QtInfoMsg, context, "opened");
        QVERIFY(readFile(file).contains(" INFO  ["));
        QVERIFY(readFile(file).contains("] [QUsbDevice::open@42] opened\r\n"));
    }

    void functionNames_data()
    {
        QTest::addColumn<QString>("signature");
        QTest::addColumn<QString>("name");
        QTest::newRow("member") << "void __thiscall QUsbInfo::checkDevices(void)" << "QUsbInfo::checkDevices";
        QTest::newRow("free") << "int main(int, char**)" << "main";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("no parenthesis") << "static void helper" << "helper";
        QTest::newRow("starts with parenthesis") << "(anonymous)" << "";
        QTest::newRow("blanks only before") << "   (x)" << "";
    }

    void functionNames()
    {
        QFETCH(QString, signature);
        QFETCH(QString, name);
        QCOMPARE(logFunctionName(signature.toUtf8().constData()), name);
    }

    void severityFilter_data()
    {
        QTest::addColumn<int>("maxSeverity");
        QTest::addColumn<QStringList>("kept");
        QTest::newRow("debug") << 5 << QStringList{"d", "i", "w", "c"};
        QTest::newRow("warning") << 3 << QStringList{"w", "c"};
        QTest::newRow("none") << 0 << QStringList{};
    }

    void severityFilter()
    {
        QFETCH(int, maxSeverity);
        QFETCH(QStringList, kept);
        QTemporaryDir dir;
        const QString file = configureLogging(settingsAt(dir.path(), maxSeverity), "/unused", "a.log");
        qDebug("<d>");
        qInfo("<i>");
        qWarning("<w>");
        qCritical("<c>");
        const QString text = readFile(file);
        QStringList found;
        for (const QString &m : {"d", "i", "w", "c"})
            if (text.contains("<" + m + ">"))
                found << m;
        QCOMPARE(found, kept);
    }

    void relativeAndAbsolutePaths()
    {
        QTemporaryDir app;
        QCOMPARE(configureLogging(settingsAt("logs/deep"), app.path(), "cardhub.log"),
                 app.path() + "/logs/deep/cardhub.log");
        qWarning("x");
        QVERIFY(QFile::exists(app.path() + "/logs/deep/cardhub.log"));
        QTemporaryDir other;
        const QString abs = other.path() + "/made";
        QCOMPARE(configureLogging(settingsAt(abs), app.path(), "cardhub.log"), abs + "/cardhub.log");
        QCOMPARE(configureLogging(settingsAt(""), app.path(), "cardhub.log"), app.path() + "/cardhub.log");
    }

    void rollsOver()
    {
        QTemporaryDir dir;
        LogSettings s = settingsAt(dir.path());
        s.maxLogFileSize = 400;
        s.maxBackups = 2;
        const QString file = configureLogging(s, "/unused", "cardhub.log");
        for (int i = 0; i < 60; ++i)
            qWarning("line %d of the rolling test", i);
        shutdownLogging();
        const QStringList files = QDir(dir.path()).entryList(QDir::Files, QDir::Name);
        QCOMPARE(files, QStringList({"cardhub.1.log", "cardhub.2.log", "cardhub.log"}));
        for (const QString &f : files)
            QVERIFY(QFileInfo(dir.path() + "/" + f).size() <= 400);
        QVERIFY(readFile(file).contains("line 59 of the rolling test"));
    }

    void disabledInstallsNothing()
    {
        QTemporaryDir dir;
        LogSettings s = settingsAt(dir.path());
        s.disable = true;
        QCOMPARE(configureLogging(s, "/unused", "cardhub.log"), QString());
        qWarning("not logged");
        QVERIFY(QDir(dir.path()).entryList(QDir::Files).isEmpty());
        const QtMessageHandler previous = qInstallMessageHandler(nullptr);
        QVERIFY(previous != qtMessageToLog);
    }

    void unusableDirectoryFallsBackToConsole()
    {
        QTemporaryDir dir;
        QFile blocker(dir.path() + "/file");
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        // A directory cannot be made below a plain file: start-up goes on with the console.
        QCOMPARE(configureLogging(settingsAt(dir.path() + "/file/logs"), "/unused", "cardhub.log"),
                 QString());
        qWarning("still running");
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"file"});
    }

    void settingsDefaultsAndBadValues()
    {
        QTemporaryDir dir;
        const QString ini = dir.path() + "/x.ini";
        {
            QFile f(ini);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("[log]\nmaxSeverity=abc\nmaxLogFileSize=-5\nmaxBackups=2\npath=logs\n");
        }
        QSettings settings(ini, QSettings::IniFormat);
        const LogSettings s = LogSettings::read(&settings);
        QCOMPARE(s.maxSeverity, 5);
        QCOMPARE(s.maxLogFileSize, qint64(15000000));
        QCOMPARE(s.maxBackups, 2);
        QCOMPARE(s.path, QString("logs"));
        QCOMPARE(s.disable, false);
    }

    void secretsAreMasked()
    {
        QCOMPARE(maskSecret("s3cret-token"), QString("******"));
        QVERIFY(!maskSecret("a").contains('a'));
        QCOMPARE(maskSecret(""), QString());
    }
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    initProgram(Profile::Service);
    LoggingTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_logging.moc"
