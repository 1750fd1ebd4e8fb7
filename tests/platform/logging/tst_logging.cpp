#include "os/logline/logline.h"
#include "platform/logsetup.h"
#include "platform/profile.h"
#include "platform/zvprotocal.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

namespace {
QString readFile(const QString &path)
{
    flushLog();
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

QString helperLine(int which)
{
        switch (which) {
        case 0: return personal(QStringLiteral("张小明"));
        case 1: return personal(QByteArray("110101198001010017"));
        case 2: return personalHex(QByteArray::fromHex("aaaaaa96690007313233343536"), 5);
        case 3: return personalJson(QStringLiteral(
                R"({"cmd":"read_card_info","result":0,"name":"张小明","idNum":"110101198001010017",)"
                R"("list":["12345"],"pwd":"hunter22","nested":{"address":"北京东城"}})"));
        case 4: return personalJson(QStringLiteral(R"({"name":"张小明","passWord":"hunter22)"));
        case 5: return apduForLog(QByteArray::fromHex("00200001083132333435363738"));
        case 6: return apduForLog(QByteArray::fromHex("00d6000009084906001032547698"));
        case 7: return requestTargetForLog("/readCard?callback=app.show&param=%7B%22name%22%3A%22Zhang%22%2C%22passWord%22%3A%22hunter22%22%7D&pwd=hunter22");
        case 8: return clientMessage(QStringLiteral(R"({"cmd":"read_card_info","data":")") + QString(4096 - 32, 'A'));
        case 9: return clientMessage(QStringLiteral("张小明 is reading"));
        case 10: return personalHex(QByteArray::fromHex("3100175343"), 10);
        case 11: return personalHex(QByteArray::fromHex("aaaaaa9669000f0810a0200001083132333435363738cc"), 10);
        case 12: return frameHex(QByteArray::fromHex("aaaaaa9669000f0810a0200001083132333435363738cc"));
        case 13: return frameHex(QByteArray::fromHex("310017534301020304050607"));
        case 15: return personalJson(QStringLiteral("{\"birthday\":19740812,\"phone\":13800138000,\"result\":0,\"err_code\":-1}"));
        case 16: return clientMessage(QStringLiteral("{\"APDU\":\"00\\u00320000108313233343536373\\u0038\"}"));
        case 17: return clientMessage(QStringLiteral("{\"\\u0041PDU\":\"0020000108313233343536373\\u0038\"}"));
        case 18: return personalJson(QStringLiteral("{\"auth\":{\"passWord\":{\"v\":\"hunter22\"}},\"pin\":[\"1234\"],\"n\":1}"));
        case 19: return clientMessage(QStringLiteral("{\"param\":\"{\\\"auth\\\":{\\\"passWord\\\":\\\"hunter22\\\"}}\"}"));
        case 20: return requestLineForLog("GET /SendVqApdu?cmdlist=A0A40000023F00,A0200001083132333435363738&pwd=hunter22&pad="
                                          + QByteArray(1500, 'x') + " HTTP/1.1");
        case 21: return personalHex(QByteArray::fromHex("060a0102030405060708090a0b0c0d0e0f10"), 2);
        case 22: return frameHex(QByteArray::fromHex("aaaaaa9669000b094031323334534947ffcc"));
        case 23: return clientMessage(QStringLiteral("{not json 张小明"));
        default: return clientMessage(QStringLiteral(R"({"APDU":"A0A40000023F00,A0200001083132333435363738"})"));
        }
}

int mode(const QString &path)
{
    struct stat st = {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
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

    // What each helper shows at the shipped level and at level 6. `personal` and `secret` are
    // values that must not appear at level 5; `secret` must not appear at level 6 either.
    void personalDataAndSecrets_data()
    {
        QTest::addColumn<QString>("shown5");  // the whole line at level 5
        QTest::addColumn<QStringList>("personal6"); // parts the line shows at level 6
        QTest::addColumn<QStringList>("secrets");   // never shown
        QTest::addColumn<int>("which");

        QTest::newRow("text") << "<3 chars>" << QStringList{"张小明"} << QStringList{} << 0;
        QTest::newRow("bytes") << "<18 bytes>" << QStringList{"110101198001010017"} << QStringList{} << 1;
        QTest::newRow("hex with header") << "aaaaaa9669<13 bytes>" << QStringList{"aaaaaa96690007313233343536"}
                                         << QStringList{} << 2;
        QTest::newRow("json") << "{\"cmd\":\"read_card_info\",\"result\":0,\"name\":\"<3 chars>\",\"idNum\":\"<18 chars>\","
                                 "\"list\":[\"<5 chars>\"],\"pwd\":\"******\",\"nested\":{\"address\":\"<4 chars>\"}}"
                              << QStringList{"张小明", "110101198001010017", "12345", "北京东城"}
                              << QStringList{"hunter22"} << 3;
        QTest::newRow("json cut off") << "{\"name\":\"<3 chars>\",\"passWord\":\"******\""
                                      << QStringList{"张小明"} << QStringList{"hunter22"} << 4;
        QTest::newRow("verify pin") << "0020000108******" << QStringList{} << QStringList{"3132333435363738"} << 5;
        QTest::newRow("update binary") << "00d6000009<14 bytes>" << QStringList{"084906001032547698"}
                                       << QStringList{} << 6;
        QTest::newRow("request target") << "/readCard?callback&param&pwd"
                                        << QStringList{"callback=app.show", "param={\"name\":\"Zhang\",\"passWord\":\"******\"}"}
                                        << QStringList{"hunter22"} << 7;
        QTest::newRow("long message") << "{\"cmd\":\"read_card_info\",\"data\":\"<992 chars>\" ...(4096 chars in all)"
                                      << QStringList{"AAAAAAAA"} << QStringList{} << 8;
        QTest::newRow("packet continuing a frame") << "<5 bytes>" << QStringList{"3100175343"} << QStringList{} << 10;
        QTest::newRow("frame of a verify") << "aaaaaa9669000f0810a020000108******" << QStringList{"aaaaaa9669000f0810a020000108"}
                                           << QStringList{"3132333435363738"} << 11;
        QTest::newRow("frame of a verify, codec form") << "AA AA AA 96 69 00 0F 08 10 A0 20 00 01 08 ******"
                                                       << QStringList{} << QStringList{"31 32 33"} << 12;
        QTest::newRow("packet continuing a frame, codec form") << "<12 bytes>" << QStringList{"31 00 17 53"}
                                                               << QStringList{} << 13;
        QTest::newRow("apdu list in a body") << "{\"APDU\":\"<31 chars>\"}" << QStringList{"A0A40000023F00"}
                                             << QStringList{"3132333435363738"} << 14;
        QTest::newRow("message not json") << "<14 chars>" << QStringList{"张小明 is reading"} << QStringList{} << 9;
        QTest::newRow("numbers") << "{\"birthday\":<8 digits>,\"phone\":<11 digits>,\"result\":0,\"err_code\":-1}"
                                 << QStringList{"19740812", "13800138000"} << QStringList{} << 15;
        QTest::newRow("apdu written with escapes") << "{\"APDU\":\"<16 chars>\"}" << QStringList{"0020000108"}
                                                   << QStringList{"3132333435363738"} << 16;
        QTest::newRow("apdu name written with an escape") << "{\"\\u0041PDU\":\"<16 chars>\"}" << QStringList{"0020000108"}
                                                          << QStringList{"3132333435363738"} << 17;
        QTest::newRow("secret object and list") << "{\"auth\":{\"passWord\":\"******\"},\"pin\":\"******\",\"n\":<1 digits>}"
                                                << QStringList{} << QStringList{"hunter22", "1234"} << 18;
        QTest::newRow("secret in json inside a string") << "{\"param\":\"<36 chars>\"}" << QStringList{"auth"}
                                                        << QStringList{"hunter22"} << 19;
        QTest::newRow("long request line") << "GET /SendVqApdu?cmdlist&pwd&pad HTTP/1.1" << QStringList{"A0A40000023F00", "xxxx"}
                                           << QStringList{"3132333435363738", "hunter22"} << 20;
        QTest::newRow("passport access seed") << "060a******" << QStringList{} << QStringList{"0102030405060708"} << 21;
        QTest::newRow("network identity head frame") << "AA AA AA 96 69 00 0B 09 40 ******" << QStringList{}
                                                     << QStringList{"53 49 47"} << 22;
        QTest::newRow("text that only starts like json") << "{<3 chars> <4 chars> <3 chars>" << QStringList{"张小明"}
                                                         << QStringList{} << 23;
    }

    void personalDataAndSecrets()
    {
        QFETCH(QString, shown5);
        QFETCH(QStringList, personal6);
        QFETCH(QStringList, secrets);
        QFETCH(int, which);
        const auto line = [which] { return helperLine(which); };
        // Without a log set-up (devsetup's console) the values are masked as at level 5.
        QCOMPARE(line(), shown5);
        QTemporaryDir dir;
        configureLogging(settingsAt(dir.path(), 5), "/unused", "cardhub.log");
        QCOMPARE(line(), shown5);
        configureLogging(settingsAt(dir.path(), 6), "/unused", "cardhub.log");
        QVERIFY(personalDataLogged());
        const QString verbose = line();
        for (const QString &p : personal6)
            QVERIFY2(verbose.contains(p), qPrintable(verbose));
        for (const QString &secret : secrets)
            QVERIFY2(!verbose.contains(secret) && !shown5.contains(secret), qPrintable(verbose));
        QVERIFY(verbose.size() < 1200);
    }

    // What every record's message becomes, whoever chose its bytes: one line, control characters
    // escaped, at most 1 KiB of it with the whole length added.
    void sinkRecords_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QByteArray>("shown");
        const QByteArray han = "\xe4\xb8\xad"; // 中
        QTest::newRow("plain text") << QByteArray("读卡 ok [1]") << QByteArray("读卡 ok [1]");
        QTest::newRow("forged second record")
            << QByteArray("/readCardX\r\n2099-01-01 00:00:00.000 INFO  [1] [@0] forged")
            << QByteArray("/readCardX\\r\\n2099-01-01 00:00:00.000 INFO  [1] [@0] forged");
        QTest::newRow("tab, bell, escape, DEL, NUL") << QByteArray("a\tb\x07" "c\x1b[2Jd\x7f" "e\0f", 14)
                                                    << QByteArray("a\\tb\\x07c\\x1b[2Jd\\x7fe\\x00f");
        QTest::newRow("C1 controls as characters") << QByteArray("a\xc2\x85" "b\xc2\x9b" "c\xc2\xa0")
                                                   << QByteArray("a\\u0085b\\u009bc\xc2\xa0");
        QTest::newRow("C1 byte values inside other characters") << QByteArray("\xe4\xb8\x85\xe6\x9b\xb8")
                                                                << QByteArray("\xe4\xb8\x85\xe6\x9b\xb8");
        QTest::newRow("cut at 1 KiB") << QByteArray(2000, 'x') << QByteArray(1024, 'x') + " ...(2000 bytes in all)";
        QTest::newRow("cut on a character boundary") << "xx" + han.repeated(600)
                                                     << "xx" + han.repeated(340) + " ...(1802 bytes in all)";
        QTest::newRow("cut never inside an escape") << QByteArray(1023, 'x') + "\nyz"
                                                    << QByteArray(1023, 'x') + " ...(1026 bytes in all)";
        QTest::newRow("escapes count toward the cut") << QByteArray(600, '\x1b')
                                                      << QByteArray("\\x1b").repeated(256) + " ...(600 bytes in all)";
    }

    void sinkRecords()
    {
        QFETCH(QByteArray, message);
        QFETCH(QByteArray, shown);
        QTemporaryDir dir;
        const QString file = configureLogging(settingsAt(dir.path()), "/unused", "cardhub.log");
        qInfo().noquote() << QString::fromUtf8(message.constData(), message.size());
        flushLog();
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray text = f.readAll();
        QCOMPARE(text.count('\n'), 1);
        QVERIFY(text.endsWith("\r\n"));
        QCOMPARE(text.mid(text.indexOf("[@0] ") + 5).chopped(2), shown);
    }

    // Bytes that are not UTF-8 (inkpad's records, a message made of raw bytes) stay visible and
    // keep the record valid UTF-8.
    void sinkBytes_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QByteArray>("shown");
        QTest::newRow("stray bytes") << QByteArray("a\xff\xfe" "b") << QByteArray("a\\xff\\xfeb");
        QTest::newRow("lone C1 byte") << QByteArray("\x85\x9b") << QByteArray("\\x85\\x9b");
        QTest::newRow("overlong NUL") << QByteArray("\xc0\x80") << QByteArray("\\xc0\\x80");
        QTest::newRow("cut-off character") << QByteArray("a\xe4\xb8") << QByteArray("a\\xe4\\xb8");
        QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80") << QByteArray("\\xed\\xa0\\x80");
        QTest::newRow("four-byte character") << QByteArray("\xf0\x9f\x98\x80") << QByteArray("\xf0\x9f\x98\x80");
    }

    void sinkBytes()
    {
        QFETCH(QByteArray, message);
        QFETCH(QByteArray, shown);
        QCOMPARE(QByteArray::fromStdString(oslog::logText(message.toStdString())), shown);
    }

    void urlsInLogLines_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("shown");
        QTest::newRow("user info and tokens")
            << "wss://walker:hunter22@cloud.example:8765/ws?token=tok-secret&access_token=tok-secret&x=1"
            << "wss://cloud.example:8765/ws?token=******&access_token=******&x=1";
        QTest::newRow("several") << "ws://a:hunter22@h1/|ws://h2/?pwd=hunter22" << "ws://h1/|ws://h2/?pwd=******";
        QTest::newRow("plain") << "ws://127.0.0.1:8765/" << "ws://127.0.0.1:8765/";
    }

    void urlsInLogLines()
    {
        QFETCH(QString, url);
        QFETCH(QString, shown);
        QCOMPARE(logUrl(url), shown);
    }

    // New and rolled-over files are the owner's alone, as is a log folder the program makes.
    void filesAreOwnersOnly()
    {
        QTemporaryDir app;
        const mode_t previous = ::umask(022);
        LogSettings s = settingsAt("logs/deep");
        s.maxLogFileSize = 300;
        s.maxBackups = 2;
        const QString file = configureLogging(s, app.path(), "cardhub.log");
        for (int i = 0; i < 40; ++i)
            qWarning("line %d of the mode test", i);
        shutdownLogging();
        ::umask(previous);
        QCOMPARE(mode(app.path() + "/logs"), 0700);
        QCOMPARE(mode(app.path() + "/logs/deep"), 0700);
        const QStringList files = QDir(app.path() + "/logs/deep").entryList(QDir::Files, QDir::Name);
        QCOMPARE(files, QStringList({"cardhub.1.log", "cardhub.2.log", "cardhub.log"}));
        for (const QString &f : files)
            QCOMPARE(mode(app.path() + "/logs/deep/" + f), 0600);

        // A file and folder an older version left open to all are closed on the next start.
        QVERIFY(QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
        ::chmod(QFile::encodeName(app.path() + "/logs/deep").constData(), 0755);
        configureLogging(s, app.path(), "cardhub.log");
        qWarning("again");
        QCOMPARE(mode(file), 0600);
        QCOMPARE(mode(app.path() + "/logs/deep"), 0700);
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
