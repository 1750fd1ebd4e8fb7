// The portrait operations of the card record: decoding the photo record by one of three decoders,
// and handing the decoded portrait out encoded.

#include "carddata/httprequesthelper.h"
#include "carddata/idcardinfo.h"
#include "carddata/idcardinfo_p.h"
#include "carddata/vendorlibraries.h"
#include "os/module.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QMutexLocker>

namespace {

constexpr int kPhotoRecordSize = 1024;
// photodec's output: 126 lines of 102 pixels, three bytes red, green, blue, the bottom line first.
constexpr int kPortraitWidth = 102;
constexpr int kPortraitHeight = 126;
constexpr int kPortraitLineBytes = kPortraitWidth * 3;
constexpr int kPortraitBytes = kPortraitLineBytes * kPortraitHeight;
constexpr int kUnpackNoFile = 604;       // unpack's flag: decode into the buffer only
constexpr int kGetBmpMode = 2;
const char kRecordFile[] = "zp.wlt";     // method 2's exchange files, in the working directory
const char kBitmapFile[] = "zp.bmp";

// The decoding service's helper: one for the process, made by the first request and released
// with the application object, while the event dispatcher it was made under still exists.
QMutex g_helperMutex;
HttpRequestHelper *g_helper = nullptr;

void releaseDecodingHelper()
{
    QMutexLocker lock(&g_helperMutex);
    delete g_helper;
    g_helper = nullptr;
}

HttpRequestHelper *decodingHelper()
{
    QMutexLocker lock(&g_helperMutex);
    if (!g_helper) {
        g_helper = new HttpRequestHelper;
        qAddPostRoutine(releaseDecodingHelper);
    }
    return g_helper;
}

// Paths and URLs arrive in the local 8-bit encoding of file names.
QString localText(const std::string &bytes)
{
    return QString::fromLocal8Bit(bytes.data(), int(bytes.size()));
}

// The decoder library for method 1: in `baseDir` when one is given, a relative one counting from
// the program's directory; without one where the program's libraries are (its own directory, then
// the package's library directory). Never the working directory, which is wherever the user
// happened to start the program. Empty when it is in none of those.
QString photodecLibrary(const QString &baseDir)
{
    const QString fileName = QLatin1String(kWltFileName);
    if (!baseDir.isEmpty())
        return QDir(QDir(os::programDirectory()).absoluteFilePath(baseDir)).absoluteFilePath(fileName);
    const QString found = os::findLibrary(fileName);
    if (found.isEmpty())
        qWarning().noquote() << "load wlt library error:" << fileName << "is in none of"
                             << os::libraryDirectories().join(QStringLiteral(", "));
    return found;
}

// Method 1: photodec's unpack, bound once per process from libwlt.so (photodecLibrary).
int decodeByPhotodec(IDCardInfoPrivate *d, const QString &baseDir)
{
    if (!wltUnpack.load()) {
        const QString library = photodecLibrary(baseDir);
        const QByteArray path = library.toLocal8Bit();
        if (library.isEmpty() || !resolveWltFromLibrary(path.constData())) {
            qCritical("IDCardInfo::parsePictureInfo load unpack error !");
            return -1;
        }
    }
    QByteArray pixels(kPortraitBytes, '\0');
    int result = 0;
    try {
        result = wltUnpack.load()(d->picData.constData(), pixels.data(), kUnpackNoFile);
    } catch (...) {
        qDebug("wltUnpack failed");
        result = 0;
    }
    if (result != 1) {
        qCritical("IDCardInfo::parsePictureInfo unpack picdata error ! ");
        return -3;
    }
    // mirrored() turns the bottom-up lines upright and gives the image its own copy of them.
    d->wltImage = QImage(reinterpret_cast<const uchar *>(pixels.constData()), kPortraitWidth,
                         kPortraitHeight, kPortraitLineBytes, QImage::Format_RGB888)
                      .mirrored();
    return 0;
}

// Puts the working directory back, on every way out of method 2.
class WorkingDirectory
{
public:
    WorkingDirectory() : m_saved(QDir::currentPath()) {}
    ~WorkingDirectory() { QDir::setCurrent(m_saved); }

private:
    const QString m_saved;
};

// Method 2: the vendor photo library's GetBmp reads "zp.wlt" and writes "zp.bmp", both in
// `baseDir`, which is the working directory meanwhile. An even method deletes "zp.bmp".
int decodeByVendorLibrary(IDCardInfoPrivate *d, int method, const QString &baseDir)
{
    if (!getBmp.load() && !resolveGetBmpFromQrc()) {
        qCritical("IDCardInfo::getBmpInfo resolve Getbmp function error");
        return -2;
    }
    WorkingDirectory restore;
    QFile recordFile{QLatin1String(kRecordFile)};
    // A base directory that cannot be entered counts as a record file that does not open: the
    // files must not land in whatever directory the process happens to be in.
    if ((!baseDir.isEmpty() && !QDir::setCurrent(baseDir))
        || !recordFile.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qWarning().noquote() << "IDCardInfo::parsePictureInfo getBmpInfo open file error "
                             << recordFile.fileName();
        return -1;
    }
    recordFile.write(d->picData);
    recordFile.close();

    // Read once: a failed rebinding elsewhere may clear the slot.
    const GetBmpFn getBmpNow = getBmp.load();
    const int result = getBmpNow ? getBmpNow(kRecordFile, kGetBmpMode) : -2;
    if (result != 1) {
        qCritical() << "IDCardInfo::parsePictureInfo GetBmp error" << result;
        return -3;
    }
    // A bitmap that does not load leaves a null portrait.
    const bool loaded = d->wltImage.load(QLatin1String(kBitmapFile));
    if (method % 2 == 0) {
        const bool removed = QFile::remove(QLatin1String(kBitmapFile));
        qDebug() << "IDCardInfo::parsePictureInfo to remove zp.bmp" << removed;
    }
    if (!loaded) {
        qWarning("IDCardInfo::getBmpInfo wltimage load error");
        return -4;
    }
    return 0;
}

// Method 3: the photo record in Base64 goes to the service at `url`; its answer is an image
// file in Base64. An answer that is no image leaves a null portrait and still counts as decoded.
int decodeByService(IDCardInfoPrivate *d, const QString &url)
{
    QByteArray answer;
    if (!decodingHelper()->requestBlocking(QUrl(url, QUrl::TolerantMode), d->picData.toBase64(),
                                           answer))
        return -4;
    qDebug().noquote() << "IDCardInfo::parsePictureInfo receive success" << answer.size();
    d->wltImage = QImage::fromData(QByteArray::fromBase64(answer));
    return 0;
}

} // namespace

