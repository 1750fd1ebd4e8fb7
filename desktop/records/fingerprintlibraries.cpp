/*
 * Loads the scanner and matcher libraries, looks up their entry points by name and keeps them
 * loaded while a call is inside. One mutex guards the bindings, the count of running calls and the
 * pending release. bindScanner and bindMatcher fill the tables, enter and leave bracket each call,
 * and whichever of release or the last leave finds no call inside closes and unloads both
 * libraries.
 */
#include "fingerprintlibraries.h"

#include "os/module.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>

#include <cstring>

namespace fpr {

// The order matters: bind requires entry 0, and releaseLocked calls entry 1 to close the device.
// The same holds for the matcher names below.
const char *const kScannerNames[20] = {
    "LIVESCAN_Init",         "LIVESCAN_Close",        "LIVESCAN_GetChannelCount", "LIVESCAN_SetBright",
    "LIVESCAN_SetContrast",  "LIVESCAN_GetBright",    "LIVESCAN_GetContrast",     "LIVESCAN_GetMaxImageSize",
    "LIVESCAN_GetCaptWindow", "LIVESCAN_SetCaptWindow", "LIVESCAN_Setup",         "LIVESCAN_BeginCapture",
    "LIVESCAN_GetFPRawData", "LIVESCAN_GetFPBmpData", "LIVESCAN_EndCapture",      "LIVESCAN_IsSupportSetup",
    "LIVESCAN_GetVersion",   "LIVESCAN_GetDesc",      "LIVESCAN_GetErrorInfo",    "LIVESCAN_SetBufferEmpty",
};

const char *const kMatcherNames[5] = {
    "FP_Begin", "FP_End", "FP_GetVersion", "FP_GetQualityScore", "FP_ImageMatch",
};

} // namespace fpr

namespace {

// The library where the program's libraries are (beside it, where Windows' loader looks first,
// then the package's library directory); otherwise the base name,
// which the dynamic loader searches for in its own places. Never the working directory.
QString libraryFile(const QString &baseName)
{
    const QString found = os::findLibrary(QStringLiteral("lib%1.so").arg(baseName));
    return found.isEmpty() ? baseName : found;
}

} // namespace

FingerprintLibraries &FingerprintLibraries::instance()
{
    static FingerprintLibraries libraries;
    return libraries;
}

QString FingerprintLibraries::scannerBaseName(int choice)
{
    return choice == 1 ? QStringLiteral("ID_FprCap_Driver") : QStringLiteral("ID_FprCap");
}

bool FingerprintLibraries::bindScanner(int choice)
{
    QMutexLocker lock(&m_lock);
    return bind(m_scanner, scannerBaseName(choice), fpr::kScannerNames, 20);
}

bool FingerprintLibraries::bindMatcher()
{
    QMutexLocker lock(&m_lock);
    return bind(m_matcher, QStringLiteral("ID_Fpr"), fpr::kMatcherNames, 5);
}

bool FingerprintLibraries::bind(Library &library, const QString &baseName, const char *const *names, int count)
{
    // A new dialog takes over a binding whose release still waits for an old capture to leave.
    m_releasePending = false;
    // An existing binding is kept whatever file is asked for, so another scanner choice takes
    // effect only after a release.
    if (library.bound)
        return true;
    library.file.setFileName(libraryFile(baseName));
    if (!library.file.load()) {
        qWarning().noquote() << "load" << baseName << "failed:" << library.file.errorString();
        return false;
    }
    library.names = names;
    library.count = count;
    for (int i = 0; i < count; ++i) {
        // A missing entry stays null and is only logged; enter then returns null for it and call
        // reports it as unbound.
        library.entries[i] = reinterpret_cast<void *>(library.file.resolve(names[i]));
        if (!library.entries[i])
            qWarning().noquote() << baseName << "lacks" << names[i];
    }
    if (!library.entries[0]) {
        unloadLocked(library);
        return false;
    }
    library.bound = true;
    return true;
}

// A non-null result has raised m_inside and must be paired with leave. The mutex is free again on
// return, so a slow scanner call does not block other threads.
void *FingerprintLibraries::enter(const char *name)
{
    QMutexLocker lock(&m_lock);
    for (Library *library : {&m_scanner, &m_matcher}) {
        if (!library->bound)
            continue;
        for (int i = 0; i < library->count; ++i) {
            if (std::strcmp(library->names[i], name) == 0) {
                if (library->entries[i])
                    ++m_inside;
                return library->entries[i];
            }
        }
    }
    return nullptr;
}

void FingerprintLibraries::leave()
{
    QMutexLocker lock(&m_lock);
    // With a release pending and two calls inside, the first to leave lowers the count to 1 and
    // the second, reaching 0, unloads.
    if (--m_inside == 0 && m_releasePending)
        releaseLocked();
}

bool FingerprintLibraries::isBound(const char *name)
{
    void *fn = enter(name);
    if (fn)
        leave();
    return fn != nullptr;
}

void FingerprintLibraries::release()
{
    QMutexLocker lock(&m_lock);
    if (m_inside > 0) {
        qDebug() << "fingerprint libraries released when the running call ends";
        m_releasePending = true;
        return;
    }
    releaseLocked();
}

// The caller holds m_lock and no call is inside. The close functions are called directly, because
// going through call would lock the non-recursive mutex a second time and hang.
void FingerprintLibraries::releaseLocked()
{
    m_releasePending = false;
    if (m_scanner.bound && m_scanner.entries[1])
        reinterpret_cast<fpr::CloseFn>(m_scanner.entries[1])();
    if (m_matcher.bound && m_matcher.entries[1])
        reinterpret_cast<fpr::FpEndFn>(m_matcher.entries[1])();
    unloadLocked(m_scanner);
    unloadLocked(m_matcher);
}

void FingerprintLibraries::unloadLocked(Library &library)
{
    if (library.file.isLoaded())
        library.file.unload();
    library.bound = false;
    // Pointers into an unloaded library would be invalid, so they are cleared together with the
    // bound flag.
    std::fill(std::begin(library.entries), std::end(library.entries), nullptr);
}
