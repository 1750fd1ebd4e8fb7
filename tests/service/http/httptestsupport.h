#pragma once

// Helpers shared by the HTTP server tests: a listener on an ephemeral loopback port made from
// an INI file, a client that waits by running the event loop (the listener accepts in this
// thread), a reply parser, and a capture of the server's log lines.

#include "service/http/httplistener.h"
#include "service/http/httprequesthandler.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QSettings>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QVariantMap>
#include <QtTest>

#include <functional>
#include <memory>

namespace httptest {

// Every message of the process; debug lines are kept quiet, warnings and worse are printed.
class LogCapture {
public:
    static void install() { qInstallMessageHandler(&LogCapture::handler); }
    static void clear()
    {
        QMutexLocker lock(&mutex());
        lines().clear();
    }
    static int count(const QString &part)
    {
        QMutexLocker lock(&mutex());
        int n = 0;
        for (const QString &line : qAsConst(lines()))
            n += line.contains(part) ? 1 : 0;
        return n;
    }
    static QStringList matching(const QString &part)
    {
        QMutexLocker lock(&mutex());
        QStringList out;
        for (const QString &line : qAsConst(lines())) {
            if (line.contains(part))
                out << line;
        }
        return out;
    }

private:
    static QMutex &mutex()
    {
        static QMutex m;
        return m;
    }
    static QStringList &lines()
    {
        static QStringList l;
        return l;
    }
    static void handler(QtMsgType type, const QMessageLogContext &, const QString &message)
    {
        {
            QMutexLocker lock(&mutex());
            lines() << message;
        }
        if (type != QtDebugMsg && type != QtInfoMsg)
            fprintf(stderr, "%s\n", qPrintable(message));
    }
};

// A listener whose group is written to an INI file in a folder of its own.
class Server {
public:
    Server(Olvanto::HttpRequestHandler *handler, const QVariantMap &values = {},
           const QString &group = "reader")
    {
        QVariantMap v = values;
        if (!v.contains("host"))
            v["host"] = "127.0.0.1";
        const QString file = dir.filePath("cardhub.ini");
        {
            QSettings writer(file, QSettings::IniFormat);
            writer.beginGroup(group);
            for (auto it = v.cbegin(); it != v.cend(); ++it)
                writer.setValue(it.key(), it.value());
            writer.endGroup();
        }
        settings.reset(new QSettings(file, QSettings::IniFormat));
        settings->beginGroup(group);
        listener.reset(new Olvanto::HttpListener(settings.get(), handler));
    }
    quint16 port() const { return listener->serverPort(); }

    QTemporaryDir dir;
    std::unique_ptr<QSettings> settings;
    std::unique_ptr<Olvanto::HttpListener> listener;
};

// A connection whose waits run the event loop, so that the listener in this thread accepts.
class Client {
public:
    explicit Client(QTcpSocket *socket = nullptr) : m_socket(socket ? socket : new QTcpSocket)
    {
        QObject::connect(m_socket.get(), &QTcpSocket::readyRead,
                         [this] { received += m_socket->readAll(); });
        QObject::connect(m_socket.get(), &QTcpSocket::disconnected, [this] { closed = true; });
    }
    bool connectTo(quint16 port, const QHostAddress &address = QHostAddress::LocalHost)
    {
        m_socket->connectToHost(address, port);
        return waitUntil([this] { return m_socket->state() == QAbstractSocket::ConnectedState; });
    }
    void send(const QByteArray &bytes)
    {
        m_socket->write(bytes);
        m_socket->flush();
    }
    bool waitUntil(const std::function<bool()> &condition, int timeoutMs = 10000)
    {
        return QTest::qWaitFor(condition, timeoutMs);
    }
    // Waits for at least n bytes, or the end of the connection.
    bool waitForBytes(int n, int timeoutMs = 10000)
    {
        return waitUntil([&] { return received.size() >= n || closed; }, timeoutMs);
    }
    bool waitForClose(int timeoutMs = 10000)
    {
        return waitUntil([&] {
            if (!closed && m_socket->state() == QAbstractSocket::UnconnectedState)
                closed = true;
            return closed;
        }, timeoutMs);
    }
    // Sends a request and returns the bytes of exactly one reply of the expected length.
    QByteArray exchange(const QByteArray &request, int expectedLength, int timeoutMs = 10000)
    {
        received.clear();
        send(request);
        waitForBytes(expectedLength, timeoutMs);
        return received;
    }
    QTcpSocket *socket() const { return m_socket.get(); }

    QByteArray received;
    bool closed = false;

private:
    std::unique_ptr<QTcpSocket> m_socket;
};

// One reply taken from the front of the received bytes.
struct Reply {
    QByteArray statusLine;
    QList<QPair<QByteArray, QByteArray>> headers; // as sent
    QByteArray body;
    bool chunked = false;

    QByteArray header(const QByteArray &name) const
    {
        for (const auto &h : headers) {
            if (h.first.toLower() == name.toLower())
                return h.second;
        }
        return QByteArray();
    }
    bool hasHeader(const QByteArray &name) const
    {
        for (const auto &h : headers) {
            if (h.first.toLower() == name.toLower())
                return true;
        }
        return false;
    }
};

// Parses one reply from data; returns the bytes it took, or 0 while it is incomplete. A reply
// without length or chunks ends with the connection (connectionClosed).
inline int parseReply(const QByteArray &data, Reply &reply, bool connectionClosed = false)
{
    const int end = data.indexOf("\r\n\r\n");
    if (end < 0)
        return 0;
    const QList<QByteArray> lines = data.left(end).split('\n');
    reply = Reply();
    reply.statusLine = lines.value(0).trimmed();
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        reply.headers << qMakePair(line.left(colon), line.mid(colon + 1).trimmed());
    }
    int pos = end + 4;
    if (reply.hasHeader("Content-Length")) {
        const int length = reply.header("Content-Length").toInt();
        if (data.size() < pos + length)
            return 0;
        reply.body = data.mid(pos, length);
        return pos + length;
    }
    if (reply.header("Transfer-Encoding") == "chunked") {
        reply.chunked = true;
        while (true) {
            const int lineEnd = data.indexOf("\r\n", pos);
            if (lineEnd < 0)
                return 0;
            bool ok = false;
            const int size = data.mid(pos, lineEnd - pos).toInt(&ok, 16);
            if (!ok)
                return 0;
            pos = lineEnd + 2;
            if (size == 0)
                return data.mid(pos, 2) == "\r\n" ? pos + 2 : 0;
            if (data.size() < pos + size + 2)
                return 0;
            reply.body += data.mid(pos, size);
            pos += size + 2;
        }
    }
    if (!connectionClosed)
        return 0;
    reply.body = data.mid(pos);
    return data.size();
}

// Sends a request on the client and waits for one complete reply.
inline bool request(Client &client, const QByteArray &bytes, Reply &reply, int timeoutMs = 10000)
{
    client.received.clear();
    client.send(bytes);
    return client.waitUntil([&] { return parseReply(client.received, reply, client.closed) > 0; },
                            timeoutMs);
}

} // namespace httptest
