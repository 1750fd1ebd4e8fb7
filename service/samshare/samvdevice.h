#pragma once

// One shared reader of the model "DU8000(RER)": its SAM answers card dialogues that remote
// readers relay to it. The object arbitrates between the terminal's own short queries (status,
// SAM number, device type; one at a time, each bounded by 1000 ms) and the frames of the one
// relayed client bound to it, keeps the SAM's identity and statistics for the status report,
// and answers some of the SAM's questions from the client's preread cache.
//
// The reader belongs to the device controller, which may close its transport at any time (it
// does so right after announcing it) and deletes it when it goes away: every write opens the
// reader first, and the pointer is a QPointer. While no relayed client is bound, the SAM's
// frames go out as localCardData to the direct clients.

#include "service/samshare/carddialogue.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include "service/samshare/remoteclient.h"
class ZVDevice;

class SAMVDevice : public QObject {
    Q_OBJECT
public:
    enum SAMState : qint8 { RS_ERROR = -1, RS_INIT = 0, Ready = 1, UNBIND = 2, BINDED = 3, FIRSTREAD = 4 };
    Q_ENUM(SAMState)

    static constexpr int kLocalQueryMs = 1000;
    static constexpr int kDataErrorDelayMs = 50;

    SAMVDevice(ZVDevice *reader, int bindMaxTime, QObject *parent = nullptr);
    ~SAMVDevice() override;

    virtual void ReadSamNumber();
    virtual void ReadDeviceType();
    // 0 sent, -1 another local query is pending, -2 the reader could not be opened.
    virtual int CheckStatus();
    virtual bool isBoundClient(const QString &token) const;

    bool isFree() const;
    QString peerName() const;
    // Binds a relayed client (taking it over) or, with none, releases and deletes the bound one.
    void setRemoteClient(RemoteClient *client);
    void setPreread(const QVariantMap &map);

    quint32 samvNum() const { return m_samvNum; }
    QString samvStr() const { return m_samvStr; }
    SAMState state() const { return m_state; }
    QString version() const { return m_version; }
    void setVersion(const QString &text) { m_version = text; }
    QJsonObject statistics() const { return m_statistics; }
    ZVDevice *device() const;
    RemoteClient *remoteClient() const { return m_client.data(); }
    int localQuery() const { return m_localQuery; }
    int phase() const { return m_dialogue.phase(); }
    int bindMaxTime() const { return m_bindMaxTime; }

    // Writes one frame to the reader, opening its transport first; false when there is no
    // reader or it cannot be opened.
    bool writeToReader(const QByteArray &frame);

signals:
    void deviceClosed();
    void samStateChanged(SAMVDevice::SAMState state);
    void localCardData(const QByteArray &frame);

public slots:
    virtual void onRecvRemoteData(const QByteArray &frame);
    void ReadUsbCommand() {}
    void onReadCardResult();
    void onDeviceDataError();
    void onDeviceClosed();
    void onRemoteTimeout();
    virtual void HandleLocalCommand(const QByteArray &frame);

private:
    void setLocalRead(int code);
    void onLocalReadTimeout();
    void setState(SAMState state);
    void sendToRemote(const QByteArray &frames);
    void sendUnsentData();
    void release(bool checkAfterwards);
    bool takeSamNumber(const QByteArray &data);

    QJsonObject m_statistics;
    QPointer<ZVDevice> m_reader;
    int m_localQuery = 0;
    quint32 m_samvNum = 0;
    QString m_samvStr;
    QString m_version;
    QPointer<RemoteClient> m_client;
    QByteArray m_pendingResult;
    bool m_waiting = false;
    QTimer m_bindTimer;
    SAMState m_state = RS_INIT;
    samshare::CardDialogue m_dialogue;
    QTimer m_localTimer;
    bool m_dataErrorReported = false;
    int m_bindMaxTime;
};
