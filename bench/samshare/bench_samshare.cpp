// Frames relayed through the terminal against direct exchanges with the same simulated reader
// (README.md beside this file).

#include "samtestsupport.h"
#include "service/samshare/separatedsam.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdio>

using samtest::hexFrame;

namespace {

void quiet(QtMsgType type, const QMessageLogContext &, const QString &msg)
{
    if (type >= QtCriticalMsg)
        fprintf(stderr, "%s\n", qPrintable(msg));
}

QJsonObject parse(const char *json)
{
    return QJsonDocument::fromJson(json).object();
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(quiet);
    const int frames = argc > 1 ? atoi(argv[1]) : 2000;

    samtest::SimReader reader;
    const QByteArray readCommand = hexFrame("3001");
    // The SAM box: the read command starts its side of a card dialogue, answered with its first
    // question to the card.
    reader.sim.setSamBox(true);
    // Every frame the reader emits raises this count, whoever asked for it; the direct run
    // compares it before and after a send.
    int answers = 0;
    QObject::connect(&reader, &ZVDevice::receiveCommand, [&](const QByteArray &) { ++answers; });

    QTemporaryDir dir;
    QSettings settings(dir.filePath("cardhub.ini"), QSettings::IniFormat);
    settings.beginGroup("sam_decoder");
    settings.setValue("cms_url", "|");
    settings.setValue("bindMaxTime", 3600000);
    settings.setValue("check_device_interval", 3600);
    SeparatedSAM terminal(&settings);
    samtest::RecordingBackend server;
    server.setSessionToken("session");
    terminal.onDeviceInserted(&reader);
    // Until a SAM is registered, value(0) gives an empty entry and the && stops there, so isFree()
    // is called only on one that exists.
    if (!QTest::qWaitFor([&] { return terminal.sharedSams().value(0) && terminal.sharedSams()[0]->isFree(); }, 10000)) {
        fprintf(stderr, "the simulated SAM did not come up\n");
        return 1;
    }

    // Sends one frame at a time and waits for its answer before the next, so the result is the
    // mean round trip and the rate is just its inverse. done must return a count that grows with
    // each answer.
    auto run = [&](const char *name, const std::function<void()> &send, const std::function<int()> &done) {
        QElapsedTimer t;
        t.start();
        // The event loop spins until the answer is there: a sleeping wait would measure its own
        // granularity.
        QEventLoop loop;
        QTimer check;
        check.setInterval(0);
        QTimer deadline;
        deadline.setSingleShot(true);
        // Restarted for each frame, so the 5 seconds apply to a single answer, not to the run. A
        // lost answer ends the whole program, as the loop would otherwise spin forever.
        QObject::connect(&deadline, &QTimer::timeout, [&] {
            fprintf(stderr, "%s: a frame got no answer\n", name);
            exit(1);
        });
        for (int i = 0; i < frames; ++i) {
            // Taken before send, because the answer may arrive within that call; the first check
            // then sees the higher count and quits at once.
            const int before = done();
            QObject::connect(&check, &QTimer::timeout, &loop, [&] {
                if (done() > before)
                    loop.quit();
            });
            send();
            deadline.start(5000);
            check.start();
            loop.exec();
            check.stop();
            // Without this each frame would leave its lambda connected, holding a reference to a
            // before that no longer exists.
            check.disconnect(&loop);
        }
        const double ms = double(t.nsecsElapsed()) / 1e6 / frames;
        printf("%-16s %8.0f frames/s  %7.3f ms/frame\n", name, 1000.0 / ms, ms);
        return ms;
    };

    // The baseline: the command goes to the reader itself, without passing through the terminal.
    const double direct = run("direct", [&] { reader.opened = true; reader.sendCommand(readCommand); },
                              [&] { return answers; });

    // The peer has to be bound before its frames are relayed. The message with the SAM's number
    // and the command in hex is built once, outside the timed run.
    terminal.handleServerMessage(parse(R"({"cmd":"SEND_MESSAGE","from":"peer","msg":{"type":"BINDSAMV","userName":"bench"}})"), &server);
    const QString samv = QString::number(terminal.sharedSams()[0]->samvNum());
    const QJsonObject qordep = QJsonDocument::fromJson(
        QStringLiteral(R"({"cmd":"SEND_MESSAGE","from":"peer","msg":{"type":"QORDEP","samvID":%1,"data":"%2"}})")
            .arg(samv, QString(readCommand.toHex())).toUtf8()).object();
    // An answer here is any message the terminal hands to the recording server. Only growth
    // counts, so what the binding already sent does no harm.
    const double relayed = run("relayed", [&] { terminal.handleServerMessage(qordep, &server); },
                               [&] { return server.sent.size(); });
    // Ends the first binding, then gives the SAM up to 5 seconds to become free before the second
    // kind of binding asks for it.
    terminal.handleServerMessage(QJsonDocument::fromJson(
        QStringLiteral(R"({"cmd":"SEND_MESSAGE","from":"peer","msg":{"type":"UNBINDSAMV","samvID":%1}})").arg(samv).toUtf8()).object(), &server);
    (void)QTest::qWaitFor([&] { return terminal.sharedSams()[0]->isFree(); }, 5000);

    terminal.handleServerMessage(parse(R"({"cmd":"BIND_SAM","clientToken":"c","userName":"bench","key":"0123456789abcdef23456789abcdef01456789abcdef0123"})"), &server);
    // Carries the same client token as the BIND_SAM above and the number of the same SAM as the
    // relayed run, so the two runs differ in the kind of binding and not in the reader.
    const QJsonObject readCard = QJsonDocument::fromJson(
        QStringLiteral(R"({"cmd":"READ_CARD","clientToken":"c","samvID":%1,"data":"%2"})")
            .arg(samv, QString(readCommand.toHex())).toUtf8()).object();
    const double directBinding = run("direct binding", [&] { terminal.handleServerMessage(readCard, &server); },
                                     [&] { return server.sent.size(); });

    // Subtracting the direct mean leaves the terminal's share: 0.120 ms relayed against 0.050 ms
    // direct would print 0.070. The goal is only printed and does not affect the exit code.
    printf("added per frame: relayed %.3f ms, direct binding %.3f ms (goal: under 1 ms)\n", relayed - direct,
           directBinding - direct);
    return 0;
}
