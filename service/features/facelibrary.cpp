/*
 * Binds the entry points of the face library once and wraps three of them in typed calls.
 * resolveHWFaceJudge has to return true before any wrapper runs, since the wrappers cast the
 * stored pointers and call them without a check. The handle filled by initial goes into both frame
 * calls, and the record written by detectFaceKeyPoints is the input of verifyFaceInstruction for
 * the same frame. packGrey makes the pixel buffer that both of them read.
 */
#include "service/features/facelibrary.h"

#include "os/module.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>

#include <cstring>

namespace {

using InitialFn = int (*)(void **, const char *);
using DetectFn = int (*)(void *, const unsigned char *, int, int, int *, void *);
using VerifyFn = int (*)(void *, const unsigned char *, int, int, const void *, int);

// When the search finds nothing, the bare name leaves it to QLibrary to add the platform's prefix
// and suffix and to the dynamic loader to look on its own path.
QString faceLibraryFile()
{
    const QString found = os::findLibrary(QStringLiteral("libHWFaceJudge.so"));
    return found.isEmpty() ? QStringLiteral("HWFaceJudge") : found;
}

} // namespace

FaceJudgeLibrary &FaceJudgeLibrary::instance()
{
    static FaceJudgeLibrary library;
    return library;
}

FaceJudgeLibrary::FaceJudgeLibrary() = default;

bool FaceJudgeLibrary::resolveHWFaceJudge()
{
    qInfo().noquote() << "resolveHWFaceJudge" << QDir::currentPath();
    // Each detection asks again, so from the second one on this branch is the normal path: the
    // bound pointers stay as they are and the warning is only a log line.
    if (m_resolved) {
        qWarning("resolveHWFaceJudge already resolved");
        return true;
    }
    m_library.setFileName(faceLibraryFile());
    if (!m_library.load()) {
        qWarning().noquote() << "LoadLibrary failed - " + m_library.errorString();
        return false;
    }
    struct Entry {
        const char *name;
        void **slot;
    };
    const Entry entries[] = {{"HWInitial", &m_initial},           {"HWRelease", &m_release},
                             {"HWDetectFaceKeyPoints", &m_detect}, {"HWVerifyFaceInstructionEx", &m_verify},
                             {"HWJudgeLiveness", &m_judge},        {"HWGetFaceScore", &m_score}};
    // m_resolved is set only after the whole loop. A missing name leaves it false, and the next
    // call loads the library and overwrites the slots filled before the failure.
    for (const Entry &e : entries) {
        *e.slot = reinterpret_cast<void *>(m_library.resolve(e.name));
        if (!*e.slot) {
            qCritical().noquote() << QStringLiteral("resolve %1 error").arg(QLatin1String(e.name));
            // Unloaded again, so a complete library put in place later is bound afresh.
            m_library.unload();
            return false;
        }
        if (e.slot == &m_judge)
            qDebug("resolveHWFaceJudg12");
    }
    m_resolved = true;
    return true;
}

int FaceJudgeLibrary::initial(void **handle, const QByteArray &connection)
{
    return reinterpret_cast<InitialFn>(m_initial)(handle, connection.constData());
}

int FaceJudgeLibrary::detectFaceKeyPoints(void *handle, const QByteArray &grey, int width, int height,
                                          QByteArray *record, FaceBox *box)
{
    // Sizes the record as well as clearing it, so the caller may pass an empty array and nothing
    // of an earlier frame survives.
    record->fill('\0', kFaceRecordSize);
    int count = 1;
    const int r = reinterpret_cast<DetectFn>(m_detect)(handle, reinterpret_cast<const unsigned char *>(grey.constData()),
                                                       width, height, &count, record->data());
    // On any other result `box` keeps what the caller had in it. The ints are copied out with
    // memcpy because the byte array is not an array of ints.
    if (r == 0) {
        int v[4];
        std::memcpy(v, record->constData(), sizeof v);
        *box = FaceBox{v[0], v[1], v[2], v[3]};
    }
    return r;
}

int FaceJudgeLibrary::verifyFaceInstruction(void *handle, const QByteArray &grey, int width, int height,
                                            const QByteArray &record, int code)
{
    return reinterpret_cast<VerifyFn>(m_verify)(handle, reinterpret_cast<const unsigned char *>(grey.constData()),
                                                width, height, record.constData(), code);
}

QByteArray FaceJudgeLibrary::packGrey(const QImage &frame)
{
    const QImage grey = frame.convertToFormat(QImage::Format_Grayscale8);
    const int w = grey.width();
    const int h = grey.height();
    // For a width of 6 a QImage row takes 8 bytes but only 6 are copied, so row 2 starts at byte
    // 12, not 16. A null frame gives an empty array.
    QByteArray packed(w * h, Qt::Uninitialized);
    for (int y = 0; y < h; ++y)
        std::memcpy(packed.data() + qsizetype(y) * w, grey.constScanLine(y), size_t(w));
    return packed;
}
