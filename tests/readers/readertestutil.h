#pragma once

// Shared helpers of the card reader tests: the expected portrait of a sample card and picture
// comparison.

#include "samplecards.h"

#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

namespace readertest {

// The picture the encoder predicts for a sample card, top row first.
inline QImage predictedPortrait(const samplecards::SampleCard &card)
{
    const auto &rgb = card.photo.predictedRgb;
    return QImage(rgb.data(), wltenc::kWidth, wltenc::kHeight, wltenc::kWidth * 3, QImage::Format_RGB888)
        .copy();
}

inline QImage imageFromBase64(const QString &text)
{
    return QImage::fromData(QByteArray::fromBase64(text.toLatin1())).convertToFormat(QImage::Format_RGB888);
}

// Mean absolute difference per colour sample; -1 when the sizes differ.
inline double meanDifference(const QImage &a, const QImage &b)
{
    if (a.size() != b.size() || a.isNull())
        return -1;
    const QImage x = a.convertToFormat(QImage::Format_RGB888);
    const QImage y = b.convertToFormat(QImage::Format_RGB888);
    double sum = 0;
    for (int row = 0; row < x.height(); ++row) {
        const uchar *p = x.constScanLine(row);
        const uchar *q = y.constScanLine(row);
        for (int i = 0; i < x.width() * 3; ++i)
            sum += qAbs(int(p[i]) - int(q[i]));
    }
    return sum / (x.width() * x.height() * 3);
}

inline QJsonObject object(const QString &text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

// The record inside an envelope.
inline QJsonObject record(const QString &envelope)
{
    return object(object(envelope).value(QStringLiteral("read_result")).toString());
}

} // namespace readertest
