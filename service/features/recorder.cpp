/*
 * Serves the client's recording commands by combining an exchange with the reader, which starts or
 * stops its recorder, with adb runs that list, copy and delete the WAV files on the device's
 * storage. handle() takes a command in the caller's thread and queues it to a worker object in a
 * thread of its own, so commands run one after another and a slow adb run does not hold up the
 * caller. Hooks supply the device check, the reader exchange, the clock and the sending, and they
 * are called from that thread. A stopped test recording is answered twice: at once with the
 * expected wait, later with the result of the copy.
 */
#include "service/features/recorder.h"

#include "os/privatefiles.h"
#include "platform/samprotocal.h"
#include "platform/zvdevice.h"

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>

#include <cmath>

namespace {

// The closing slash matters for the prefix test in isDevicePath: without it a sibling such as
// /mnt/sdcard2/a.wav would pass too.
const QString kDeviceFolder = QStringLiteral("/mnt/sdcard/");
// Handed to adb shell without quotes, so the shell on the device expands the pattern. isDevicePath
// refuses this text because of the asterisk, so a client cannot send it as a path.
const QString kAllRecordings = QStringLiteral("/mnt/sdcard/*.wav");
constexpr int kMaxDevicePath = 512;
// A stopping "record" looks for its recording in up to eleven passes.
constexpr int kSearchPasses = 11;
constexpr int kRecorderAnswerMs = 2000;

QString replyText(const QJsonObject &reply)
{
    return QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Indented));
}

// Takes the reply by value and gives back the changed copy. Fields already in it, such as cmd,
// stay; an earlier errorMsg or statuCode is replaced.
QJsonObject withResult(QJsonObject reply, const QString &errorMsg, int statuCode)
{
    reply.insert(QStringLiteral("errorMsg"), errorMsg);
    reply.insert(QStringLiteral("statuCode"), statuCode);
    return reply;
}

// Used before the search for "ing" in adb output, so that the marker is also found when a line
// break falls inside it.
QString stripLineBreaks(QString text)
{
    text.remove(QLatin1Char('\r'));
    text.remove(QLatin1Char('\n'));
    return text;
}

} // namespace

