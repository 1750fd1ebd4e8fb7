#pragma once

#include "readers/zvcardreader.h"

#include <QByteArray>
#include <QObject>
#include <QString>

// The decoder interface of the cloud readers: a read is started with readIDCard and ends with
// readEnd (the result code); frames for the reader leave through toWriteDevice, texts for the
// service through sendText, and the idle close of the link is (re)armed with
// startDisconnectTimer. The cloud decoding client (IDCardSAMDecoder) implements it.
class SAMDecoder : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

public slots:
    virtual int readIDCard() = 0;

signals:
    void readerStateChanged(ZVCardReader::ReaderState value);
    void readEnd(int code);
    void toWriteDevice(QByteArray data);
    void startDisconnectTimer(int timeout);
    void sendText(QString msg);
};
