// Drives the embedded HTTP server (a trivial request handler) and, in the same run, nginx
// serving a static body of the same size, with wrk on 127.0.0.1: keep-alive connections, 50 and
// 150 of them, a few seconds each. Prints requests per second, latency percentiles, the
// throughput ratio, the answers other than 200 and the socket errors, and the server's resident
// memory before, at the peak and after the load. nginx runs with its own temporary prefix and
// configuration on another loopback port and is stopped at the end.
//
// bench_http [--seconds N] [--nginx-workers N|auto] [--wrk-threads N]

#include "../wrkreport.h"
#include "service/http/httplistener.h"
#include "service/http/httpreply.h"
#include "service/http/httprequest.h"
#include "service/http/httprequesthandler.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <memory>

#include <malloc.h>

namespace {

// 128 times x plus a newline, 129 bytes. Its size is handed to Nginx::start, which writes a file
// of the same length and content, so both servers send the same body.
const QByteArray kBody = QByteArray(128, 'x') + "\n";

// One instance serves all connections, so it may be called from several handler threads at once.
// It holds no state and reads nothing but the constant body, which is why it needs no lock.
class TrivialHandler : public Olvanto::HttpRequestHandler {
public:
    void service(Olvanto::HttpRequest &, Olvanto::HttpReply &reply) override
    {
        reply.write(kBody, true);
    }
};

// Drops debug and info messages, so that per-request logging to the terminal does not slow the
// server under load. Warnings and worse still reach stderr.
void dropDebug(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type != QtDebugMsg && type != QtInfoMsg)
        fprintf(stderr, "%s\n", qPrintable(message));
}

// The key must include its colon, because the rest of the line is parsed as the value. "VmRSS:
// 5120 kB" loses the key, is trimmed to "5120 kB" and gives 5120; "Threads:" has no unit and
// parses the same way. The result is -1 when the file cannot be opened or no line starts with the
// key.
qint64 statusValue(const char *key)
{
    QFile f("/proc/self/status");
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(int(qstrlen(key))).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}
qint64 rssKb() { return statusValue("VmRSS:"); }
qint64 threads() { return statusValue("Threads:"); }

// Binding to port 0 lets the kernel pick an unused port. The probe closes on return, which leaves
// the number for nginx to bind.
quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Runs a process to its end while this thread's event loop keeps serving connections.
bool runProcess(QProcess &process, const QString &program, const QStringList &args, int timeoutMs,
                QByteArray *output)
{
    // A blocking waitForFinished would stop this thread's event loop, and with it the listener and
    // the memory sampler that live here. A nested loop keeps both running while wrk works.
    QEventLoop loop;
    QObject::connect(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), &loop,
                     &QEventLoop::quit);
    // A program that cannot be started never emits finished, so this signal has to end the wait
    // too.
    QObject::connect(&process, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    loop.exec();
    // Finish, error and timeout all leave the loop the same way. A process still running at this
    // point means the timeout fired: it is killed and the caller's output stays untouched.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(2000);
        return false;
    }
    if (output)
        *output = process.readAll();
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Waits without blocking: timers and sockets of this thread go on being served, which a plain
// sleep would prevent.
void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// The percentiles stay text as wrk prints them. The raw output is kept so that a failed warm-up
// can show what wrk said.
struct WrkResult {
    bool ok = false;
    double rps = 0;
    QString p50, p90, p99;
    qint64 requests = 0, status503 = 0, statusOther = 0;
    QString socketErrors = "none";
    QByteArray raw;
};

// wrk gives every thread its own Lua state, so the counters are globals of each thread and done()
// adds them up through the threads collected in setup(). The names it prints are the ones runWrk
// looks up, so both must change together. Both servers are loaded with this script, so its cost
// per response falls on both.
const char kWrkScript[] = R"(
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) s503 = 0; sother = 0 end
function response(status, headers, body)
  if status == 503 then s503 = s503 + 1 elseif status ~= 200 then sother = sother + 1 end
end
function done(summary, latency, requests)
  local a, b = 0, 0
  for _, t in ipairs(threads) do a = a + t:get("s503"); b = b + t:get("sother") end
  io.write(string.format("status503 %d\nstatusOther %d\nrequestsTotal %d\n", a, b, summary.requests))