int IDCardInfo::parsePictureInfo(const std::string &picData, int method,
                                 const std::string &basePath)
{
    IDCardInfoPrivate *d = d_ptr;
    qDebug().noquote().nospace() << "IDCardInfo::parsePictureInfo method: " << method
                                 << " ; basePath:" << localText(basePath);
    d->picData = QByteArray(picData.data(), int(picData.size()));
    qDebug().noquote().nospace() << "IDCardInfo::parsePictureInfo d_ptr->picData.length():"
                                 << d->picData.size();
    if (d->picData.size() != kPhotoRecordSize) {
        qWarning("pic data length should be 1024");
        return -3;
    }

    QMutexLocker lock(&d->mutex);
    int result;
    switch (method / 10) {
    case 1:
        result = decodeByPhotodec(d, localText(basePath));
        break;
    case 2:
        result = decodeByVendorLibrary(d, method, localText(basePath));
        break;
    case 3:
        result = decodeByService(d, localText(basePath));
        break;
    default:
        return -1;
    }
    if (result != 0)
        return result;
    qDebug() << "end d_ptr->wltImage:" << d->wltImage;
    return 0;
}

std::string IDCardInfo::getPicJpgBase64(int quality)
{
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    if (!d_ptr->wltImage.save(&buffer, "JPG", quality))
        qCritical("IDCardInfo::getPicJpgBase64 save wltImage  error");
    return jpeg.toBase64().toStdString();
}

bool IDCardInfo::savePictureBuffer(std::string &out, const char *format, int quality)
{
    qDebug().noquote() << "IDCardInfo::savePictureBuffer start" << format << quality;
    if (d_ptr->wltImage.isNull()) {
        qWarning("IDCardInfo::savePictureBuffer pic data is empty");
        return false;
    }
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    if (!d_ptr->wltImage.save(&buffer, format, quality)) {
        qWarning("IDCardInfo::savePictureBuffer save wltImage  error");
        return false;
    }
    out = encoded.toStdString();
    qDebug().noquote() << "IDCardInfo::savePictureBuffer success" << out.size();
    return true;
}
