// A card read while the local API is flooded: the real cardhub under with-reader (the resident
// sample card on a simulated "ZV8006 V1.0" reader) reads cards one after another on one
// keep-alive connection, first with nothing else going on, then while wrk floods another path
// ("/getReaderInfo") with 200 connections, twice the pool's 100 handlers, so that the rest are
// refused with 503 all the time. It prints cards read per second and the latency percentiles of
// one "/readCard" in both phases, and the flood's own counts.

#include "../wrkreport.h"
#include "cardhubrun.h"
#include "cardreads.h"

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
    if (!waitForReader(reader)) {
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
