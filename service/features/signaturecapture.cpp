/*
 * Answers the commands of signature clients and two HTTP calls by running an outside signing
 * program and exchanging files with it. A new signing ends the running program, writes its
 * settings, removes the old picture and emits openSign, whose slot starts the program and keeps
 * its pid and channel path. The finished picture is later taken from disk, deleted and sent as
 * Base64. Re-sign requests travel over a local socket instead of files. m_lock is not recursive,
 * so helpers that take it are called, and openSign is emitted, with the lock released.
 */
#include "service/features/signaturecapture.h"

#include "os/privatefiles.h"
#include "os/signingprogram.h"
#include "platform/logsetup.h"
#include "service/features/commandtext.h"
#include "service/features/imagetext.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSettings>

namespace {

QJsonObject status0()
{
    return QJsonObject{{QStringLiteral("status"), 0}};
}

QJsonObject errReply(int code, const QString &message)
{
    return QJsonObject{{QStringLiteral("errCode"), code}, {QStringLiteral("errMsg"), message}};
}

} // namespace

// openSign uses an automatic connection: emitted on a connection thread it is queued to this
// object's thread, emitted on that thread it runs onopenSign before emit returns. The socket is a
// child of this object, so it moves along if the object changes thread.
SignatureCapture::SignatureCapture(const QString &signDir, QObject *parent)
    : QObject(parent), m_signDir(signDir), m_signSocket(this)
{
    connect(this, &SignatureCapture::openSign, this, &SignatureCapture::onopenSign);
    connect(&m_signSocket, &QLocalSocket::readyRead, this, &SignatureCapture::sendRevivedSign);
}

SignatureCapture::~SignatureCapture() = default;

QString SignatureCapture::file(const char *name) const
{
    return m_signDir + QLatin1Char('/') + QLatin1String(name);
}

QString SignatureCapture::programPath() const
{
    return file("sign");
}

qint64 SignatureCapture::programPid() const
{
    QMutexLocker lock(&m_lock);
    return m_pid;
}

// The pid is forgotten whether or not the program could be ended, so a second call does nothing
// until onopenSign stores a new one. `name` finds no process by itself; it completes the path
// handed over together with the pid.
bool SignatureCapture::killProcessByName(const QString &name)
{
    // Only the program this service started is ended: another process of the same name may be
    // anyone's.
    QMutexLocker lock(&m_lock);
    const QString path = m_signDir + QLatin1Char('/') + name;
    if (m_pid > 0) {
        qInfo() << "find processid:" << m_pid << name;
        const bool ended = os::endSigningProgram(m_pid, path);
        qInfo().noquote() << "close processid:" << m_pid << ",res=" << (ended ? "true" : "false");
        m_pid = -1;
    }
    return true;
}

// Has to finish before openSign is emitted: sync() puts the settings on disk before the program
// starts, and with sign.jpg gone takeSignature reports false until a new picture has been left.
void SignatureCapture::prepareSigning()
{
    QMutexLocker lock(&m_lock);
    QSettings config(file("config.ini"), QSettings::IniFormat);
    config.setValue(QStringLiteral("files/pdfpath"), QDir(file("sign.pdf")).absolutePath());
    config.sync();
    QFile::remove(file("sign.jpg"));
}

// False means that no sign.jpg exists. A file that does not open or exceeds kMaxSignatureFile is
// not read: `bytes` stays empty, the file is still removed and the result is true. The lock spans
// the check, the read and the removal.
bool SignatureCapture::takeSignature(QByteArray *base64)
{
    QMutexLocker lock(&m_lock);
    QFile f(file("sign.jpg"));
    if (!f.exists())
        return false;
    QByteArray bytes;
    if (f.open(QIODevice::ReadOnly) && f.size() <= kMaxSignatureFile)
        bytes = f.readAll();
    f.close();
    *base64 = imagetext::jpegBase64(bytes);
    f.remove();
    return true;
}

