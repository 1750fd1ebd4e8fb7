/*
 * Carries one borrower's card read between the server connection and the reader. Messages from the
 * borrower are turned from hexadecimal into a frame, checked and emitted through writeToDevice;
 * frames of the SAM enter at recvCardData, which answers them from the dialogue, forwards them or
 * reports the result. Both directions share m_dialogue, so a question from the SAM moves the phase
 * that decides which preread value fits. In the encrypted form the key, IV and SAM number have to
 * be set before the first frame.
 */
#include "service/samshare/remoteclient.h"

#include "platform/logsetup.h"
#include "service/samshare/backendinterface.h"
#include "service/samshare/samframes.h"
#include "service/samshare/tripledescipher.h"

#include <QVariantMap>
#include <QtDebug>

using samshare::hexOf;
using samshare::SamFrame;

RemoteClient::RemoteClient(const QString &clientToken, BackendInterface *connection, QObject *parent)
    : QObject(parent), m_clientToken(clientToken), m_connection(connection)
{
    // Without this start idleMs would have no reference before the first message arrives.
    m_active.start();
}

RemoteClient::~RemoteClient() = default;

bool RemoteClient::isUsableKey(const QByteArray &key)
{
    return key.size() == 24 || key.size() == 16;
}

bool RemoteClient::isSyncClient() const
{
    return m_userName.startsWith(QLatin1String("SYNC_VONTRA_"));
}

QByteArray RemoteClient::encrypt(const QByteArray &plain) const
{
    // The check also keeps the reads at offsets 8 and 16 within the key.
    if (!isUsableKey(m_key))
        return QByteArray();
    const quint64 k1 = TripleDesCipher::readBlock(m_key.constData());
    const quint64 k2 = TripleDesCipher::readBlock(m_key.constData() + 8);
    const quint64 k3 = m_key.size() >= 24 ? TripleDesCipher::readBlock(m_key.constData() + 16) : k1;
    // The cipher is built anew from m_iv for each call, so no chaining state passes from one
    // message to the next.
    return TripleDesCipher(k1, k2, k3, m_iv).run(plain, TripleDesCipher::Encrypt);
}

QByteArray RemoteClient::decrypt(const QByteArray &cipher) const
{
    if (!isUsableKey(m_key))
        return QByteArray();
    const quint64 k1 = TripleDesCipher::readBlock(m_key.constData());
    const quint64 k2 = TripleDesCipher::readBlock(m_key.constData() + 8);
    return TripleDesCipher(k1, k2, k1, m_iv).run(cipher, TripleDesCipher::Decrypt);
}

void RemoteClient::sendCommandToRemote(const QByteArray &frames, quint32 samvNum)
{
    qDebug().noquote() << "RemoteClient::sendCommandToRemote - " << samvNum << personalHex(frames, 10);
    // Null once the connection was deleted; the frame is then dropped.
    BackendInterface *connection = m_connection.data();
    if (!connection)
        return;
    if (m_encrypted) {
        QVariantMap msg;
        if (!frames.isEmpty()) {
            const QByteArray sealed = encrypt(frames);
            qDebug().noquote() << "encrypt data " << personalHex(frames, 10) << "result " << personalHex(sealed, 10);
            msg.insert(QStringLiteral("data"), hexOf(sealed));
        }
        msg.insert(QStringLiteral("cmd"), QStringLiteral("READ_MSG"));
        msg.insert(QStringLiteral("samvID"), samvNum);
        msg.insert(QStringLiteral("clientToken"), m_clientToken);
        msg.insert(QStringLiteral("terminalToken"), connection->sessionToken());
        connection->sendJsonMessage(msg);
        return;
    }
    QJsonObject inner;
    inner.insert(QStringLiteral("type"), QStringLiteral("QORDEP"));
    // qint64 takes the whole quint32 range, so 4294967295 is not turned into a negative number.
    inner.insert(QStringLiteral("samvID"), qint64(samvNum));
    inner.insert(QStringLiteral("data"), hexOf(frames));
    connection->sendPeerMessage(m_clientToken, inner);
}

void RemoteClient::send_READ_RESULT(const QByteArray &frames, int resultCode)
{
    BackendInterface *connection = m_connection.data();
    if (!connection)
        return;
    QJsonObject msg;
    msg.insert(QStringLiteral("cmd"), QStringLiteral("READ_RESULT"));
    msg.insert(QStringLiteral("samvID"), qint64(m_samvNum));
    msg.insert(QStringLiteral("data"), hexOf(frames));
    msg.insert(QStringLiteral("clientToken"), m_clientToken);
    msg.insert(QStringLiteral("terminalToken"), connection->sessionToken());
    msg.insert(QStringLiteral("resultCode"), resultCode);
    connection->sendJsonMessage(msg);
}

