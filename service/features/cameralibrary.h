#pragma once

// The operator's camera library Vontra_Cap, bound at run time by file name (libVontra_Cap.so:
// beside the program, else wherever the dynamic loader looks) and by the names of its nine
// operations. cardhub starts without it: an operation while it is not bound answers -1 with a
// message that says so, and the binding is tried again at the next use.
//
// Every operation returns an int, 0 for success, and fills a zero-filled message buffer with a
// text in the local 8-bit code page; a text is read only within its buffer, terminated or not.
//
// One lock serialises every call: the document-camera WebSocket (application thread) and the
// HTTP camera paths (connection threads) reach the same cameras. A photograph is one step under
// that lock: delete the file, photograph into it, read it back; so no caller reads a file
// another caller asked for or one the library is still writing. The files lie in the camera
// folder, a private directory (0700) that the service configures; the file names are the
// library's usual "photo.jpg" and "playphoto.jpg".

#include <QByteArray>
#include <QLibrary>
#include <QMutex>
#include <QString>
#include <QStringList>

// What capGetDeviceInfo fills: NUL-terminated texts at fixed offsets, each read within its field.
struct CameraDeviceInfo {
    static constexpr int kSize = 1024;
    char bytes[kSize];

    QString productId() const { return field(0, 60); }
    QString creditCode() const { return field(60, 60); }
    QString vendorId() const { return field(120, 60); }
    QString companyName() const { return field(180, 56); }
    QString brandName() const { return field(236, 92); }
    QString resolutions() const { return field(328, kSize - 328); }
    QString field(int offset, int width) const;
};

struct CameraResult {
    int code = -1;
    QString message;
    QByteArray file;  // the photograph's bytes (photograph operations only; empty when unreadable)
};

class CameraLibrary {
public:
    static constexpr int kSmallBuffer = 4096;
    static constexpr int kLargeBuffer = 10240;
    static constexpr int kNotBound = -1;
    // The most a photograph file may hold; a larger one counts as unreadable.
    static constexpr qint64 kMaxPhotoFile = 64 * 1024 * 1024;

    // The process's one library binding.
    static CameraLibrary &instance();

    // The folder of the photograph files; created (0700) when missing.
    void setFolder(const QString &folder);
    QString folder() const;
    QString photoPath() const;
    QString previewPath() const;

    CameraResult open(int index, int bufferSize = kLargeBuffer);
    CameraResult close(int bufferSize = kLargeBuffer);
    CameraResult openMasterVideo(int cameraIndex, const QByteArray &resolution, int bufferSize = kLargeBuffer);
    CameraResult openSecondary(int bufferSize = kLargeBuffer);
    CameraResult openVideo(int width, int height, int bufferSize = kLargeBuffer);
    CameraResult deviceInfo(int cameraIndex, CameraDeviceInfo *info, int bufferSize = kSmallBuffer);
    // The photograph operations into `path` (photoPath or previewPath), read back under the lock.
    CameraResult photograph(const QString &path, int bufferSize = kLargeBuffer);
    CameraResult photographSecondary(const QString &path, int option, int bufferSize = kLargeBuffer);
    CameraResult photographMaster(const QString &path, int rotation, int option, const QByteArray &mask,
                                  int bufferSize = kLargeBuffer);

    // The operation names, in ordinal order.
    static QStringList operationNames();

private:
    CameraLibrary();
    struct Entry;
    // Binds the library when it is not; false (and `why`) when it cannot. Caller holds m_lock.
    bool bind(QString *why);
    template <typename Call>
    CameraResult call(const char *name, int bufferSize, Call &&invoke);
    template <typename Call>
    CameraResult photographCall(const char *name, const QString &path, int bufferSize, Call &&invoke);
    void *entry(const char *name) const;

    mutable QMutex m_lock;
    QLibrary m_library;
    bool m_bound = false;
    void *m_entries[9] = {};
    QString m_folder;
};
