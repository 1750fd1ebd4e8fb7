/*
 * Loads the native libraries the card code needs and publishes their functions through global
 * atomic pointers. The sdtapi functions come from a library file or from an embedded resource
 * loaded in memory, GetBmp from a resource and unpack from a file. A resolver takes its library's
 * lock, loads the library, looks up the names and stores the addresses; users then read the
 * pointers without a lock. Loaded libraries are kept, because the published addresses point into
 * them. GetInfo alone can be freed here, after its pointer has been cleared.
 */
#include "carddata/vendorlibraries.h"

#include "os/memorymodule.h"
#include "os/module.h"
#include "platform/appconfig.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QtDebug>

#include <cstdio>
#include <functional>

#include <dlfcn.h>

// Null means unbound, and users must test for it before calling. Being atomic, a pointer read
// during a binding is either the old value or the complete new one.
std::atomic<SdtOpenPortFn> sdtOpenPort{nullptr};
std::atomic<SdtClosePortFn> sdtClosePort{nullptr};
std::atomic<SdtGetSAMStatusFn> sdtGetSAMStatus{nullptr};
std::atomic<SdtGetSAMIDFn> sdtGetSAMID{nullptr};
std::atomic<SdtGetSAMIDToStrFn> sdtGetSAMIDToStr{nullptr};
std::atomic<SdtResetSAMFn> sdtResetSAM{nullptr};
std::atomic<SdtStartFindIDCardFn> sdtStartFindIDCard{nullptr};
std::atomic<SdtSelectIDCardFn> sdtSelectIDCard{nullptr};
std::atomic<SdtReadBaseMsgFn> sdtReadBaseMsg{nullptr};
std::atomic<SdtReadBaseFPMsgFn> sdtReadBaseFPMsg{nullptr};
std::atomic<SdtReadBaseMsgToFileFn> sdtReadBaseMsgToFile{nullptr};
std::atomic<SdtReadBaseFPMsgToFileFn> sdtReadBaseFPMsgToFile{nullptr};
std::atomic<GetBmpFn> getBmp{nullptr};
std::atomic<WltUnpackFn> wltUnpack{nullptr};

namespace {

// One binding of each library at a time; the modules and bytes below are guarded by its lock.
QMutex g_sdtapiLock;
QMutex g_getInfoLock;
QMutex g_wltLock;

void *g_sdtapiHandle = nullptr;
HMEMORYMODULE g_sdtapiModule = nullptr;
// Kept beside the module built from it, whose loader was given a pointer into these bytes.
QByteArray g_sdtapiBytes;
HMEMORYMODULE g_getInfoModule = nullptr;
QByteArray g_getInfoBytes;
void *g_wltHandle = nullptr;

// How a missing name is reported.
enum class Report { StandardError, Critical };

// One entry point of a binding: its name, how its address is stored, and how its absence is
// reported.
struct Entry {
    const char *name;
    std::function<void(void *)> store;
    Report report;
};

// Hides the differing function types behind one signature, so that all entry points fit into one
// table. The slot is captured by reference, which holds because the slots are globals.
template <typename Fn> std::function<void(void *)> slotOf(std::atomic<Fn> &slot)
{
    return [&slot](void *address) { slot.store(reinterpret_cast<Fn>(address)); };
}

// Looks the entries up in order, storing each address as soon as it is found; the first missing
// name is reported (with `prefix` before it) and ends the binding.
// Loads a library file by the path given; never the program itself (which dlopen gives for a
// null or empty name).
void *openLibraryFile(const char *path)
{
    // RTLD_NOW resolves the library's own symbols at once, so a missing dependency fails here and
    // not at some later call. RTLD_LOCAL keeps its names out of the lookups of libraries loaded
    // afterwards.
    return path && *path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
}

template <typename Lookup>
bool bindInOrder(const Entry *entries, int count, Lookup lookup, const char *prefix = "")
{
    for (int i = 0; i < count; ++i) {
        void *address = lookup(entries[i].name);
        // Stored before the test, so a missing name leaves null in its slot and not an older
        // address. If the fifth of twelve names is missing, the first four slots are bound, the
        // fifth is null and the other seven keep what they had.
        entries[i].store(address);
        if (!address) {
            if (entries[i].report == Report::StandardError)
                std::fprintf(stderr, "%s%s function resolve error\n", prefix, entries[i].name);
            else
                qCritical("%s%s function resolve error", prefix, entries[i].name);
            return false;
        }
    }
    return true;
}

} // namespace

