#pragma once

// One remote borrower of a shared SAM. In the relayed binding its SAMVDevice drives it and it
// only packs frames into QORDEP peer messages. In the direct binding (BIND_SAM) it works on its
// own: it takes READ_CARD and READ_MSG from the server, writes their frames to the shared
// reader (writeToDevice), follows the SAM's frames (recvCardData), answers the SAM from its
// preread cache where it can, and reports frames in READ_MSG (triple-DES with the session key)
// and the result in READ_RESULT. Only the card dialogue reaches the SAM: card-channel frames
// and the SAM's read and card commands (0x30, 0x20); other commands are logged and dropped.

#include "service/samshare/carddialogue.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>

#include "service/samshare/backendinterface.h"

class RemoteClient : public QObject {
    Q_OBJECT
public:
    RemoteClient(const QString &clientToken, BackendInterface *connection, QObject *parent = nullptr);
    ~RemoteClient() override;

    // A session key the direct binding can use: 24 bytes (K1 K2 K3), or 16 bytes (two-key,
    // K3 = K1).
    static bool isUsableKey(const QByteArray &key);

    void setUserName(const QString &name) { m_userName = name; }
    void setEncrypted(bool on) { m_encrypted = on; }
    void setSamvNum(quint32 number) { m_samvNum = number; }
    void setKey(const QByteArray &key) { m_key = key; }
    void setIv(quint64 iv) { m_iv = iv; }

    quint32 samvNum() const { return m_samvNum; }
    QString clientToken() const { return m_clientToken; }
    QString userName() const { return m_userName; }
    bool isEncrypted() const { return m_encrypted; }
    bool isSyncClient() const;
    int phase() const { return m_dialogue.phase(); }
    BackendInterface *connection() const { return m_connection.data(); }
    // Time since the borrower last sent a frame (or since its binding).
    qint64 idleMs() const { return m_active.elapsed(); }

signals:
    void writeToDevice(QByteArray frame);

public slots:
    void sendCommandToRemote(const QByteArray &frames, quint32 samvNum);
    void send_READ_RESULT(const QByteArray &frames, int resultCode);
    void handle_READ_MSG(const QJsonObject &msg);
    void handle_READ_CARD(const QJsonObject &msg);
    void recvCardData(const QByteArray &frame);

private:
    QByteArray encrypt(const QByteArray &plain) const;
    QByteArray decrypt(const QByteArray &cipher) const;
    void writeFromBorrower(const QByteArray &bytes);

    quint32 m_samvNum = 0;
    QByteArray m_key;
    quint64 m_iv = 0;
    QString m_clientToken;
    QString m_userName;
    QPointer<BackendInterface> m_connection;
    bool m_encrypted = false;
    samshare::CardDialogue m_dialogue;
    QElapsedTimer m_active;
};
