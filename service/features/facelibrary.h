#pragma once

// The outside face library HWFaceJudge, bound at run time by file name (libHWFaceJudge.so:
// beside the program, else wherever the dynamic loader looks; never a path chosen by input or
// the working directory) and by the names of its six entry points. Liveness detection calls
// three of them but needs all six to resolve. A failed binding is tried again at the next use.
//
// The library reads 8-bit grey pixels, width × height bytes with no padding between rows (a
// QImage row is padded to four bytes: packGrey copies the rows tightly). It fills a face record
// of its own layout whose first four 32-bit ints are the face box: top, bottom, left, right.
//
// Application thread only, like everything of liveness detection.

#include <QByteArray>
#include <QImage>
#include <QLibrary>
#include <QString>

struct FaceBox {
    int top = 0;
    int bottom = 0;
    int left = 0;
    int right = 0;
};

class FaceJudgeLibrary {
public:
    // The face record handed to the library; its size is the library's business, so it is
    // generous and zero-filled.
    static constexpr int kFaceRecordSize = 4096;

    static FaceJudgeLibrary &instance();

    // Loads the library and resolves its six entry points, with the log lines it owes. True when
    // all six are known.
    bool resolveHWFaceJudge();

    // HWInitial on `handle`; the library's result (0 initialised).
    int initial(void **handle, const QByteArray &connection);
    // HWDetectFaceKeyPoints for one face; 0 when a face was found and `box` filled.
    int detectFaceKeyPoints(void *handle, const QByteArray &grey, int width, int height, QByteArray *record,
                            FaceBox *box);
    // HWVerifyFaceInstructionEx with the record of the last detection.
    int verifyFaceInstruction(void *handle, const QByteArray &grey, int width, int height, const QByteArray &record,
                              int code);

    // The frame as 8-bit grey, rows packed tightly (width × height bytes).
    static QByteArray packGrey(const QImage &frame);

private:
    FaceJudgeLibrary();
    QLibrary m_library;
    bool m_resolved = false;
    void *m_initial = nullptr;
    void *m_release = nullptr;
    void *m_detect = nullptr;
    void *m_verify = nullptr;
    void *m_judge = nullptr;
    void *m_score = nullptr;
};
