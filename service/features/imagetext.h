#pragma once

#include <QByteArray>
#include <QImage>

// Images as the service's clients receive them: JPEG at the codec's default quality, in Base64.
// A picture is decoded only when its stated size is within kMaxPixels, so a hostile file cannot
// make the service allocate more than that.
namespace imagetext {

constexpr qint64 kMaxPixels = 8192LL * 8192LL;

// The image in `bytes` (any format Qt reads), or a null image.
QImage decode(const QByteArray &bytes);
// JPEG bytes of the image (empty for a null image).
QByteArray jpeg(const QImage &image);
// Base64 of the JPEG re-encoding of the picture in `bytes`; empty when it cannot be read.
QByteArray jpegBase64(const QByteArray &bytes);

} // namespace imagetext
