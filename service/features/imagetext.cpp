/*
 * Turns picture bytes into Base64 JPEG: decode checks and reads them, jpeg re-encodes the result,
 * and a null image from the first step becomes an empty text at the end.
 */
#include "service/features/imagetext.h"

#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>

namespace imagetext {

QImage decode(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // The size is asked before any pixels are decoded. A format that cannot tell its size is
    // refused too, and the 64-bit product cannot overflow as an int product could.
    const QSize size = reader.size();
    if (!size.isValid() || qint64(size.width()) * size.height() > kMaxPixels)
        return QImage();
    return reader.read();
}

QByteArray jpeg(const QImage &image)
{
    if (image.isNull())
        return QByteArray();
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "jpg");
    return out;
}

QByteArray jpegBase64(const QByteArray &bytes)
{
    return jpeg(decode(bytes)).toBase64();
}

} // namespace imagetext
