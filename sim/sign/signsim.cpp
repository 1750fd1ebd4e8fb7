// A simulated signing program. It reads config.ini beside itself (files/pdfpath), serves the
// local server "sign_server" in $XDG_RUNTIME_DIR, and writes sign.jpg beside itself on cue.
// Scripted by the file named in CARDHUB_SIGN_SCRIPT, one "key=value" a line:
//   log=<file>           calls are logged: "start pdfpath=<path>", "listening",
//                        "received <data>", "wrote sign.jpg", "terminated"
//   sign_after_ms=<n>    sign.jpg is written n ms after the start
//   reply=<text>         every message on the channel is answered with <text>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMap>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int g_logFd = -1;

void log(const QByteArray &line)
{
    if (g_logFd >= 0)
        (void)!write(g_logFd, (line + '\n').constData(), size_t(line.size() + 1));
}

void onTerm(int)
{
    static const char text[] = "terminated\n";
    if (g_logFd >= 0)
        (void)!write(g_logFd, text, sizeof text - 1);
    _exit(0);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QMap<QString, QString> script;
    QFile f(qEnvironmentVariable("CARDHUB_SIGN_SCRIPT"));
    if (f.open(QIODevice::ReadOnly))
        for (const QByteArray &raw : f.readAll().split('\n')) {
            const int eq = raw.indexOf('=');
            if (eq > 0)
                script.insert(QString::fromUtf8(raw.left(eq)), QString::fromUtf8(raw.mid(eq + 1)));
        }
    if (script.contains(QStringLiteral("log")))
        g_logFd = ::open(QFile::encodeName(script.value(QStringLiteral("log"))).constData(),
                         O_WRONLY | O_APPEND | O_CREAT, 0600);
    std::signal(SIGTERM, onTerm);

    const QString dir = QCoreApplication::applicationDirPath();
    QSettings config(dir + QStringLiteral("/config.ini"), QSettings::IniFormat);
    log("start pdfpath=" + config.value(QStringLiteral("files/pdfpath")).toString().toUtf8());

    QLocalServer server;
    const QString channel =
        QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + QStringLiteral("/sign_server");
    QLocalServer::removeServer(channel);
    if (server.listen(channel))
        log("listening");
    const QByteArray reply = script.value(QStringLiteral("reply")).toUtf8();
    QObject::connect(&server, &QLocalServer::newConnection, [&] {
        QLocalSocket *s = server.nextPendingConnection();
        QObject::connect(s, &QLocalSocket::readyRead, s, [s, reply] {
            log("received " + s->readAll());
            if (!reply.isEmpty())
                s->write(reply);
        });
    });

    if (script.contains(QStringLiteral("sign_after_ms"))) {
        QTimer::singleShot(script.value(QStringLiteral("sign_after_ms")).toInt(), [dir] {
            QImage signature(200, 80, QImage::Format_RGB32);
            signature.fill(Qt::white);
            for (int x = 20; x < 180; ++x)
                signature.setPixel(x, 40 + (x % 20) - 10, qRgb(0, 0, 0));
            // Whole or not at all under its name: the service may take the file the moment it
            // appears.
            QSaveFile file(dir + QStringLiteral("/sign.jpg"));
            if (file.open(QIODevice::WriteOnly) && signature.save(&file, "jpg") && file.commit())
                log("wrote sign.jpg");
        });
    }
    return app.exec();
}
