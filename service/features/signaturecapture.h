#pragma once

// Signature capture through the outside signing program ("sign" in the folder "sign" beside the
// service): the commands of the signature WebSocket (port 32561), whose replies go to every
// signature client, the HTTP paths "/openSign" and "/getSign", and the local channel to the
// program's server "sign_server", which carries the re-sign request both ways.
//
// Files, all in the sign folder: "config.ini" (the program's settings; files/pdfpath is written
// here), "sign.pdf" and "sign1.pdf" (the document), "sign.jpg" (the signature the program
// leaves; deleted when a signing starts and once it has been fetched). Documents are written
// readable by the service's user only. One lock covers the files, so an HTTP request and a
// WebSocket command never fetch the same signature twice.
//
// The object lives on the application thread, where the program is started (openSign is
// queued to it) and the channel is used; httpOpenSign and httpGetSign run on connection threads.

#include <QByteArray>
#include <QJsonObject>
#include <QLocalSocket>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

#include <vector>

class SignatureCapture : public QObject {
    Q_OBJECT
public:
    static constexpr int kChannelWaitMs = 3000;
    static constexpr qint64 kMaxSignatureFile = 64 * 1024 * 1024;

    explicit SignatureCapture(const QString &signDir, QObject *parent = nullptr);
    ~SignatureCapture() override;

    QString signDir() const { return m_signDir; }
    QString programPath() const;

    // The commands of a signature client (port 32561).
    static QStringList commands();

    // The HTTP paths.
    QJsonObject httpOpenSign(const QByteArray &pdfBase64);
    QJsonObject httpGetSign();

    // Ends the signing program this service started, if it still runs; always true.
    bool killProcessByName(const QString &name);
    void sendToSignProgram(const QByteArray &bytes);
    // The pid of the program this service started last (-1: none).
    qint64 programPid() const;

public slots:
    void onreadSxp(QString msg);
    void onopenSign(QString path);
    void sendRevivedSign();

signals:
    void openSign(QString path);
    void sendSxbztdMsg(QString text);

private:
    struct Command {
        const char *cmd;
        bool (*run)(SignatureCapture &capture, QJsonObject &reply);
    };
    static const std::vector<Command> &commandTable();
    QString file(const char *name) const;
    // Writes files/pdfpath and removes the previous signature.
    void prepareSigning();
    // The signature as JPEG Base64, deleting the file; false when there is none.
    bool takeSignature(QByteArray *base64);

    QString m_signDir;
    mutable QMutex m_lock;  // the files and the program's pid
    qint64 m_pid = -1;
    QString m_channelPath;
    QLocalSocket m_signSocket;
};
