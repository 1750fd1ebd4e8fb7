#pragma once

#include "readers/cardreader.h"

#include <QJsonObject>

// The card reader of readers driven through the vendor ID-card library (an SDTUSBDriverDevice):
// one synchronous read runs the vendor's card search, card selection and card read and answers
// the reader reply JSON.
//
// cardhub: the reader reads over the device it was given, closing and reopening it for every
// read; only the card read decides the result (a failed search or selection is logged and the
// read is tried all the same). idstation: the reader opens its own device (openDevice) and tells
// a new card from the one still on the reader by its text (cardState, lastCardText).
class SDTCardReader : public CardReader {
    Q_OBJECT
public:
    // cardhub: a reader for an open device that stays the caller's.
    SDTCardReader(ZVDevice *device, QObject *parent);
    // idstation: a reader that opens its own device.
    explicit SDTCardReader(QObject *parent = nullptr);

    int openDevice(const QString &param) override;

public slots:
    QString syncReadIDCard(QString param) override;
    QString syncReadCard() override;

public:
    ZVDevice *sdtDevice = nullptr;

private:
    QString desktopRead();
    // cardhub's read: reopen, search, select, read, close; the read's code, card data in `reply`.
    int serviceRead(const char *tag, QJsonObject *reply);
    // The card's text block as text: UTF-16 little-endian.
    static QString blockText(const QByteArray &block);
};