void RemoteClient::writeFromBorrower(const QByteArray &bytes)
{
    SamFrame frame;
    if (!samshare::parseFrame(bytes, &frame)) {
        qWarning("decode reader command error!");
        return;
    }
    // Writes the parsed frame, not the input, so bytes behind the frame do not reach the reader.
    if (m_dialogue.fromBorrower(frame))
        emit writeToDevice(frame.bytes);
}

void RemoteClient::handle_READ_CARD(const QJsonObject &msg)
{
    // Counts as activity before the content is checked. A message without data yields an empty
    // text, which is valid hexadecimal but no frame, and is dropped in writeFromBorrower.
    m_active.start();
    QByteArray bytes;
    if (!samshare::strictFromHex(msg.value(QStringLiteral("data")).toString(), &bytes)) {
        qWarning("decode reader command error!");
        return;
    }
    writeFromBorrower(bytes);
}

void RemoteClient::handle_READ_MSG(const QJsonObject &msg)
{
    m_active.start();
    if (msg.contains(QStringLiteral("preread"))) {
        const QVariantMap preread = msg.value(QStringLiteral("preread")).toObject().toVariantMap();
        m_dialogue.addPreread(preread);
        // A set with key "3" covers the first question of a read, so it is stored and waits for
        // the SAM to ask. A later set may arrive after its question: in phase 4 a value for "4" is
        // written now if it is due, while one for "5" is only stored.
        if (!preread.contains(QStringLiteral("3"))
            && preread.contains(QString::number(m_dialogue.phase()))) {
            const QByteArray due = m_dialogue.prereadDueNow();
            if (!due.isEmpty()) {
                qDebug().noquote() << "write preread date when arrived " << m_dialogue.phase() << personalHex(due, 10);
                emit writeToDevice(due);
            }
        }
    }
    if (!msg.contains(QStringLiteral("data")))
        return;
    QByteArray sealed;
    if (!samshare::strictFromHex(msg.value(QStringLiteral("data")).toString(), &sealed)) {
        qWarning("RemoteClient::handle_READ_MSG reader command error!");
        return;
    }
    SamFrame frame;
    const QByteArray plain = decrypt(sealed);
    // The plain text has to be exactly one frame. With an unusable key decrypt returns nothing and
    // the message ends here.
    if (!samshare::parseFrame(plain, &frame) || frame.bytes.size() != plain.size()) {
        qWarning("RemoteClient::handle_READ_MSG reader command error!");
        return;
    }
    // READ_MSG does not move the phase; the card dialogue rule still holds.
    if (!samshare::isCardDialogue(frame)) {
        qWarning() << "not support cmd" << frame.commandByte();
        return;
    }
    emit writeToDevice(frame.bytes);
}

void RemoteClient::recvCardData(const QByteArray &bytes)
{
    SamFrame frame;
    if (!samshare::parseFrame(bytes, &frame)) {
        qWarning().noquote() << " decode samv command error! " << bytes.size() << "bytes";
        qDebug().noquote() << personalHex(bytes, 10);
        return;
    }
    if (frame.isCardChannel()) {
        QByteArray answer;
        switch (m_dialogue.fromSam(frame, &answer)) {
        case samshare::CardDialogue::Step::Answer:
            emit writeToDevice(answer);
            return;
        case samshare::CardDialogue::Step::Forward:
            sendCommandToRemote(frame.bytes, m_samvNum);
            return;
        case samshare::CardDialogue::Step::Repeat:
            return;
        }
        return;
    }
    // A frame outside the card channel is taken as the result that ends the read, so the answers
    // stored for it are dropped.
    m_dialogue.removePreread({"3", "4", "5", "6"});
    if (frame.data.size() < 3) {
        qWarning() << "read result without status bytes, dropped";
        return;
    }
    const int status = quint8(frame.data.at(2));
    qInfo().noquote() << "read result " << QStringLiteral("0x%1").arg(status, 0, 16) << " count "
                      << m_dialogue.phase();
    send_READ_RESULT(frame.bytes, 0);
    // Status 0x90 ends this client. Deletion waits for the event loop, because callers further up
    // may still be using the object; after another status it stays for a further try.
    if (status == 0x90)
        deleteLater();
}