// The hooks deviceCheck and recorderCommand are called without a test and must be set; send and
// openDevice may be left out, and an unset now falls back to the system clock.
Recorder::Recorder(const QString &recordDir, Hooks hooks, QObject *parent)
    : QObject(parent), m_recordDir(recordDir), m_hooks(std::move(hooks))
{
    if (!m_hooks.now)
        m_hooks.now = [] { return QDateTime::currentDateTime(); };
    // Created without a parent, because Qt refuses to move an object that has one to another
    // thread. The finished signal deletes it instead.
    m_worker = new QObject;
    m_worker->moveToThread(&m_thread);
    connect(&m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread.setObjectName(QStringLiteral("recorder"));
    m_thread.start();
}

Recorder::~Recorder()
{
    // A queued command still runs to its end (each adb run is bounded); later ones are dropped.
    m_thread.quit();
    // The queued lambdas use members through `this`, so the thread must have ended before the
    // members go. A fetch still waiting on its timer is dropped with the worker, which is the
    // timer's context.
    m_thread.wait();
}

QStringList Recorder::commands()
{
    return {QStringLiteral("record"), QStringLiteral("record_download"), QStringLiteral("record_getName"),
            QStringLiteral("record_clear"), QStringLiteral("record_test")};
}

// The command name is read from the reply, which the caller has to fill in beforehand; start and
// path come from the request. An unknown name leaves the text empty, so nothing is sent, but
// commandDone is still emitted.
void Recorder::handle(QWebSocket *socket, const QJsonObject &request, const QJsonObject &reply)
{
    const QString cmd = reply.value(QStringLiteral("cmd")).toString();
    const QJsonValue startValue = request.value(QStringLiteral("start"));
    const double d = startValue.toDouble();
    // Only a whole number within the int range is taken, which also keeps the cast defined. A
    // missing value, the string "1" or 1.5 gives 0, and 0 means stop.
    const int start = startValue.isDouble() && d == std::floor(d) && std::fabs(d) < 2147483648.0 ? int(d) : 0;
    const QByteArray path = request.value(QStringLiteral("path")).toString().toUtf8();
    QMetaObject::invokeMethod(
        m_worker,
        [this, socket, cmd, start, path, reply] {
            QString text;
            if (cmd == QLatin1String("record")) {
                qDebug() << "record start:" << start;
                text = startRecord(reply, start);
            } else if (cmd == QLatin1String("record_download")) {
                text = recordDownload(reply, path);
            } else if (cmd == QLatin1String("record_getName")) {
                text = recordGetName(reply);
            } else if (cmd == QLatin1String("record_clear")) {
                text = recordClear(reply, path);
            } else if (cmd == QLatin1String("record_test")) {
                // Remembered because the result of a stopped test is sent later by
                // fetchRecordFile, when this call and its socket argument are gone.
                m_recordingClient = socket;
                text = startRecordTest(reply, start, socket);
            }
            if (!text.isEmpty() && m_hooks.send)
                m_hooks.send(socket, text);
            emit commandDone(cmd);
        },
        Qt::QueuedConnection);
}

// Sends 09 3B and the start byte, for example 09 3B 00 to stop, and reads the answer from the same
// object, which the exchange fills in. Only an answer that begins 09 3B 90 counts as acknowledged.
bool Recorder::sendRecorderCommand(ZVDevice *device, quint8 start)
{
    if (!device)
        return false;
    device->openDevice();
    SAMProtocal p;
    p.data = QByteArray("\x09\x3B", 2) + char(start);
    const bool exchanged = device->sendAndRecvProtocal(&p, kRecorderAnswerMs);
    return exchanged && p.data.startsWith(QByteArray("\x09\x3B\x90", 3));
}

bool Recorder::isDevicePath(const QString &path)
{
    // The whole text is matched: no control character (NUL, CR, LF and the others) passes, nor
    // anything behind one.
    static const QRegularExpression allowed(QStringLiteral("\\A[A-Za-z0-9_./-]+\\z"));
    // The text ends up in a command line for the device's shell, so the character set leaves out
    // spaces, quotes and wildcards, and ".." is refused to stay below the folder. The folder is 12
    // characters and ".wav" 4, so the path must be longer than 16: /mnt/sdcard/.wav is refused,
    // /mnt/sdcard/a.wav passes.
    return path.size() <= kMaxDevicePath && path.size() > kDeviceFolder.size() + 4 && path.startsWith(kDeviceFolder)
           && path.endsWith(QLatin1String(".wav")) && !path.contains(QLatin1String(".."))
           && allowed.match(path).hasMatch();
}

// Messages mixed into the listing are dropped because they fail isDevicePath. The order of the
// output is kept, which matters to callers that take the first path. A run of line break
// characters, such as CR CR LF, counts as one break.
QStringList Recorder::devicePaths(const QString &output)
{
    QStringList paths;
    const QStringList lines = output.split(QRegularExpression(QStringLiteral("[\r\n]+")), Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        const QString path = line.trimmed();
        if (isDevicePath(path))
            paths << path;
    }
    return paths;
}

// The second field decides: the heading has "of" there, and a phone listed as "offline" or
// "unauthorized" does not count. simplified() turns the tab into the blank that the split needs.
bool Recorder::hasAndroidDevice(const QString &devicesOutput)
{
    // Every listing starts "List of devices attached": a device is a line "<serial>\tdevice".
    const QStringList lines = devicesOutput.split(QRegularExpression(QStringLiteral("[\r\n]+")), Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        const QStringList fields = line.simplified().split(QLatin1Char(' '));
        if (fields.size() >= 2 && fields.at(1) == QLatin1String("device"))
            return true;
    }
    return false;
}

// Reads the fifth field of an "ls -l" output, so in "-rw-rw---- 1 root sdcard_rw 5242880 ..." the
// size is 5242880. With several files it is the first line's. Fewer than five fields give false; a
// fifth field that is no positive number gives true with size 0.
bool Recorder::listingSize(const QString &output, qint64 *size)
{
    const QStringList parts = output.split(QRegularExpression(QStringLiteral("\\s+")));
    qDebug() << "parts:" << parts;
    if (parts.size() <= 4)
        return false;
    bool ok = false;
    const qint64 bytes = parts.at(4).toLongLong(&ok);
    *size = ok && bytes > 0 ? bytes : 0;
    return true;
}

// Grows by 400 ms for each MiB from a base of 2600 ms: 5 MiB gives (5 + 2.5 - 1) / 2.5 * 1000 +
// 2000 = 4600 ms. The clamp then holds the result between the two limits.
double Recorder::conversionWaitMs(qint64 bytes)
{
    const double mib = double(bytes) * std::pow(2.0, -20);
    qDebug() << "fenzi:" << mib << "M";
    const double wait = ((mib + 2.5) - 1.0) / 2.5 * 1000 + 2000;
    return std::clamp(wait, double(kMinConversionWaitMs), double(kMaxConversionWaitMs));
}

// Gives adb's standard output; error output is discarded and the exit code is not reported. An adb
// that does not start gives an empty text, one that runs out of time gives what it had printed so
// far. Blocks the calling thread, which is why the commands run in the worker's.
QString Recorder::runAdb(const QStringList &args)
{
    QProcess adb;
    adb.setStandardErrorFile(QProcess::nullDevice());
    adb.start(QStringLiteral("adb"), args, QIODevice::ReadWrite);
    if (!adb.waitForStarted(m_adbTimeoutMs))
        return QString();
    // Ends adb's standard input, so a command that reads it meets the end instead of waiting for
    // text.
    adb.closeWriteChannel();
    QByteArray output;
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        const qint64 left = m_adbTimeoutMs - clock.elapsed();
        if (left <= 0) {
            qWarning() << "adb timed out:" << args.join(QLatin1Char(' '));
            adb.kill();
            adb.waitForFinished(m_adbTimeoutMs);
            break;
        }
        // Waits in slices of at most a second, while `left` bounds the run as a whole, so steady
        // output cannot extend it.
        const bool more = adb.waitForReadyRead(int(std::min<qint64>(left, 1000)));
        const QByteArray chunk = adb.readAllStandardOutput();
        // Output beyond the limit is still read but thrown away, so adb can run to its end without
        // the text growing.
        if (output.size() < kMaxAdbOutput)
            output.append(chunk.left(kMaxAdbOutput - output.size()));
        // A false wait means either a slice without output or a finished process, so the state
        // decides. The read above comes first and picks up the last bytes of a process that has
        // just ended.
        if (!more && adb.state() == QProcess::NotRunning)
            break;
    }
    return QString::fromLocal8Bit(output);
}

