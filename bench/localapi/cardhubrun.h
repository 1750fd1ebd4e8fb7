#pragma once

// The real cardhub in console mode under with-reader (the resident sample card on a simulated
// "ZV8006 V1.0" reader), copied with the portrait decoder into a folder of its own, on a free port
// of 127.0.0.1 and kept to loopback as shipped; wrk's script lies beside it as count.lua.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

struct CardhubRun {
    QTemporaryDir dir;
    QProcess service;
    quint16 port = 0;

    // Starts the service logging at `logLevel`; the caller waits until it answers.
    CardhubRun(int logLevel, const char *wrkScript)
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
        probe.close();
        QDir().mkpath(dir.filePath("etc"));
        QFile::copy(QStringLiteral(CARDHUB_BINARY), dir.filePath("cardhub"));
        QFile::copy(QStringLiteral(WLT_LIBRARY), dir.filePath("libwlt.so"));
        QFile config(dir.filePath("etc/cardhub.ini"));
        config.open(QIODevice::WriteOnly);
        config.write(QStringLiteral("[reader]\nport=%1\nhost=127.0.0.1\nuseCache=false\n[readerzb]\nhost=127.0.0.1\n"
                                    "[log]\npath=log\nmaxSeverity=%2\n")
                         .arg(port)
                         .arg(logLevel)
                         .toUtf8());
        config.close();
        QFile script(dir.filePath("count.lua"));
        script.open(QIODevice::WriteOnly);
        script.write(wrkScript);
        script.close();

        service.setWorkingDirectory(dir.path());
        service.setStandardOutputFile(QProcess::nullDevice());
        service.setStandardErrorFile(QProcess::nullDevice());
        service.start(QStringLiteral(WITH_READER), {"--card", SAMPLE_CARDS "/resident", "--version", "ZV8006 V1.0",
                                                    "--", dir.filePath("cardhub"), "-e"});
    }
};