end
)";

WrkResult runWrk(const QString &script, quint16 port, const QString &path, int connections,
                 int seconds, int wrkThreads)
{
    WrkResult r;
    QProcess wrk;
    // wrk refuses to run with fewer connections than threads, hence the minimum: 16 threads asked
    // for with 4 connections become 4.
    const QStringList args{"-t", QString::number(qMin(wrkThreads, connections)), "-c",
                           QString::number(connections), "-d", QString::number(seconds) + "s",
                           "--latency", "-s", script,
                           QString("http://127.0.0.1:%1%2").arg(port).arg(path)};
    // The limit is the load time plus 20 s for start and summary, so a 3 s run may take 23 s
    // before it is killed.
    r.ok = runProcess(wrk, "wrk", args, (seconds + 20) * 1000, &r.raw);
    const WrkReport report = readWrkReport(QString::fromUtf8(r.raw));
    r.rps = report.rps;
    r.p50 = report.p50;
    r.p90 = report.p90;
    r.p99 = report.p99;
    r.status503 = report.counter("status503");
    r.statusOther = report.counter("statusOther");
    r.requests = report.counter("requestsTotal");
    r.socketErrors = report.socketErrors;
    // A normal exit is not enough: without a request rate in the report there is nothing to
    // compare, so the run counts as failed.
    r.ok = r.ok && r.rps > 0;
    return r;
}

// Owns the nginx process and the temporary folder it runs in. The destructor stops the process
// before the members go, so the folder is not removed under a running server.
class Nginx {
public:
    bool start(int workers, int bodySize)
    {
        // QTemporaryDir gives access to the owner alone. When nginx is started as root its workers
        // run as another user, who must be able to enter the folder and read the body.
        QFile::setPermissions(m_dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                | QFileDevice::ExeOwner | QFileDevice::ReadOther
                                                | QFileDevice::ExeOther | QFileDevice::ReadGroup
                                                | QFileDevice::ExeGroup);
        QDir(m_dir.path()).mkpath("www");
        // nginx creates the last folder of each temp path itself but not the parent, so temp has
        // to exist beforehand.
        QDir(m_dir.path()).mkpath("temp");
        QFile body(m_dir.filePath("www/body.txt"));
        body.open(QIODevice::WriteOnly);
        body.write(QByteArray(bodySize - 1, 'x') + "\n");
        body.close();
        port = freePort();
        const QString prefix = m_dir.path();
        QFile conf(m_dir.filePath("nginx.conf"));
        conf.open(QIODevice::WriteOnly);
        // "daemon off" keeps the master process as the direct child, so state() and terminate()
        // act on the server itself. The high keepalive_requests stops nginx from closing
        // connections in the middle of a run, which would add reconnects to its figures. A worker
        // count of 0 or less becomes "auto".
        conf.write(QString(R"(
worker_processes %1;
daemon off;
pid %2/nginx.pid;
error_log %2/error.log warn;
events { worker_connections 4096; }
http {
    access_log off;
    keepalive_requests 1000000;
    client_body_temp_path %2/temp/body;
    proxy_temp_path %2/temp/proxy;
    fastcgi_temp_path %2/temp/fastcgi;
    uwsgi_temp_path %2/temp/uwsgi;
    scgi_temp_path %2/temp/scgi;
    server {
        listen 127.0.0.1:%3;
        location / { root %2/www; }
    }
}
)").arg(workers > 0 ? QString::number(workers) : QString("auto"), prefix, QString::number(port))
                       .toUtf8());
        conf.close();
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start("nginx", {"-p", prefix, "-c", conf.fileName(), "-e",
                                  m_dir.filePath("error.log")});
        // This tells that the program was launched, not that it listens yet; the connection
        // attempts below find that out.
        if (!m_process.waitForStarted(5000))
            return false;
        // Ready once it accepts a connection.
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 5000) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port);
            if (probe.waitForConnected(200))
                return true;
            // An nginx that has already exited, for example over its configuration, will not
            // accept later, so the rest of the 5 s is not waited out.
            if (m_process.state() == QProcess::NotRunning)
                break;
            spin(50);
        }
        fprintf(stderr, "nginx did not start: %s\n", m_process.readAll().constData());
        return false;
    }
    // May be called repeatedly: main stops nginx explicitly and the destructor calls this again,
    // finding nothing running. SIGTERM comes first because it lets the master shut its workers
    // down; the kill is for a master that has not ended after 5 s.
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(2000);
        }
    }
    ~Nginx() { stop(); }
    quint16 port = 0;