QString Recorder::localCopyPath(const QDateTime &now) const
{
    const QString dir = m_recordDir + QLatin1Char('/') + now.toString(QStringLiteral("yyyyMMdd"));
    // Recordings of the counter's conversations, and the folders that name their days.
    os::makePrivateDirectory(m_recordDir);
    os::makePrivateDirectory(dir);
    return dir + QLatin1Char('/') + now.toString(QStringLiteral("HHmm")) + QStringLiteral(".wav");
}

// The result is that of the permission change, which fails when there is no file at localPath;
// adb's own output is not looked at.
bool Recorder::pull(const QString &devicePath, const QString &localPath)
{
    const QStringList args{QStringLiteral("pull"), devicePath, localPath};
    qDebug() << "cmd:" << (QStringLiteral("adb ") + args.join(QLatin1Char(' ')));
    runAdb(args);
    // A recording is the counter's conversation: readable by the service's user only.
    return QFile::setPermissions(localPath, QFile::ReadOwner | QFile::WriteOwner);
}

QString Recorder::failed(QJsonObject reply)
{
    return replyText(withResult(std::move(reply), QStringLiteral("失败"), -3));
}

QString Recorder::busy(QJsonObject reply)
{
    return replyText(withResult(std::move(reply), QStringLiteral("设备忙"), 164));
}

// The search after a stop matches file names against this computer's minute, so the device's clock
// is set to it before a recording starts.
void Recorder::setRecorderClock()
{
    qDebug() << "timeDef";
    const QString temp = runAdb({QStringLiteral("shell"), QStringLiteral("date"),
                                 m_hooks.now().toString(QStringLiteral("MMddHHmmyyyy"))});
    qDebug() << "temp" << temp;
}

