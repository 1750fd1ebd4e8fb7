// Load benchmark of cardhub's local API: the real program in console mode under with-reader (a
// simulated reader with the resident sample card), driven by wrk with 100 keep-alive connections
// on "/getReaderInfo" (no card read), "/readCard" (one card read at a time, the rest answered
// busy) and, as the reference of the same run, an unknown path (dispatch alone).

#include "../wrkreport.h"
#include "cardhubrun.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>

namespace {

// The status is looked at first: anything but 200 and 404 is "other". 404 is accepted because the
// reference path is unknown to the server. The fourth argument of string.find makes the search
// literal, so a busy answer is recognised only if its JSON has exactly this spacing. runWrk reads
// the printed names back.
const char kWrkScript[] = R"(
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) busy = 0; ok = 0; other = 0 end
function response(status, headers, body)
  if status ~= 200 and status ~= 404 then other = other + 1
  elseif string.find(body, '"result": 164', 1, true) then busy = busy + 1
  else ok = ok + 1 end
end
function done(summary, latency, requests)
  local b, o, x = 0, 0, 0
  for _, t in ipairs(threads) do b = b + t:get("busy"); o = o + t:get("ok"); x = x + t:get("other") end
  io.write(string.format("busy %d\nanswered %d\nother %d\n", b, o, x))
end
)";

struct Run {
    WrkReport wrk;
    qint64 busy = 0, answered = 0, other = 0;
};

// Reads another process's resident size in KiB; -1 when that process is gone or the line is
// missing.
qint64 rssKb(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// The program's process: the child of with-reader.
qint64 childOf(qint64 pid)
{
    // The file lists child pids separated by spaces, and the first is taken: "4321 4330" gives
    // 4321. An empty list gives 0, for which rssKb finds no file and returns -1.
    QFile f(QStringLiteral("/proc/%1/task/%1/children").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    return f.readAll().trimmed().split(' ').value(0).toLongLong();
}

// True means that something was answered, whatever the status. The -i option puts the status line
// into the output, so callers can look for " 200 ". curl gives up after 20 s, before the 30 s wait
// here ends.
bool get(quint16 port, const QString &path, QByteArray *out)
{
    QProcess curl;
    curl.start("curl", {"-s", "-i", "--max-time", "20", QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path)});
    if (!curl.waitForFinished(30000))
        return false;
    *out = curl.readAllStandardOutput();
    return !out->isEmpty();
}

Run runWrk(const QString &script, quint16 port, const QString &path, int seconds)
{
    Run r;
    QProcess wrk;
    wrk.start("wrk", {"-t", "4", "-c", "100", "-d", QString::number(seconds) + "s", "--latency", "-s", script,
                      QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path)});
    // Blocking is fine here because the server is a separate process. A run that overstays returns
    // with its counters at zero.
    if (!wrk.waitForFinished((seconds + 30) * 1000))
        return r;
    r.wrk = readWrkReport(QString::fromUtf8(wrk.readAllStandardOutput()));
    r.busy = r.wrk.counter("busy");
    r.answered = r.wrk.counter("answered");
    r.other = r.wrk.counter("other");
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int seconds = 5;
    const QStringList args = app.arguments();
    const int at = args.indexOf(QStringLiteral("--seconds"));
    if (at > 0 && at + 1 < args.size())
        seconds = qMax(1, args.at(at + 1).toInt());

    // The first argument is the log level. The process held in service is with-reader, not
    // cardhub, so memory has to be read through childOf.
    CardhubRun run(3, kWrkScript);
    QProcess &service = run.service;
    const quint16 port = run.port;
    QElapsedTimer waited;
    waited.start();
    QByteArray answer;
    // Polls every 200 ms for up to 60 s, since the path does not answer 200 until the simulated
    // reader has been announced.
    while (!(get(port, "/getReaderInfo", &answer) && answer.contains(" 200 ")) && waited.elapsed() < 60000)
        QThread::msleep(200);
    if (!answer.contains(" 200 ")) {
        std::fprintf(stderr, "bench_localapi: cardhub did not announce the simulated reader\n");
        return 1;
    }
    const qint64 pid = childOf(service.processId());
    get(port, "/readCard", &answer);
    // One card has been read by now, so what the first read allocates is part of the idle figure.
    const qint64 idle = rssKb(pid);

    std::printf("cardhub local API, 100 connections, %d s per path, wrk 4 threads\n", seconds);
    std::printf("%-16s %10s %9s %9s %9s %8s %9s %6s  %s\n", "path", "req/s", "p50", "p90", "p99", "busy164",
                "answered", "other", "socket errors");
    Run reference;
    // The unknown path has to come first: the later rows are divided by its rate.
    for (const char *path : {"/nope", "/getReaderInfo", "/readCard"}) {
        const Run r = runWrk(run.dir.filePath("count.lua"), port, QString::fromLatin1(path), seconds);
        const bool isReference = QLatin1String(path) == QLatin1String("/nope");
        if (isReference)
            reference = r;
        // The busy share is taken of all counted responses: 300 busy of 400 print as 75.0%, and no
        // responses as 0.0%. The request rate includes busy answers, so for "/readCard" the
        // answered column tells how many were not refused that way.
        const qint64 all = r.busy + r.answered + r.other;
        const WrkReport &w = r.wrk;
        std::printf("%-16s %10.0f %9s %9s %9s %7.1f%% %9lld %6lld  %s\n", path, w.rps, qPrintable(w.p50),
                    qPrintable(w.p90), qPrintable(w.p99), all ? 100.0 * r.busy / all : 0.0, r.answered, r.other,
                    qPrintable(w.socketErrors));
        if (!isReference && reference.wrk.rps > 0 && w.rps > 0)
            std::printf("%-16s %10.2f of the unknown path's throughput\n", "", w.rps / reference.wrk.rps);
    }
    // Gives the program a moment to let go of what the connections held before memory is read
    // again.
    QThread::sleep(3);
    const qint64 after = rssKb(pid);
    std::printf("memory: %.1f MiB idle, %.1f MiB after the load\n", idle / 1024.0, after / 1024.0);
    // with-reader gets up to 20 s to end in order before it is killed.
    service.terminate();
    if (!service.waitForFinished(20000))
        service.kill();
    return 0;
}