bool resolveSdtapiFromLibrary(const char *path)
{
    // A null path becomes an empty one, which can be printed with %s and which openLibraryFile
    // refuses.
    QMutexLocker lock(&g_sdtapiLock);
    if (!path)
        path = "";
    qDebug("resolveSdtapiFromLibrary %s", path);
    void *handle = openLibraryFile(path);
    if (!handle) {
        std::fprintf(stderr, "load library error %s\n", path);
        return false;
    }
    // The handle is kept even if a name turns out to be missing below: slots filled before that
    // point already hold addresses inside the library, so it must stay loaded.
    g_sdtapiHandle = handle;
    // The order has consequences. SDT_OpenPort comes first and serves SDTUSBDriverDevice as the
    // sign of a binding; SDT_GetSAMIDToStr comes last, so on a first binding any missing name
    // leaves it null, and openDevice then fails for want of an id.
    const Entry entries[] = {
        {"SDT_OpenPort", slotOf(sdtOpenPort), Report::StandardError},
        {"SDT_ClosePort", slotOf(sdtClosePort), Report::StandardError},
        {"SDT_GetSAMStatus", slotOf(sdtGetSAMStatus), Report::StandardError},
        {"SDT_GetSAMID", slotOf(sdtGetSAMID), Report::StandardError},
        {"SDT_StartFindIDCard", slotOf(sdtStartFindIDCard), Report::StandardError},
        {"SDT_SelectIDCard", slotOf(sdtSelectIDCard), Report::StandardError},
        {"SDT_ReadBaseMsg", slotOf(sdtReadBaseMsg), Report::StandardError},
        {"SDT_ReadBaseFPMsg", slotOf(sdtReadBaseFPMsg), Report::Critical},
        {"SDT_ReadBaseMsgToFile", slotOf(sdtReadBaseMsgToFile), Report::StandardError},
        {"SDT_ReadBaseFPMsgToFile", slotOf(sdtReadBaseFPMsgToFile), Report::StandardError},
        {"SDT_ResetSAM", slotOf(sdtResetSAM), Report::Critical},
        {"SDT_GetSAMIDToStr", slotOf(sdtGetSAMIDToStr), Report::Critical},
    };
    // The count must match the table above when an entry is added or removed.
    if (!bindInOrder(entries, 12, [handle](const char *name) { return dlsym(handle, name); }))
        return false;
    qDebug("resolveSdtapiFromLibrary LoadLibrary sdtapi success");
    return true;
}

bool resolveSdtapiFromQrc()
{
    QMutexLocker lock(&g_sdtapiLock);
    // A loaded module is not loaded again: that would replace the bytes and the module while the
    // slots still point into the old one.
    if (g_sdtapiModule)
        return true;
    QFile resource(QStringLiteral(":/idcard/sdtapi.dll"));
    if (!resource.open(QIODevice::ReadOnly)) {
        qCritical("open file error");
        return false;
    }
    g_sdtapiBytes = resource.readAll();
    g_sdtapiModule = LoadFromMemory(g_sdtapiBytes.constData(), size_t(g_sdtapiBytes.size()));
    if (!g_sdtapiModule) {
        qCritical("LoadFromMemory failed");
        return false;
    }
    HMEMORYMODULE module = g_sdtapiModule;
    auto lookup = [module](const char *name) { return GetProcFromMemory(module, name); };
    // The two ToFile functions are not looked up here, so their slots keep the value they had.
    const Entry entries[] = {
        {"SDT_OpenPort", slotOf(sdtOpenPort), Report::Critical},
        {"SDT_ClosePort", slotOf(sdtClosePort), Report::Critical},
        {"SDT_GetSAMStatus", slotOf(sdtGetSAMStatus), Report::Critical},
        {"SDT_GetSAMID", slotOf(sdtGetSAMID), Report::Critical},
        {"SDT_StartFindIDCard", slotOf(sdtStartFindIDCard), Report::Critical},
        {"SDT_SelectIDCard", slotOf(sdtSelectIDCard), Report::Critical},
        {"SDT_ReadBaseMsg", slotOf(sdtReadBaseMsg), Report::Critical},
        {"SDT_ResetSAM", slotOf(sdtResetSAM), Report::Critical},
        {"SDT_GetSAMIDToStr", slotOf(sdtGetSAMIDToStr), Report::Critical},
    };
    if (!bindInOrder(entries, 9, lookup))
        return false;
    // The last name carries the resolver's name in its message.
    const Entry last{"SDT_ReadBaseFPMsg", slotOf(sdtReadBaseFPMsg), Report::Critical};
    // A failure here returns false although the nine functions before it stay bound.
    if (!bindInOrder(&last, 1, lookup, "resolveSdtapiFromQrc "))
        return false;
    qDebug("resolveSdtapiFromQrc memory load sdtapi success");
    return true;
}