// A text from deviceCheck is a finished reply and goes out as it is. Success in the reply stands
// for the reader's acknowledgement; a stop then also tries to copy the recording, and the reply
// does not say whether a file was found.
QString Recorder::startRecord(QJsonObject reply, int start)
{
    const QString check = m_hooks.deviceCheck(reply);
    if (!check.isEmpty())
        return check;
    qDebug() << "ReaderServer::startRecord start:" << start;
    if (start == 1)
        setRecorderClock();
    const Ack ack = m_hooks.recorderCommand(quint8(start & 0xFF));
    if (ack == Ack::Busy)
        return busy(reply);
    const bool ok = ack == Ack::Acknowledged;
    if (ok && start == 0) {
        for (int pass = 1;; ++pass) {
            // adb shell passes its arguments on as one command line, so the quotes inside the
            // pattern keep the device's shell from expanding the asterisks before find sees them.
            auto search = [this](const QDateTime &minute) {
                return runAdb({QStringLiteral("shell"), QStringLiteral("find"), QStringLiteral("/mnt/sdcard"),
                               QStringLiteral("-type"), QStringLiteral("f"), QStringLiteral("-name"),
                               QStringLiteral("\"*%1*\"").arg(minute.toString(QStringLiteral("yyyyMMddHHmm")))});
            };
            QDateTime stamp = m_hooks.now();
            QString output = search(stamp);
            qDebug() << "temp1:" << output;
            // The minute may have turned since the file was named: a stop at 14:08 also looks for
            // 14:07. `stamp` moves along, so the local copy is named after the minute that was
            // searched last.
            if (output.isEmpty()) {
                stamp = stamp.addSecs(-60);
                output = search(stamp);
            }
            qDebug() << "temp2:" << output;
            // A name containing "ing" is taken as a recording that is not ready yet. Passes 1 to
            // 10 search again at once with a fresh time, with no pause but the adb run itself; the
            // eleventh gives up.
            if (stripLineBreaks(output).contains(QLatin1String("ing"))) {
                if (pass < kSearchPasses)
                    continue;
                return failed(reply);
            }
            // Only a line that is a device path is used; without one there is nothing to copy.
            const QStringList paths = devicePaths(output);
            if (!paths.isEmpty())
                pull(paths.first(), localCopyPath(stamp));
            break;
        }
    }
    if (!ok)
        return failed(reply);
    return replyText(withResult(reply, QStringLiteral("成功"), 0));
}

// The reader gets its command before adb is asked for a device, so the recorder may already have
// started or stopped when the reply says that none is plugged in.
QString Recorder::startRecordTest(QJsonObject reply, int start, QWebSocket *socket)
{
    Q_UNUSED(socket);
    const QString check = m_hooks.deviceCheck(reply);
    if (!check.isEmpty())
        return check;
    qDebug() << "ReaderServer::startRecord start:" << start;
    const Ack ack = m_hooks.recorderCommand(quint8(start & 0xFF));
    if (ack == Ack::Busy)
        return busy(reply);
    const bool ok = ack == Ack::Acknowledged;
    if (!hasAndroidDevice(runAdb({QStringLiteral("devices")}))) {
        reply.insert(QStringLiteral("errorMsg"), QStringLiteral("设备未插入"));
        reply.insert(QStringLiteral("resultFalg"), QStringLiteral("-1"));
        reply.insert(QStringLiteral("status"), QStringLiteral("1"));
        return replyText(reply);
    }
    if (start == 1) {
        // Clears old recordings, so that the listing after the stop, of which the first entry is
        // used, shows the new one.
        runAdb({QStringLiteral("shell"), QStringLiteral("rm"), kAllRecordings});
        reply.insert(QStringLiteral("errorMsg"), QStringLiteral("设备开始录音"));
        reply.insert(QStringLiteral("status"), QStringLiteral("0"));
    }
    if (ok && start == 0) {
        const QString listing =
            runAdb({QStringLiteral("shell"), QStringLiteral("ls"), QStringLiteral("-l"), kAllRecordings});
        qint64 size = 0;
        if (!listingSize(listing, &size))
            return replyText(withResult(reply, QStringLiteral("文件格式错误!"), -3));
        qDebug() << "File size:" << size;
        const double wait = conversionWaitMs(size);
        qDebug() << "time-waiting:" << wait;
        reply.insert(QStringLiteral("errorMsg"),
                     QStringLiteral("等待设备文件转换时间:%1 ms").arg(QString::asprintf("%g", wait)));
        reply.insert(QStringLiteral("status"), QStringLiteral("0"));
        // With the worker as context the fetch runs in the worker's thread, and other commands can
        // be served during the wait. The reply below goes out first.
        QTimer::singleShot(int(wait), m_worker, [this] { fetchRecordFile(); });
    }
    return replyText(reply);
}

