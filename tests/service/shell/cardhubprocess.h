#pragma once

// What the tests that run the real cardhub program share: the program copied into a test's own
// folder (it reads etc/ beside itself), the wait for its fixed ports, its stop, and the card record
// of its answers. The including test defines CARDHUB_BINARY.

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTcpServer>
#include <QtTest>

namespace cardhubprocess {

// Starts the fake cloud (`program`, fake-cloud) with `args`, its errors going to the test's, and
// gives the address it serves, or nothing when it did not come up.
inline QByteArray startFakeCloud(QProcess &cloud, const QString &program, const QStringList &args)
{
    cloud.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    cloud.start(program, args);
    if (!cloud.waitForStarted(30000) || !QTest::qWaitFor([&] { return cloud.canReadLine(); }, 30000))
        return QByteArray();
    const QByteArray line = cloud.readLine().trimmed();
    const QByteArray announced("fake cloud on ");
    return line.startsWith(announced) ? line.mid(announced.size()) : QByteArray();
}

// The [reader] keys of a cloud reader model that reads through the cloud at `url`, with a user's
// name and password the logs must never show.
inline QByteArray cloudReaderKeys(const QByteArray &url)
{
    return "cmsUrl=" + url + "\nuserName=counter-7\npassWord=secret-7\nlongConnection=60000\n";
}

// Copies the program to `path` and makes it executable; false when the copy fails.
inline bool copyProgram(const QString &path)
{
    if (!QFile::copy(QStringLiteral(CARDHUB_BINARY), path))
        return false;
    QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeOwner);
    return true;
}

// A port that was free a moment ago on 127.0.0.1, for the program's HTTP listener.
inline quint16 freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

// Readies the test's folder `dir` for the program: its etc/ folder, the program itself and, with
// `wltLibrary`, the portrait decoder beside it. False when something could not be copied.
inline bool prepareFolder(const QString &dir, const QString &wltLibrary = QString())
{
    if (!QDir().mkpath(dir + QStringLiteral("/etc")) || !copyProgram(dir + QStringLiteral("/cardhub")))
        return false;
    return wltLibrary.isEmpty() || QFile::copy(wltLibrary, dir + QStringLiteral("/libwlt.so"));
}

// Waits until the service's fixed ports are free: another program may still hold them for a while.
inline bool waitForFreePorts(int timeoutMs)
{
    return QTest::qWaitFor(
        [] {
            for (quint16 fixed : {35561, 34256, 34257, 32561}) {
                QTcpServer probe;
                if (!probe.listen(QHostAddress::Any, fixed))
                    return false;
            }
            return true;
        },
        timeoutMs);
}

// Asks the program to end, and kills it when it does not within a minute.
inline void stop(QProcess &process)
{
    process.terminate();
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(10000);
    }
}

// Readies `process` to run the program in the test's folder `dir`: its console output goes to
// dir/stdout.txt, its errors to the test's, its service registry lies in dir/svc, and it makes no
// leak report at its end (not what these tests look at). Returns the environment to start it
// with, for the test to add to.
inline QProcessEnvironment setUpProcess(QProcess &process, const QString &dir)
{
    process.setWorkingDirectory(dir);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(dir + QStringLiteral("/stdout.txt"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QUILDO_SERVICE_DIR", dir + QStringLiteral("/svc"));
    env.insert("ASAN_OPTIONS", "detect_leaks=0");
    return env;
}

// The card record inside a card read's answer (its "read_result" holds the record as text).
inline QJsonObject recordCard(const QByteArray &answer)
{
    const QJsonObject envelope = QJsonDocument::fromJson(answer).object();
    return QJsonDocument::fromJson(envelope.value("read_result").toString().toUtf8()).object();
}

} // namespace cardhubprocess
