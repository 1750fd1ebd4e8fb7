#pragma once

// The fingerprint libraries, bound at run time by file name and entry-point name, once for the
// whole process: the scanner library (libID_FprCap.so, or libID_FprCap_Driver.so with the same
// entry points) and the matcher library (libID_Fpr.so). Each file is taken from the program's
// directory when it lies there, else by its base name wherever the dynamic loader looks.
//
// A library binds when its one required entry point is present (LIVESCAN_Init, FP_Begin); the
// others may be missing, and a missing one is never called: `call` answers that it is unbound.
//
// Calls come from the GUI thread and from one capture at a time on the thread pool. Every call
// goes through `call`, which counts itself in; `release` (the dialog's end) closes the devices
// and unloads the libraries at once when no call is inside, otherwise the last call to leave
// does it, so a library is never unloaded under a running call.

#include <QLibrary>
#include <QMutex>
#include <QString>

#include <cstdint>

// The entry points, with the arguments the dialog passes. Scanner results: 1 is success, any other
// value an error code that LIVESCAN_GetErrorInfo turns into a text.
namespace fpr {

// LIVESCAN_GetErrorInfo writes its text as 16-bit wide characters (UTF-16) into this many bytes,
// terminated when it fits.
constexpr int kErrorTextBytes = 256;
// FP_GetVersion writes a text code of at most this many bytes, not necessarily terminated.
constexpr int kVersionBytes = 5;
constexpr int kImageWidth = 256;
constexpr int kImageHeight = 360;
constexpr int kImageBytes = kImageWidth * kImageHeight; // 92160, grey, one byte a pixel, row after row
constexpr int kTemplateBytes = 512;

using InitFn = int (*)();
using CloseFn = int (*)();
using GetChannelCountFn = int (*)();
using GetVersionFn = int (*)();
using GetMaxImageSizeFn = int (*)(int channel, int *width, int *height);
using GetCaptWindowFn = int (*)(int channel, int *x, int *y, int *width, int *height);
using GetIntFn = int (*)(int channel, int *value);  // LIVESCAN_GetBright, LIVESCAN_GetContrast
using GetErrorInfoFn = int (*)(int code, char16_t *text);
using ChannelFn = int (*)(int channel);             // LIVESCAN_BeginCapture, LIVESCAN_EndCapture
using GetFPRawDataFn = int (*)(int channel, unsigned char *image);

using FpBeginFn = int (*)();
using FpEndFn = int (*)();
using FpGetVersionFn = int (*)(unsigned char *code);
using FpGetQualityScoreFn = int (*)(const unsigned char *image, unsigned char *score);
using FpImageMatchFn = int (*)(const unsigned char *image, const unsigned char *fingerprint, float *similarity);

// The twenty scanner entry points (LIVESCAN_Init first) and the five matcher ones (FP_Begin
// first), in the order they are looked up.
extern const char *const kScannerNames[20];
extern const char *const kMatcherNames[5];

} // namespace fpr

class FingerprintLibraries {
public:
    static FingerprintLibraries &instance();

    // The scanner file for a choice: 1 the driver variant, anything else the plain library.
    static QString scannerBaseName(int choice);

    // Binds a library; a binding already present succeeds at once. False when the file does not
    // load or lacks its required entry point (the file is then unloaded again).
    bool bindScanner(int choice);
    bool bindMatcher();

    // Runs `invoke(fn)` with the entry point `name` counted in; false (and no call) when the
    // name is not bound.
    template <typename Fn, typename Invoke>
    bool call(const char *name, Invoke &&invoke)
    {
        void *fn = enter(name);
        if (!fn)
            return false;
        invoke(reinterpret_cast<Fn>(fn));
        leave();
        return true;
    }
    bool isBound(const char *name);

    // The end of a dialog: LIVESCAN_Close and FP_End when bound, then both libraries unloaded,
    // now or when the last call inside leaves. A binding made before that cancels it.
    void release();

private:
    FingerprintLibraries() = default;
    struct Library {
        QLibrary file;
        bool bound = false;
        const char *const *names = nullptr;
        int count = 0;
        void *entries[20] = {};
    };
    bool bind(Library &library, const QString &baseName, const char *const *names, int count);
    void *enter(const char *name);
    void leave();
    void releaseLocked();
    void unloadLocked(Library &library);

    QMutex m_lock;
    Library m_scanner;
    Library m_matcher;
    int m_inside = 0;
    bool m_releasePending = false;
};
