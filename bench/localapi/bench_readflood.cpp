// A card read while the local API is flooded: the real cardhub under with-reader (the resident
// sample card on a simulated "ZV8006 V1.0" reader) reads cards one after another on one
// keep-alive connection, first with nothing else going on, then while wrk floods another path
// ("/getReaderInfo") with 200 connections, twice the pool's 100 handlers, so that the rest are
// refused with 503 all the time. It prints cards read per second and the latency percentiles of
// one "/readCard" in both phases, and the flood's own counts.

#include "../wrkreport.h"
#include "cardhubrun.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char kWrkScript[] = R"(
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) refused = 0; served = 0 end
function response(status, headers, body)
  if status == 503 then refused = refused + 1 else served = served + 1 end
end
function done(summary, latency, requests)
  local r, s = 0, 0
  for _, t in ipairs(threads) do r = r + t:get("refused"); s = s + t:get("served") end
  io.write(string.format("refused %d\nserved %d\n", r, s))
end
)";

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

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p / 100.0 * double(v.size())))];
}

// Reads cards until `stop` is set (or `count` reads are done when count > 0).
Phase readCards(Reader &reader, const std::atomic<bool> &stop, int count)
{
    Phase phase;
    QElapsedTimer total;
    total.start();
    while (!stop && (count <= 0 || int(phase.ms.size()) < count)) {
        QElapsedTimer one;
        one.start();
        QByteArray status, body;
        if (!reader.ask("/readCard", &status, &body)) {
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

void print(const char *name, const Phase &p)
{
    std::printf("%-12s %7d %9.1f %9.1f %9.1f %9.1f %7d\n", name, p.cards, p.seconds > 0 ? p.cards / p.seconds : 0.0,
                percentile(p.ms, 50), percentile(p.ms, 90), percentile(p.ms, 99), p.other);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int seconds = 10;
    int logLevel = 5; // the shipped configuration's
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--seconds"))
            seconds = qMax(1, args.at(i + 1).toInt());
        else if (args.at(i) == QLatin1String("--log-level"))
            logLevel = args.at(i + 1).toInt();
    }

    CardhubRun run(logLevel, kWrkScript);
    QProcess &service = run.service;
    const quint16 port = run.port;
    Reader reader(port);
    QElapsedTimer waited;
    waited.start();
    QByteArray status, body;
    while (waited.elapsed() < 60000) {
        if (reader.connect() && reader.ask("/getReaderInfo", &status, &body) && status.contains(" 200 "))
            break;
        QThread::msleep(200);
    }
    if (!status.contains(" 200 ")) {
        std::fprintf(stderr, "bench_readflood: cardhub did not announce the simulated reader\n");
        return 1;
    }

    std::atomic<bool> never{false};
    readCards(reader, never, 20); // warm-up
    const Phase idle = readCards(reader, never, 200);

    // The reading connection holds its handler before the flood takes all the others.
    std::atomic<bool> stop{false};
    Phase flooded;
    std::thread reading([&] {
        QThread::msleep(1000); // the flood's connections are all open by then
        flooded = readCards(reader, stop, 0);
    });
    QProcess wrk;
    wrk.start("wrk", {"-t", "4", "-c", "200", "-d", QString::number(seconds + 1) + "s", "-s", run.dir.filePath("count.lua"),
                      QStringLiteral("http://127.0.0.1:%1/getReaderInfo").arg(port)});
    QThread::sleep(ulong(seconds));
    stop = true;
    reading.join();
    wrk.waitForFinished((seconds + 30) * 1000);
    const WrkReport flood = readWrkReport(QString::fromUtf8(wrk.readAllStandardOutput()));

    std::printf("cardhub: one /readCard at a time on a keep-alive connection; log level %d\n", logLevel);
    std::printf("%-12s %7s %9s %9s %9s %9s %7s\n", "phase", "cards", "cards/s", "p50 ms", "p90 ms", "p99 ms", "failed");
    print("idle", idle);
    print("flooded", flooded);
    const double idle99 = percentile(idle.ms, 99);
    if (idle99 > 0 && !flooded.ms.empty())
        std::printf("p99 under the flood: %.2f of idle (goal: at most 2)\n", percentile(flooded.ms, 99) / idle99);
    std::printf("flood of /getReaderInfo, 200 connections, wrk 4 threads: %.0f req/s, %lld served, %lld refused "
                "(503), socket errors: %s\n",
                flood.rps, flood.counter("served"), flood.counter("refused"), qPrintable(flood.socketErrors));
    service.terminate();
    if (!service.waitForFinished(20000))
        service.kill();
    return 0;
}