// Runs when the conversion wait is over and tries once, without repeating the search. The copy
// goes straight into the record folder, named by day and minute, not into a folder per day.
void Recorder::fetchRecordFile()
{
    const QString output = runAdb({QStringLiteral("shell"), QStringLiteral("ls"), kAllRecordings});
    qDebug() << "temp:" << output;
    QJsonObject push;
    const QStringList paths = devicePaths(output);
    if (stripLineBreaks(output).contains(QLatin1String("ing"))) {
        push = withResult(push, QStringLiteral("失败,等待录音文件转换超时"), -3);
    } else if (paths.isEmpty()) {
        push = withResult(push, QStringLiteral("失败"), -3);
    } else {
        os::makePrivateDirectory(m_recordDir);
        const QString local = m_recordDir + QLatin1Char('/')
                              + m_hooks.now().toString(QStringLiteral("yyyyMMddHHmm")) + QStringLiteral(".wav");
        pull(paths.first(), local);
        runAdb({QStringLiteral("shell"), QStringLiteral("rm"), paths.first()});
        push = withResult(push, QStringLiteral("成功"), 0);
    }
    // The receiver is the client of the latest record_test. This message is built from an empty
    // object, so unlike the direct replies it has no cmd field.
    if (m_hooks.send)
        m_hooks.send(m_recordingClient, replyText(push));
    emit commandDone(QStringLiteral("fetchRecordFile"));
}

// The path is checked before it reaches adb, and a refused one gets the failure reply without any
// adb run. The client finds adb's standard output in Message.
QString Recorder::recordDownload(QJsonObject reply, const QByteArray &path)
{
    const QString check = m_hooks.deviceCheck(reply);
    if (!check.isEmpty())
        return check;
    if (m_hooks.openDevice)
        m_hooks.openDevice();
    // All of it: a path cut at a NUL byte would be checked short and used short.
    const QString devicePath = QString::fromUtf8(path.constData(), path.size());
    if (!isDevicePath(devicePath))
        return failed(reply);
    const QString local = localCopyPath(m_hooks.now());
    const QStringList args{QStringLiteral("pull"), devicePath, local};
    qDebug() << (QStringLiteral("adb ") + args.join(QLatin1Char(' ')));
    const QString output = runAdb(args);
    QFile::setPermissions(local, QFile::ReadOwner | QFile::WriteOwner);
    reply = withResult(reply, QStringLiteral("成功"), 0);
    reply.insert(QStringLiteral("Message"), output);
    return replyText(reply);
}

QString Recorder::recordGetName(QJsonObject reply)
{
    const QString check = m_hooks.deviceCheck(reply);
    if (!check.isEmpty())
        return check;
    if (m_hooks.openDevice)
        m_hooks.openDevice();
    QString output = runAdb({QStringLiteral("shell"), QStringLiteral("ls"), kAllRecordings});
    // Joins the names for the client: "a.wav" and "b.wav", each ended by CR CR LF, become
    // "a.wav;b.wav;" with a semicolon at the end as well. Other line endings stay as they are.
    output.replace(QLatin1String("\r\r\n"), QLatin1String(";"));
    reply = withResult(reply, QStringLiteral("成功"), 0);
    reply.insert(QStringLiteral("PathList"), output);
    return replyText(reply);
}

// Deletes one named recording. The same check as for a download applies, so wildcards and paths
// outside the folder are refused before rm is run.
QString Recorder::recordClear(QJsonObject reply, const QByteArray &path)
{
    const QString check = m_hooks.deviceCheck(reply);
    if (!check.isEmpty())
        return check;
    if (m_hooks.openDevice)
        m_hooks.openDevice();
    // All of it: a path cut at a NUL byte would be checked short and used short.
    const QString devicePath = QString::fromUtf8(path.constData(), path.size());
    if (!isDevicePath(devicePath))
        return failed(reply);
    const QString output = runAdb({QStringLiteral("shell"), QStringLiteral("rm"), devicePath});
    reply = withResult(reply, QStringLiteral("成功"), 0);
    reply.insert(QStringLiteral("Message"), output);
    return replyText(reply);
}