private:
    QTemporaryDir m_dir;
    QProcess m_process;
};

// Takes KiB, as /proc reports them, and formats MiB: 5120 becomes "5.0 MiB".
QString kb(qint64 value) { return QString("%1 MiB").arg(value / 1024.0, 0, 'f', 1); }

void printRow(const char *server, int connections, const WrkResult &r)
{
    printf("%-8s %5d  %10.0f  %9s %9s %9s  %9lld %7lld %6lld  %s\n", server, connections, r.rps,
           qPrintable(r.p50), qPrintable(r.p90), qPrintable(r.p99), r.requests, r.status503,
           r.statusOther, qPrintable(r.socketErrors));
}

} // namespace

int main(int argc, char **argv)
{
#ifdef __GLIBC__
    // As in cardhub's main: without a cap glibc gives each of the up to a hundred connection
    // threads an arena of its own and keeps their pages after a burst, so the resident size
    // would measure the allocator's arenas rather than what the server holds.
    mallopt(M_ARENA_MAX, 4);
#endif
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(dropDebug);
    int seconds = 3;
    int nginxWorkers = 0; // auto
    int wrkThreads = 2;
    const QStringList args = app.arguments();
    // Options are read in pairs, so a last option without a value is ignored. Text that is not a
    // number becomes 0, which the bounds raise to 1 for the seconds and the wrk threads; 60
    // seconds are cut to 30.
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--seconds")
            seconds = qBound(1, args[i + 1].toInt(), 30);
        else if (args[i] == "--nginx-workers")
            nginxWorkers = args[i + 1] == "auto" ? 0 : args[i + 1].toInt();
        else if (args[i] == "--wrk-threads")
            wrkThreads = qBound(1, args[i + 1].toInt(), 16);
    }
    // Exit code 2 stands for a setup that failed, here and further down.
    for (const char *tool : {"wrk", "nginx"}) {
        if (QStandardPaths::findExecutable(tool).isEmpty()
            && QStandardPaths::findExecutable(tool, {"/usr/sbin", "/sbin"}).isEmpty()) {
            fprintf(stderr, "%s is not installed\n", tool);
            return 2;
        }
    }

    QTemporaryDir dir;
    const QString scriptPath = dir.filePath("status.lua");
    {
        // The inner scope closes the file, which flushes the script to disk before wrk opens it.
        QFile script(scriptPath);
        script.open(QIODevice::WriteOnly);
        script.write(kWrkScript);
    }
    QSettings settings(dir.filePath("cardhub.ini"), QSettings::IniFormat);
    // The group stays open, so plain keys read through this object resolve inside "reader".
    // Settings and handler are declared before the listener that points to them and so outlive it.
    settings.beginGroup("reader");
    settings.setValue("host", "127.0.0.1");
    settings.setValue("maxThreads", 100);
    settings.setValue("minThreads", 1);
    settings.setValue("cleanupInterval", 50); // the pool shrinks back within seconds
    settings.sync();

    TrivialHandler handler;
    std::unique_ptr<Olvanto::HttpListener> listener(new Olvanto::HttpListener(&settings, &handler));
    if (!listener->isListening())
        return 2;
    const quint16 port = listener->serverPort();
    const qint64 baseThreads = threads();

    Nginx nginx;
    if (!nginx.start(nginxWorkers, kBody.size()))
        return 2;

    // The one thread above the base allows for a handler the pool keeps. With 3 base threads it
    // waits until 4 or fewer are left, but no longer than 15 s, and then a little more before
    // memory is read.
    auto settle = [&] {
        // Idle handlers are retired one per cleanup tick.
        QElapsedTimer clock;
        clock.start();
        while (threads() > baseThreads + 1 && clock.elapsed() < 15000)
            spin(100);
        spin(300);
    };

    // Warm-up: the first handler thread and Qt's lazily built state exist from here on.
    WrkResult warm = runWrk(scriptPath, port, "/", 4, 1, 1);
    if (!warm.ok) {
        fprintf(stderr, "wrk failed: %s\n", warm.raw.constData());
        return 2;
    }
    settle();
    // Taken after the warm-up, so one-time allocations belong to the baseline and are not counted
    // as memory left by the load.
    const qint64 idleRss = rssKb();
    const qint64 idleThreads = threads();

    printf("body %d bytes, %d s per run, wrk threads %d, nginx workers %s, cardhub maxThreads 100\n\n",
           int(kBody.size()), seconds, wrkThreads,
           nginxWorkers > 0 ? qPrintable(QString::number(nginxWorkers)) : "auto");
    printf("%-8s %5s  %10s  %9s %9s %9s  %9s %7s %6s  %s\n", "server", "conns", "req/s", "p50",
           "p90", "p99", "requests", "503", "other", "socket errors");
    qint64 peakRss = idleRss;
    QList<qint64> afterRound;
    bool goalsMet = true;
    QTimer sampler;
    // The timer fires inside the nested loop of runWrk. At one sample per 100 ms a 3 s run gives
    // about 30, and the peak is the largest of them.
    QObject::connect(&sampler, &QTimer::timeout, [&] { peakRss = qMax(peakRss, rssKb()); });
    for (int connections : {50, 150}) {
        sampler.start(100);
        // The servers are loaded one after the other, so they do not compete with each other for
        // the processor.
        const WrkResult ours = runWrk(scriptPath, port, "/", connections, seconds, wrkThreads);
        sampler.stop();
        const WrkResult theirs = runWrk(scriptPath, nginx.port, "/body.txt", connections, seconds,
                                        wrkThreads);
        printRow("cardhub", connections, ours);
        printRow("nginx", connections, theirs);
        const double ratio = theirs.rps > 0 ? ours.rps / theirs.rps : 0;
        printf("ratio cardhub/nginx at %d connections: %.2f\n\n", connections, ratio);
        if (!ours.ok || !theirs.ok)
            goalsMet = false;
        // 50 connections fit into the 100 handlers, so any 503 misses the goal here. At 150 some
        // connections exceed the pool and 503 is the expected refusal; only other statuses count
        // against it, and the ratio is printed but not judged.
        if (connections == 50 && (ratio < 0.5 || ours.status503 || ours.statusOther))
            goalsMet = false;
        if (connections == 150 && ours.statusOther)
            goalsMet = false;
        settle();
        afterRound << rssKb();
    }
    // The same load once more: what memory stays after a burst must not grow with every burst.
    sampler.start(100);
    // This run is there for its effect on memory: its statuses are printed but do not enter the
    // goals.
    const WrkResult again = runWrk(scriptPath, port, "/", 150, seconds, wrkThreads);
    sampler.stop();
    printRow("cardhub", 150, again);
    settle();
    afterRound << rssKb();
    const qint64 afterRss = afterRound.last();
    printf("\ncardhub RSS: idle %s (%lld threads), peak %s, after each run %s, %s, %s "
           "(%lld threads)\n",
           qPrintable(kb(idleRss)), idleThreads, qPrintable(kb(peakRss)),
           qPrintable(kb(afterRound[0])), qPrintable(kb(afterRound[1])),
           qPrintable(kb(afterRound[2])), threads());
    // Memory counts as returned when it is back within 10 % (at least 4 MiB) of the idle size
    // and a repeated burst leaves no more behind than the one before (within 1 MiB).
    const bool returned = afterRss <= idleRss + qMax<qint64>(idleRss / 10, 4096)
                          && afterRound[2] <= afterRound[1] + 1024;
    // With 20480 KiB idle a tenth is 2048, so the floor of 4096 applies and up to 24576 passes.
    // With 61440 idle the tenth, 6144, is the larger allowance.
    printf("memory returned to its idle size: %s\n", returned ? "yes" : "no");
    nginx.stop();
    listener.reset();
    // Missed goals show in this line alone; the exit code is 0 either way.
    printf("goals (>= 0.5 of nginx at 50, only 503 beyond maxThreads, memory back): %s\n",
           goalsMet && returned ? "met" : "NOT met");
    return 0;
}
