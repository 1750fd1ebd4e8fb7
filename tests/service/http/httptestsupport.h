#pragma once

// Helpers shared by the HTTP tests: a listener on an ephemeral loopback port made from an INI
// file, a client that waits by running the event loop (its own socket's signals come there), a
// reply parser, a capture of the log lines, and certificates made by the openssl command.

#include "service/http/httplistener.h"
#include "service/http/httprequesthandler.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QProcess>
#include <QSettings>
#include <QSslCertificate>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QVariantMap>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HTTPTEST_HEAP_HOOKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(HTTPTEST_HEAP_HOOKS)
#define HTTPTEST_HEAP_HOOKS 1
#endif
#ifdef HTTPTEST_HEAP_HOOKS
#include <sanitizer/allocator_interface.h>
#endif

namespace httptest {

// Every message of the process; debug lines are kept quiet, the rest is printed.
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
        if (type != QtDebugMsg)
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

// A connection whose waits run the event loop, which delivers its socket's signals.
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

// The opening of a WebSocket on `path`, for a Flood whose connections close as soon as the
// server has accepted them.
inline QByteArray webSocketOpening(const QByteArray &path)
{
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// Clients on 127.0.0.1 that send one request over and over, each on a new connection, and read
// each answer to its end. They run in threads of their own, so they go on whatever the test's
// event loop does, even while the test's thread is blocked; they count the answers by kind, and
// each stops by itself `limitMs` after the flood began (a guard: the test decides by the counts).
class Flood {
public:
    Flood(quint16 port, const QByteArray &request, int clients, int limitMs = 60000)
        : m_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs))
    {
        for (int i = 0; i < clients; ++i)
            m_threads.emplace_back([this, port, request] { run(port, request); });
    }
    ~Flood() { stop(); }
    void stop()
    {
        m_stop = true;
        for (std::thread &t : m_threads)
            t.join();
        m_threads.clear();
    }
    int refused() const { return m_refused; } // 503 answers
    int served() const { return m_served; }   // 2xx answers, and WebSockets accepted
    int failed() const { return m_failed; }   // no connection, or no answer at all

private:
    void run(quint16 port, const QByteArray &request)
    {
        while (!m_stop && std::chrono::steady_clock::now() < m_deadline) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                ++m_failed;
                continue;
            }
            // Only a guard against a server that never answers.
            const timeval guard{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof(guard));
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof(guard));
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            QByteArray answer;
            if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0
                && ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL)
                       == request.size()) {
                char buffer[4096];
                ssize_t n;
                while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) {
                    answer.append(buffer, int(n));
                    // An accepted WebSocket stays open: its answer ends with the header.
                    if (answer.startsWith("HTTP/1.1 101") && answer.contains("\r\n\r\n"))
                        break;
                }
            }
            ::close(fd);
            if (answer.startsWith("HTTP/1.1 503"))
                ++m_refused;
            else if (answer.startsWith("HTTP/1.1 2") || answer.startsWith("HTTP/1.1 101"))
                ++m_served;
            else if (answer.isEmpty())
                ++m_failed;
        }
    }

    const std::chrono::steady_clock::time_point m_deadline;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_refused{0};
    std::atomic<int> m_served{0};
    std::atomic<int> m_failed{0};
    std::vector<std::thread> m_threads;
};

// The number of open file descriptors of a process (0: this one), -1 when it cannot be read.
inline int openDescriptors(qint64 pid = 0)
{
    const QByteArray path = pid > 0 ? "/proc/" + QByteArray::number(pid) + "/fd" : "/proc/self/fd";
    DIR *dir = ::opendir(path.constData());
    if (!dir)
        return -1;
    int count = 0;
    while (const dirent *entry = ::readdir(dir))
        count += entry->d_name[0] != '.' ? 1 : 0;
    ::closedir(dir);
    return pid > 0 ? count : count - 1; // not the one that reads the list
}

// Certificates made for a test by the openssl command, in a folder of their own: a CA, a server
// certificate it signed for localhost and 127.0.0.1 ("server.key", "server.crt"), and a
// self-signed certificate for the same names that no one trusts ("self.key", "self.crt").
class TestPki {
public:
    bool create()
    {
        if (!openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
                      "ca.crt", "-days", "2", "-subj", "/CN=Test CA", "-addext",
                      "basicConstraints=critical,CA:TRUE", "-addext",
                      "keyUsage=critical,keyCertSign,cRLSign"})
            || !openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out",
                         "server.csr", "-subj", "/CN=localhost"}))
            return false;
        QFile ext(filePath("server.ext"));
        if (!ext.open(QIODevice::WriteOnly))
            return false;
        ext.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
        ext.close();
        if (!openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                      "-CAcreateserial", "-out", "server.crt", "-days", "2", "-extfile",
                      "server.ext"})
            || !openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "self.key",
                         "-out", "self.crt", "-days", "2", "-subj", "/CN=localhost", "-addext",
                         "subjectAltName=DNS:localhost,IP:127.0.0.1"}))
            return false;
        m_ca = QSslCertificate::fromPath(filePath("ca.crt"));
        return m_ca.size() == 1;
    }
    QString filePath(const QString &name) const { return m_dir.filePath(name); }
    const QList<QSslCertificate> &ca() const { return m_ca; }

private:
    bool openssl(const QStringList &arguments)
    {
        QProcess p;
        p.setWorkingDirectory(m_dir.path());
        p.start("openssl", arguments);
        if (!p.waitForFinished(60000) || p.exitCode() != 0) {
            qWarning("openssl %s: %s", qPrintable(arguments.join(' ')),
                     p.readAllStandardError().constData());
            return false;
        }
        return true;
    }

    QTemporaryDir m_dir;
    QList<QSslCertificate> m_ca;
};

// Counts the heap of the whole process between start() and stop(): the bytes allocated (the
// work of copying grows with them) and the peak of the heap's growth since start() (memory
// held). Work and memory bounds are checked as these counts, never as times. It needs the
// allocator hooks of the address sanitizer, which the CI build has; elsewhere available() is
// false.
class HeapCounter {
public:
    static bool available()
    {
#ifdef HTTPTEST_HEAP_HOOKS
        static const bool installed =
            __sanitizer_install_malloc_and_free_hooks(&onMalloc, &onFree) != 0;
        return installed;
#else
        return false;
#endif
    }
    static void start()
    {
        state().allocated = 0;
        state().live = 0;
        state().peak = 0;
        state().active = available();
    }
    static void stop() { state().active = false; }
    static qint64 allocated() { return state().allocated; }
    static qint64 peak() { return state().peak; }

private:
    struct State {
        std::atomic<bool> active{false};
        std::atomic<qint64> allocated{0};
        std::atomic<qint64> live{0};
        std::atomic<qint64> peak{0};
    };
    static State &state()
    {
        static State s;
        return s;
    }
#ifdef HTTPTEST_HEAP_HOOKS
    static void onMalloc(const volatile void *, size_t size)
    {
        State &s = state();
        if (!s.active)
            return;
        s.allocated += qint64(size);
        const qint64 now = s.live += qint64(size);
        qint64 peak = s.peak;
        while (now > peak && !s.peak.compare_exchange_weak(peak, now)) {
        }
    }
    static void onFree(const volatile void *pointer)
    {
        State &s = state();
        if (s.active && pointer)
            s.live -= qint64(__sanitizer_get_allocated_size(const_cast<const void *>(pointer)));
    }
#endif
};

} // namespace httptest