bool resolveGetBmpFromQrc()
{
    QMutexLocker lock(&g_getInfoLock);
    // The pointer itself is the test for being loaded: it is stored last, after everything else
    // has worked, and cleared when the module is freed.
    if (getBmp.load())
        return true;
    QFile resource(QStringLiteral(":/idcard/GetInfo.dll"));
    if (!resource.open(QIODevice::ReadOnly)) {
        qCritical("resolveGetBmpFromQrc open resource error");
        return false;
    }
    g_getInfoBytes = resource.readAll();
    g_getInfoModule = LoadFromMemory(g_getInfoBytes.constData(), size_t(g_getInfoBytes.size()));
    if (!g_getInfoModule) {
        qCritical("resolveGetBmpFromQrc Load wlt FromMemory failed");
        return false;
    }
    auto address = reinterpret_cast<GetBmpFn>(GetProcFromMemory(g_getInfoModule, "GetBmp"));
    if (!address) {
        qCritical("resolveGetBmpFromQrc GetBmp function resolve error");
        // freeGetInfoModule takes the same lock, which is not recursive, so calling it with the
        // lock held would deadlock.
        lock.unlock();
        freeGetInfoModule();
        return false;
    }
    getBmp.store(address);
    qDebug("resolveGetBmpFromQrc memory load GetInfo.dll success");
    return true;
}

void freeGetInfoModule()
{
    // The lock keeps this apart from resolveGetBmpFromQrc but not from users of getBmp, who take
    // no lock: a call already running must have returned before the module is freed. Afterwards
    // resolveGetBmpFromQrc can load it afresh.
    QMutexLocker lock(&g_getInfoLock);
    // The module's code goes away with it: nothing may call into it afterwards.
    getBmp.store(nullptr);
    FreeFromMemory(g_getInfoModule);
    g_getInfoModule = nullptr;
    g_getInfoBytes = QByteArray();
}

bool resolveWltFromLibrary(const char *path)
{
    QMutexLocker lock(&g_wltLock);
    if (!path)
        path = "";
    qDebug("resolveWltFromLibrary %s", path);
    void *handle = openLibraryFile(path);
    if (!handle) {
        // For an empty path dlopen was never called, so dlerror may have nothing to report and
        // give null; the fixed text stands in for it.
        const char *why = dlerror();
        qWarning("load wlt library error %s: %s", path, why ? why : "no file name");
        return false;
    }
    g_wltHandle = handle;
    auto address = reinterpret_cast<WltUnpackFn>(dlsym(handle, "unpack"));
    // Stored before the test, so a library without unpack also clears an address bound earlier.
    wltUnpack.store(address);
    if (!address) {
        qWarning("wltUnpack function resolve error");
        return false;
    }
    return true;
}

QByteArray sdtapiLibraryPath()
{
    // Where the program's libraries are; without a copy there, the path in the program's own
    // directory, so that the failure names it.
    const QString fileName = QString::fromLatin1(kSdtapiFileName);
    const QString found = os::findLibrary(fileName);
    // The result is a byte string in the local encoding because the resolver and dlopen take a
    // plain char path. The fallback path is not checked for existence; loading it fails and prints
    // it.
    return (found.isEmpty() ? QDir(os::programDirectory()).filePath(fileName) : found).toLocal8Bit();
}
