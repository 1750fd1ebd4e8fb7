#pragma once

// Card reads on one keep-alive HTTP connection to cardhub, each timed from request to complete
// reply, and their latency percentiles: what the local API benchmarks measure a load against.

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

// One keep-alive connection that reads cards, each read timed from request to complete reply.
class Reader {
public:
    explicit Reader(quint16 port) : m_port(port) {}
    ~Reader() { close(); }

    bool connect()
    {
        close();
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const timeval guard{60, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof(guard));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(m_port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        m_buffer.clear();
    }
    // One request; true and the reply's status line and body once it is complete.
    bool ask(const QByteArray &path, QByteArray *status, QByteArray *body)
    {
        const QByteArray request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (::send(m_fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) != request.size())
            return false;
        while (true) {
            const int end = m_buffer.indexOf("\r\n\r\n");
            if (end >= 0) {
                const QByteArray head = m_buffer.left(end);
                const int at = head.toLower().indexOf("content-length:");
                if (at >= 0) {
                    const int length = head.mid(at + 15, head.indexOf('\r', at) - at - 15).trimmed().toInt();
                    if (m_buffer.size() >= end + 4 + length) {
                        *status = head.left(head.indexOf('\r'));
                        *body = m_buffer.mid(end + 4, length);
                        m_buffer.remove(0, end + 4 + length);
                        return true;
                    }
                } else if (head.startsWith("HTTP/1.1 503")) { // refused: closes without a length
                    *status = head.left(head.indexOf('\r'));
                    return true;
                }
            }
            char chunk[16384];
            const ssize_t n = ::recv(m_fd, chunk, sizeof(chunk), 0);
            if (n <= 0)
                return false;
            m_buffer.append(chunk, int(n));
        }
    }

private:
    quint16 m_port;
    int m_fd = -1;
    QByteArray m_buffer;
};

struct Phase {
    std::vector<double> ms; // latency of each card read
    int cards = 0, other = 0;
    double seconds = 0;
};

// Waits up to a minute until cardhub answers /getReaderInfo with 200 (it has announced the
// simulated reader); false when it never did.
inline bool waitForReader(Reader &reader)
{
    QElapsedTimer waited;
    waited.start();
    QByteArray status, body;
    while (waited.elapsed() < 60000) {
        if (reader.connect() && reader.ask("/getReaderInfo", &status, &body) && status.contains(" 200 "))
            return true;
        QThread::msleep(200);
    }
    return false;
}

inline double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p / 100.0 * double(v.size())))];
}

// Reads cards through `path` (a path that answers the card record) until `stop` is set, or until
// `count` reads, failed ones included, are done when count > 0.
inline Phase readCards(Reader &reader, const std::atomic<bool> &stop, int count, const QByteArray &path = "/readCard")
{
    Phase phase;
    QElapsedTimer total;
    total.start();
    while (!stop && (count <= 0 || phase.cards + phase.other < count)) {
        QElapsedTimer one;
        one.start();
        QByteArray status, body;
        if (!reader.ask(path, &status, &body)) {
            ++phase.other;
            reader.connect();
            continue;
        }
        const double ms = one.nsecsElapsed() / 1e6;
        // A read that failed (a time-out, a busy reader) is answered with 200 too, without a card.
        const QJsonObject record = QJsonDocument::fromJson(body).object();
        const QJsonObject card = QJsonDocument::fromJson(record.value("read_result").toString().toUtf8()).object();
        if (status.contains(" 200 ") && !card.value("name").toString().isEmpty()) {
            ++phase.cards;
            phase.ms.push_back(ms);
        } else {
            ++phase.other;
        }
    }
    phase.seconds = total.nsecsElapsed() / 1e9;
    return phase;
}

inline void print(const char *name, const Phase &p)
{
    std::printf("%-12s %7d %9.1f %9.1f %9.1f %9.1f %7d\n", name, p.cards, p.seconds > 0 ? p.cards / p.seconds : 0.0,
                percentile(p.ms, 50), percentile(p.ms, 90), percentile(p.ms, 99), p.other);
}

