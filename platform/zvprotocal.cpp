#include "platform/zvprotocal.h"

#include "platform/logsetup.h"
#include "platform/profile.h"

#include <QtDebug>

QByteArray frameHex(const QByteArray &bytes)
{
    const int chv = secretDataOffset(bytes);
    if (chv >= 0)
        return bytes.left(chv).toHex(' ').toUpper() + " " + maskSecret(QStringLiteral("x")).toLatin1();
    if (personalDataLogged())
        return bytes.toHex(' ').toUpper();
    // The header is shown only where the bytes start a frame: the piece of a frame that a packet
    // continues with is card data from its first byte.
    static const QByteArray preamble = QByteArray::fromHex("aaaaaa9669");
    const int header = bytes.startsWith(preamble) ? 10 : 0;
    QByteArray shown = bytes.left(header).toHex(' ').toUpper();
    if (bytes.size() > header)
        shown += (shown.isEmpty() ? "<" : " <") + QByteArray::number(bytes.size()) + " bytes>";
    return shown;
}

void logRefused(QtMsgType level, const char *reason, const QByteArray &bytes)
{
    QDebug line = level == QtCriticalMsg ? qCritical() : level == QtWarningMsg ? qWarning() : qInfo();
    line.noquote() << reason << "len=" << bytes.size();
    qDebug().noquote() << reason << frameHex(bytes);
}

ZVProtocal::Match ZVProtocal::matchAnswer(const QByteArray &request, const QByteArray &received) const
{
    const int size = frameSize(received);
    if (size < 0)
        return Match::Other;
    if (size == 0)
        return Match::NeedMore;
    // The desktop programs' exchanges have always taken the first frame: devsetup asks
    // commands whose answers carry other codes.
    if (profile() != Profile::Service)
        return Match::Answer;
    return answerOf(request, received);
}

int ZVProtocal::nextFrameStart(const QByteArray &bytes, int reportSize) const
{
    const int size = frameSize(bytes);
    if (size <= 0 || size >= bytes.size())
        return -1;
    // A reader that sends short packets starts its next frame right behind the last one;
    // with whole packets the frame's last one is filled up after its end.
    if (mayStartFrame(bytes.mid(size)))
        return size;
    if (reportSize > 0) {
        const int aligned = (size + reportSize - 1) / reportSize * reportSize;
        if (aligned < bytes.size() && mayStartFrame(bytes.mid(aligned)))
            return aligned;
    }
    return -1;
}