// A message that cannot be read and a command missing from the table get no reply. The reply is
// sent after the handler has run, so a push the handler emits itself goes out first.
void SignatureCapture::onreadSxp(QString msg)
{
    qInfo().noquote() << "onreadSxp:" << clientMessage(msg);
    QJsonObject request;
    QString cmd;
    if (!commandtext::read(msg, &request, &cmd))
        return;
    QJsonObject reply{{QStringLiteral("cmd"), cmd}};
    for (const Command &c : commandTable()) {
        if (cmd != QLatin1String(c.cmd))
            continue;
        const bool logReply = c.run(*this, reply);
        const QString text = commandtext::indented(reply);
        if (logReply)
            qInfo().noquote() << clientMessage(text);
        emit sendSxbztdMsg(text);
        return;
    }
}

namespace {

void okReply(QJsonObject &reply, const QString &message)
{
    reply.insert(QStringLiteral("result"), 0);
    reply.insert(QStringLiteral("message"), message);
    reply.insert(QStringLiteral("resultContent"), status0());
}

} // namespace

// The lambdas capture nothing, so they convert to the plain function pointers of Command; written
// inside a member function, they may still call private members of the capture passed in.
const std::vector<SignatureCapture::Command> &SignatureCapture::commandTable()
{
    // Each fills the reply and says whether the log shows it.
    static const std::vector<Command> table = {
        {"open_device",
         [](SignatureCapture &s, QJsonObject &reply) {
             s.killProcessByName(QStringLiteral("sign"));
             s.prepareSigning();
             emit s.openSign(s.programPath());
             okReply(reply, QStringLiteral("打开手写程序成功"));
             return false;
         }},
        {"sign_confirm",
         [](SignatureCapture &s, QJsonObject &reply) {
             QByteArray picture;
             if (!s.takeSignature(&picture)) {
                 reply.insert(QStringLiteral("result"), -1);
                 reply.insert(QStringLiteral("message"), QStringLiteral("获取签名失败！"));
             } else {
                 // The picture travels in a push of its own, sent ahead of the short sign_confirm
                 // reply, which carries no picture data.
                 QJsonObject pic{{QStringLiteral("cmd"), QStringLiteral("sign_pic")}};
                 pic.insert(QStringLiteral("result"), 0);
                 pic.insert(QStringLiteral("message"), QStringLiteral("获取签名成功"));
                 pic.insert(QStringLiteral("resultContent"), status0());
                 pic.insert(QStringLiteral("sign_pic_data"), QString::fromLatin1(picture));
                 emit s.sendSxbztdMsg(commandtext::indented(pic));
                 okReply(reply, QStringLiteral("获取签名成功"));
             }
             return false;
         }},
        {"get_device_info",
         [](SignatureCapture &, QJsonObject &reply) {
             okReply(reply, QStringLiteral("成功"));
             reply.insert(QStringLiteral("name"), QStringLiteral("XX"));
             reply.insert(QStringLiteral("resolution"), QStringLiteral("1280x800"));
             reply.insert(QStringLiteral("sign_rect_h"), 660);
             reply.insert(QStringLiteral("sign_rect_w"), 1280);
             reply.insert(QStringLiteral("sign_rect_x"), 0);
             reply.insert(QStringLiteral("sign_rect_y"), 0);
             return true;
         }},
        {"sign_cancel",
         [](SignatureCapture &s, QJsonObject &reply) {
             s.killProcessByName(QStringLiteral("sign"));
             okReply(reply, QStringLiteral("成功"));
             return true;
         }},
        {"revived_sign",
         [](SignatureCapture &s, QJsonObject &reply) {
             s.sendToSignProgram(QByteArrayLiteral("revived_sign"));
             okReply(reply, QStringLiteral("成功"));
             return true;
         }},
    };
    return table;
}

QStringList SignatureCapture::commands()
{
    return commandtext::names(commandTable());
}

