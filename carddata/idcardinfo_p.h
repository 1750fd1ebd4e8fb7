#pragma once

// The private record behind IDCardInfo. Text fields hold the characters exactly as cut from the
// text block or read from the cached object, blanks included; the getters trim.

#include <QByteArray>
#include <QImage>
#include <QMutex>
#include <QString>

class IDCardInfoPrivate
{
public:
    QString cardType;
    QString englishName;
    QString sexCode;
    QString cardNum;
    QString nation;
    QString name;
    QString effectDate;
    QString expireDate;
    QString birthday;
    QString authority;
    QString address;
    QString passNum;
    QString issueCount;
    QString oldCardNumPart;
    QString oldCardNum;
    QImage wltImage;
    QByteArray picData;
    QByteArray fingerData;
    QMutex mutex; // held by parsePictureInfo while it decodes
};
