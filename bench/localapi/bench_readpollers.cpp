// Card reads beside card-number pollers: the real cardhub under with-reader (the resident sample
// card on a simulated "ZV8006 V1.0" reader) reads cards one after another on one keep-alive
// connection, in rounds that take turns: with nothing else going on, then while four clients ask
// "/readCardNo" again and again, each on a keep-alive connection of its own, as counter pages
// poll. It prints cards read per second and the latency percentiles of one "/readCard" for both,
// the failed reads, the p99 beside the pollers as a ratio of the idle p99 (goal: no failed read,
// at most 2), and what the pollers were answered.

#include "cardhubrun.h"
#include "cardreads.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr int kPollers = 4;

struct PollCounts {
    std::atomic<long> answered{0}, timedOut{0}, other{0};
    std::atomic<double> worstMs{0};
};

// Asks "/readCardNo" on its own connection until `stop` is set.
void poll(quint16 port, const std::atomic<bool> &stop, PollCounts &counts)
{
    Reader client(port);
    client.connect();
    while (!stop) {
        QElapsedTimer one;
        one.start();
        QByteArray status, body;
        if (!client.ask("/readCardNo", &status, &body)) {
            ++counts.other;
            client.connect();
            continue;
        }
        const double ms = one.nsecsElapsed() / 1e6;
        double worst = counts.worstMs;
        while (ms > worst && !counts.worstMs.compare_exchange_weak(worst, ms)) {
        }
        const int result = QJsonDocument::fromJson(body).object().value("result").toInt(-1);
        if (result == 0)
            ++counts.answered;
        else if (result == 3)
            ++counts.timedOut;
        else
            ++counts.other;
    }
}

void add(Phase &to, const Phase &from)
{
    to.ms.insert(to.ms.end(), from.ms.begin(), from.ms.end());
    to.cards += from.cards;
    to.other += from.other;
    to.seconds += from.seconds;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int rounds = 4;
    int perRound = 50;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--rounds"))
            rounds = qMax(1, args.at(i + 1).toInt());
        else if (args.at(i) == QLatin1String("--reads"))
            perRound = qMax(1, args.at(i + 1).toInt());
    }

    CardhubRun run(5, "");
    const quint16 port = run.port;
    Reader reader(port);
    if (!waitForReader(reader)) {
        std::fprintf(stderr, "bench_readpollers: cardhub did not announce the simulated reader\n");
        return 1;
    }

    std::atomic<bool> never{false};
    readCards(reader, never, 20, "/readCard"); // warm-up
    Phase idle, polled;
    PollCounts counts;
    for (int round = 0; round < rounds; ++round) {
        add(idle, readCards(reader, never, perRound, "/readCard"));
        std::atomic<bool> stop{false};
        std::vector<std::thread> pollers;
        for (int i = 0; i < kPollers; ++i)
            pollers.emplace_back([&] { poll(port, stop, counts); });
        // Every poller has been answered at least once before the reads start: the load is on.
        const long before = counts.answered + counts.timedOut + counts.other;
        while (counts.answered + counts.timedOut + counts.other < before + kPollers)
            QThread::msleep(1);
        add(polled, readCards(reader, never, perRound, "/readCard"));
        stop = true;
        for (std::thread &t : pollers)
            t.join();
    }

    std::printf("cardhub: one /readCard at a time on a keep-alive connection, %d rounds of %d reads each way\n",
                rounds, perRound);
    std::printf("%-12s %7s %9s %9s %9s %9s %7s\n", "phase", "cards", "cards/s", "p50 ms", "p90 ms", "p99 ms", "failed");
    print("idle", idle);
    print("4 pollers", polled);
    const double idle99 = percentile(idle.ms, 99);
    if (idle99 > 0 && !polled.ms.empty())
        std::printf("p99 beside the pollers: %.2f of idle (goal: no failed read, at most 2)\n",
                    percentile(polled.ms, 99) / idle99);
    std::printf("/readCardNo, %d pollers: %ld answered, %ld timed out (result 3), %ld other; slowest %.0f ms "
                "(bound 2000)\n",
                kPollers, counts.answered.load(), counts.timedOut.load(), counts.other.load(), counts.worstMs.load());
    run.service.terminate();
    if (!run.service.waitForFinished(20000))
        run.service.kill();
    return 0;
}
