#pragma once

#include "service/http/httpsocketclose.h"

#include <QString>
#include <QtGlobal>

class QSettings;

namespace Olvanto {

// The keys of one listener group, read once when the listener is made. The listener, its pool,
// its connection handlers and their requests all work from copies of this value, so no handler
// thread ever touches the creator's QSettings object.
struct HttpListenerSettings {
    QString host;                    // empty: every local address
    quint16 port = 0;                // 0: a free port chosen by the system
    int minThreads = 1;              // idle handlers the cleanup leaves alone
    int maxThreads = 100;            // most handlers the pool may hold
    int cleanupInterval = 1000;      // ms between two cleanup ticks
    QString sslKeyFile;              // absolute path, or empty
    QString sslCertFile;             // absolute path, or empty
    int readTimeout = 10000;         // ms a connection may take to deliver a request
    qint64 maxRequestSize = 1600000; // bytes of request line, headers and plain body
    qint64 maxMultiPartSize = 1000000; // bytes of a multipart body
    // Not a key of the group: the most time one reply (and the flush before a close) may spend
    // waiting for a client that does not take its bytes. Tests shorten it.
    int writeTimeout = kWriteTimeoutMs;

    // Reads the keys from the group the settings object is positioned on. A value that does not
    // convert reads as 0; relative key and certificate file names are taken relative to the
    // folder of the settings file.
    static HttpListenerSettings read(const QSettings &settings);
};

// A file name from a settings file: relative names are made absolute against the folder that
// holds the settings file (the working directory when the settings have no file).
QString resolveSettingsPath(const QSettings &settings, const QString &fileName);

} // namespace Olvanto