// The program is started without the lock, which is then taken to store the result. A failed start
// overwrites the pid too, but leaves the channel path of the last successful start in place.
void SignatureCapture::onopenSign(QString path)
{
    const os::SigningStart start = os::startSigningProgram(path, QFileInfo(path).absolutePath());
    QMutexLocker lock(&m_lock);
    m_pid = start.pid;
    if (start.pid > 0)
        m_channelPath = start.channelPath;
    else
        qWarning().noquote() << "signing program not started:" << path;
}

// Reuses an open connection, else connects and blocks the calling thread for up to kChannelWaitMs.
// If the program is not reached, the bytes are dropped with a warning and the caller is not told.
void SignatureCapture::sendToSignProgram(const QByteArray &bytes)
{
    if (m_signSocket.state() != QLocalSocket::ConnectedState) {
        QString channel;
        {
            // The path is copied in its own scope so that the lock is free during the wait below;
            // otherwise HTTP requests would stall on it.
            QMutexLocker lock(&m_lock);
            channel = m_channelPath.isEmpty() ? os::signingChannelPath() : m_channelPath;
        }
        // Clears a connection attempt that is still pending or closing, as connectToServer needs
        // an unconnected socket.
        m_signSocket.abort();
        m_signSocket.connectToServer(channel, QIODevice::ReadWrite);
        if (!m_signSocket.waitForConnected(kChannelWaitMs)) {
            qWarning() << "sign_server not reached";
            return;
        }
    }
    m_signSocket.write(bytes);
    m_signSocket.flush();
}

// Takes the whole text as one message: "REVIVED_SIGN" matches and is echoed in that spelling,
// while a trailing line break makes it differ and be ignored.
void SignatureCapture::sendRevivedSign()
{
    const QByteArray data = m_signSocket.read(4096);
    // Whatever lies beyond the first 4096 bytes is thrown away, so it cannot be taken for the
    // start of the next message.
    m_signSocket.readAll();
    const QString text = QString::fromLocal8Bit(data);
    if (text.compare(QLatin1String("revived_sign"), Qt::CaseInsensitive) != 0)
        return;
    QJsonObject push{{QStringLiteral("cmd"), text}};
    push.insert(QStringLiteral("result"), 0);
    push.insert(QStringLiteral("message"), QStringLiteral("重签"));
    push.insert(QStringLiteral("resultContent"), status0());
    emit sendSxbztdMsg(QString::fromUtf8(QJsonDocument(push).toJson(QJsonDocument::Compact)));
}

// The running program is ended before its document is replaced. The inner scope releases m_lock
// ahead of prepareSigning, which takes it again and would otherwise deadlock.
QJsonObject SignatureCapture::httpOpenSign(const QByteArray &pdfBase64)
{
    if (pdfBase64.isEmpty())
        return errReply(-1, QStringLiteral("请发送pdf数据！"));
    killProcessByName(QStringLiteral("sign"));
    const QByteArray pdf = QByteArray::fromBase64(pdfBase64);
    {
        QMutexLocker lock(&m_lock);
        QDir().mkpath(m_signDir);
        os::writePrivateFile(file("sign.pdf"), pdf);
        if (!os::writePrivateFile(file("sign1.pdf"), pdf))
            qDebug() << "eeeee";
    }
    prepareSigning();
    emit openSign(programPath());
    return errReply(0, QStringLiteral("打开手写程序成功"));
}

// Fetching consumes the signature: a second call answers -1 until the program has left another
// picture.
QJsonObject SignatureCapture::httpGetSign()
{
    QByteArray picture;
    if (!takeSignature(&picture))
        return errReply(-1, QStringLiteral("获取签名失败！"));
    QJsonObject reply = errReply(0, QStringLiteral("获取签名成功"));
    reply.insert(QStringLiteral("data"), QString::fromLatin1(picture));
    return reply;
}
