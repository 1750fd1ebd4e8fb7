/*
 * Converts a Base64 photo record into a Base64 picture in stages: decode, unpack through a
 * function taken from a shared library, flip, encode. A stage that fails sets its own error code
 * and ends the work with an empty result. The mutex covers binding and calling the library
 * function, while the other stages work on local buffers outside it. wltUnpackJson wraps the same
 * path in a JSON reply.
 */
#include "readers/wltphoto.h"

#include "os/module.h"
#include "readers/cardreader.h"

#include <QBuffer>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibrary>
#include <QMutex>
#include <QtDebug>

namespace {

typedef int (*UnpackFn)(const char *src, char *dst, int flag);

constexpr int kRecordSize = 1024;
constexpr int kWidth = 102;
constexpr int kHeight = 126;
// A row is 306 bytes, not a multiple of 4, so QImage must be told the row size instead of assuming
// aligned rows.
constexpr int kRowSize = kWidth * 3;
constexpr int kPixelBytes = kRowSize * kHeight; // 38556
constexpr int kNoFileFlag = 604;

QMutex wltMutex;
UnpackFn unpackFunction = nullptr;
QString wltLibraryPath;

// Binds unpack under wltMutex; false when neither of its names resolves.
bool bindUnpack()
{
    if (unpackFunction)
        return true;
    const QString fileName = QStringLiteral("libwlt.so");
    wltLibraryPath = os::findLibrary(fileName);
    if (wltLibraryPath.isEmpty()) {
        qCritical().noquote() << "load wlt library error:" << fileName << "is in none of"
                              << os::libraryDirectories().join(QStringLiteral(", "));
        return false;
    }
    // Destroying a QLibrary does not unload the library, so the resolved pointer stays valid after
    // this local object is gone.
    QLibrary library(wltLibraryPath);
    if (!library.load()) {
        qCritical().noquote() << "load wlt library error" << wltLibraryPath << library.errorString();
        return false;
    }
    unpackFunction = reinterpret_cast<UnpackFn>(library.resolve("unpack"));
    if (!unpackFunction) {
        qWarning() << "resolve symbol unpack from  wlt error";
        // The second name is the C++ mangled form of unpack(char *, char *, int), for a library
        // that exports it without C linkage.
        unpackFunction = reinterpret_cast<UnpackFn>(library.resolve("_Z6unpackPcS_i"));
    }
    if (!unpackFunction) {
        qCritical() << " resolve symbol _Z6unpackPcS_i from wlt error";
        return false;
    }
    return true;
}

} // namespace

QByteArray decodeWltPhoto(const QByteArray &wltBase64, const char *format, int quality, int *errorCode)
{
    int scratch = 0;
    int &code = errorCode ? *errorCode : scratch;
    const QByteArray record = QByteArray::fromBase64(wltBase64);
    // unpack gets a bare pointer without a length, so the size has to be right before the call.
    if (record.size() != kRecordSize) {
        code = CardReader::ParamError;
        qWarning().noquote() << "wlt data lenght error " << record.size() << ",src length=" << wltBase64.size();
        return QByteArray();
    }
    QByteArray pixels(kPixelBytes, '\0');
    int r = 0;
    {
        // Held over the call as well as the binding, so only one thread at a time is inside
        // unpack; released before the slower encoding.
        QMutexLocker lock(&wltMutex);
        if (!bindUnpack()) {
            code = CardReader::LoadDLLError;
            return QByteArray();
        }
        r = unpackFunction(record.constData(), pixels.data(), kNoFileFlag);
    }
    if (r != 1) {
        code = CardReader::WltUnpackError;
        qWarning() << "upack error" << r;
        return QByteArray();
    }
    // unpack delivers red, green, blue with the bottom row first; the image is made upright.
    const QImage image = QImage(reinterpret_cast<const uchar *>(pixels.constData()), kWidth, kHeight,
                                kRowSize, QImage::Format_RGB888)
                             .mirrored(false, true);
    const QByteArray name = QByteArray(format ? format : "").toLower();
    const char *kind = name == "png" ? "PNG" : name == "bmp" ? "BMP" : "JPG";
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    const int q = (quality >= 0 && quality <= 100) ? quality : -1;
    if (!image.save(&buffer, kind, q) || encoded.isEmpty()) {
        code = CardReader::PictureError;
        qCritical().noquote() << "CxImage,error,size=" << pixels.size() << ",error=" << "no" << kind << "encoder";
        return QByteArray();
    }
    code = CardReader::Success;
    return encoded.toBase64();
}

QByteArray wltUnpackJson(const QByteArray &wlt, const QString &format, int quality)
{
    int code = 0;
    // The temporary from toLatin1 lives until the end of this statement, so the pointer is valid
    // during the call.
    const QByteArray image = decodeWltPhoto(wlt, format.toLatin1().constData(), quality, &code);
    QJsonObject reply;
    if (code == 0)
        reply.insert(QStringLiteral("image"), QString::fromLatin1(image));
    reply.insert(QStringLiteral("result"), code);
    return QJsonDocument(reply).toJson(QJsonDocument::Indented);
}
