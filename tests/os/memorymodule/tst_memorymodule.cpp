// The in-memory loader with real images: the simulated vendor library loads from a byte array
// and its exports are found ignoring case; damaged and foreign images, missing dependencies and
// missing symbols fail with their codes; and whatever happened, no memory file, descriptor,
// mapped image or imported library stays behind.

#include "os/memorymodule.h"
#include "vendorsim.h"

#include <QByteArray>
#include <QtTest>

#include <dlfcn.h>
#include <elf.h>
#include <dirent.h>
#include <link.h>
#include <unistd.h>

#include <string>

namespace {

// Memory files of the loader that are still open in this process.
int openMemoryFiles()
{
    int n = 0;
    DIR *fds = opendir("/proc/self/fd");
    // When the directory cannot be opened the loop ends at once and the count is 0.
    while (dirent *entry = fds ? readdir(fds) : nullptr) {
        // readlink writes no terminator. The zeroed buffer and the size less one keep the target a
        // proper string.
        char target[256] = {};
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        // The link of a memory file reads "/memfd:", its name and " (deleted)", so the name is
        // searched for inside the target instead of compared whole.
        if (readlink(path.c_str(), target, sizeof target - 1) > 0
            && std::string(target).find("memfd:memory-module") != std::string::npos)
            ++n;
    }
    if (fds)
        closedir(fds);
    return n;
}

// Called by dl_iterate_phdr once for each loaded object; data points to the counter in
// mappedImages. An image opened through its descriptor keeps the /proc/self/fd/ path as its name,
// and rfind with position 0 tests for that prefix.
int countDescriptorObject(struct dl_phdr_info *info, size_t, void *data)
{
    if (info->dlpi_name && std::string(info->dlpi_name).rfind("/proc/self/fd/", 0) == 0)
        ++*static_cast<int *>(data);
    // A value other than 0 would stop the walk before the remaining objects are seen.
    return 0;
}

// Images the dynamic linker still has mapped from a descriptor.
int mappedImages()
{
    int n = 0;
    dl_iterate_phdr(countDescriptorObject, &n);
    return n;
}

// Callbacks that count what they load and release, with an optional library to refuse.
struct Counting {
    int loads = 0;
    int frees = 0;
    QByteArray refuse;
    QStringList names;

    // The name is noted before the refusal, so names also lists libraries that were turned down or
    // not found. Just successful loads are counted, which is what lets the tests demand frees ==
    // loads.
    static LibraryHandle load(const char *name, void *data)
    {
        auto *c = static_cast<Counting *>(data);
        c->names << QString::fromLatin1(name);
        if (c->refuse == name)
            return nullptr;
        LibraryHandle h = dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (h)
            ++c->loads;
        return h;
    }
    static void *symbol(LibraryHandle library, const char *name, void *)
    {
        return dlsym(library, name);
    }
    static void release(LibraryHandle library, void *data)
    {
        ++static_cast<Counting *>(data)->frees;
        dlclose(library);
    }
};

} // namespace

class TestMemoryModule : public QObject {
    Q_OBJECT

private:
    // Filled once by initTestCase and shared by the tests; the damaged variants are made from
    // copies.
    QByteArray sdtapi;

    // Holds once the test has freed its modules. A failing QCOMPARE returns from this helper
    // alone: the calling test is marked as failed but runs on.
    void expectNothingLeft()
    {
        QCOMPARE(openMemoryFiles(), 0);
        QCOMPARE(mappedImages(), 0);
    }

private slots:
    // Qt Test runs this before the other slots and their data functions, which rely on the image
    // being there. The size check guarantees that a whole ELF header can be copied out of it.
    void initTestCase()
    {
        sdtapi = vendorsim::fileBytes(VENDORSIM_SDTAPI);
        QVERIFY(sdtapi.size() > int(sizeof(ElfW(Ehdr))));
        qunsetenv(SDTSIM_FIXTURE_VARIABLE);
    }

    void loadsFindsAndUnloads()
    {
        os::setLastError(0);
        HMEMORYMODULE module = LoadFromMemory(sdtapi.constData(), size_t(sdtapi.size()));
        QVERIFY(module);
        // The memory file stays open for as long as the module is loaded, so exactly one is
        // expected here and none after the release.
        QCOMPARE(openMemoryFiles(), 1);
        QCOMPARE(mappedImages(), 1);

        auto open = reinterpret_cast<int (*)(int)>(GetProcFromMemory(module, "SDT_OpenPort"));
        QVERIFY(open);
        QCOMPARE(open(1001), 0x90);
        // Spelling the name in another case must give the same address, not merely some address.
        QCOMPARE(GetProcFromMemory(module, "sdt_openport"), reinterpret_cast<void *>(open));
        QCOMPARE(GetProcFromMemory(module, "SDT_OPENPORT"), reinterpret_cast<void *>(open));
        // As with GetProcAddress on Windows, a tiny pointer value is an ordinal and not a string.
        // Ordinal 1 exists; 0 and 0xFFFF below do not.
        QVERIFY(GetProcFromMemory(module, reinterpret_cast<const char *>(uintptr_t(1))));

        // One character short and one too many rule out prefix matches. memcpy belongs to the C
        // library, so finding it would mean the lookup reaches beyond the image's own exports.
        for (const char *missing : {"SDT_OpenPor", "SDT_OpenPortX", "", "memcpy"}) {
            // Cleared each time, so that the code checked below comes from this call and not from
            // the one before.
            os::setLastError(0);
            QVERIFY2(!GetProcFromMemory(module, missing), missing);
            QCOMPARE(os::lastError(), int(os::ERROR_PROC_NOT_FOUND));
        }
        for (uintptr_t ordinal : {uintptr_t(0), uintptr_t(0xFFFF)}) {
            os::setLastError(0);
            QVERIFY(!GetProcFromMemory(module, reinterpret_cast<const char *>(ordinal)));
            QCOMPARE(os::lastError(), int(os::ERROR_PROC_NOT_FOUND));
        }

        FreeFromMemory(module);
        FreeFromMemory(nullptr);
        expectNothingLeft();
    }

    // Two images loaded at once stay two: each answers from its own code.
    void twoImagesAtOnce()
    {
        const QByteArray getInfo = vendorsim::fileBytes(VENDORSIM_GETINFO);
        HMEMORYMODULE a = LoadFromMemory(sdtapi.constData(), size_t(sdtapi.size()));
        HMEMORYMODULE b = LoadFromMemory(getInfo.constData(), size_t(getInfo.size()));
        QVERIFY(a && b);
        QVERIFY(GetProcFromMemory(a, "SDT_ReadBaseMsg"));
        // The name exists in the other loaded image, so an answer here would mean the two lookups
        // are mixed.
        QVERIFY(!GetProcFromMemory(b, "SDT_ReadBaseMsg"));
        QVERIFY(GetProcFromMemory(b, "GetBmp"));
        FreeFromMemory(a);
        // Freed and loaded again: the new image is a fresh one, not the old one under its name.
        HMEMORYMODULE c = LoadFromMemory(sdtapi.constData(), size_t(sdtapi.size()));
        QVERIFY(c);
        QVERIFY(GetProcFromMemory(c, "SDT_ReadBaseMsg"));
        QVERIFY(!GetProcFromMemory(b, "SDT_ReadBaseMsg"));
        FreeFromMemory(b);
        FreeFromMemory(c);
        expectNothingLeft();
    }

    // Images linked with the GNU hash table alone: their symbols are counted from its chains.
    void gnuHashOnly()
    {
        const QByteArray image = vendorsim::fileBytes(GNUHASH_LIBRARY);
        HMEMORYMODULE module = LoadFromMemory(image.constData(), size_t(image.size()));
        QVERIFY(module);
        auto first = reinterpret_cast<int (*)()>(GetProcFromMemory(module, "GNUHASH_FIRST"));
        auto second = reinterpret_cast<int (*)()>(GetProcFromMemory(module, "gnuhash_second"));
        QVERIFY(first && second);
        // 11 + 22 = 33 needs both names to lead to working code, found here in a case other than
        // the fixture's for the first.
        QCOMPARE(first() + second(), 33);
        FreeFromMemory(module);
        expectNothingLeft();
    }

    void refusedImages_data()
    {
        QTest::addColumn<QByteArray>("image");
        QTest::addColumn<int>("error");
        const int size = sdtapi.size();
        // Copied out instead of cast in place, since the byte array promises no alignment for the
        // header type.
        ElfW(Ehdr) header;
        memcpy(&header, sdtapi.constData(), sizeof header);

        QTest::newRow("empty") << QByteArray() << int(os::ERROR_INVALID_DATA);
        // One byte less than the 64 of a 64-bit ELF header; the next row has the whole header and
        // nothing behind it.
        QTest::newRow("63 bytes") << sdtapi.left(63) << int(os::ERROR_INVALID_DATA);
        QTest::newRow("header only") << sdtapi.left(int(sizeof header)) << int(os::ERROR_INVALID_DATA);
        // Cuts ten bytes into the program header table, so the header is intact but its first
        // entry is not.
        QTest::newRow("program headers cut")
            << sdtapi.left(int(header.e_phoff) + 10) << int(os::ERROR_INVALID_DATA);
        QTest::newRow("segments cut") << sdtapi.left(size / 2) << int(os::ERROR_INVALID_DATA);
        QTest::newRow("last byte missing") << sdtapi.left(size - 1) << int(os::ERROR_INVALID_DATA);

        // Overwrites as many bytes as it is given, so the size and the other offsets stay right
        // and the patched field alone can cause the refusal.
        auto patched = [this](int offset, const QByteArray &bytes) {
            QByteArray b = sdtapi;
            b.replace(offset, bytes.size(), bytes);
            return b;
        };
        // The literal is split because E is a hex digit: written together, the escape would
        // swallow it.
        QTest::newRow("ZM magic") << patched(0, "\x7f" "EFL") << int(os::ERROR_BAD_EXE_FORMAT);
        QTest::newRow("PE image") << patched(0, "MZ\x90\x00") << int(os::ERROR_BAD_EXE_FORMAT);
        QTest::newRow("32-bit class") << patched(EI_CLASS, QByteArray(1, char(ELFCLASS32)))
                                      << int(os::ERROR_BAD_EXE_FORMAT);
        QTest::newRow("big-endian") << patched(EI_DATA, QByteArray(1, char(ELFDATA2MSB)))
                                    << int(os::ERROR_BAD_EXE_FORMAT);
        // The explicit length keeps the zero byte, at which a plain string constructor would stop.
        // The low byte comes first, so this is 0x00b7.
        QTest::newRow("foreign machine")
            << patched(offsetof(ElfW(Ehdr), e_machine), QByteArray("\xb7\x00", 2)) // aarch64
            << int(os::ERROR_BAD_EXE_FORMAT);
        QTest::newRow("executable, not a library")
            << patched(offsetof(ElfW(Ehdr), e_type), QByteArray("\x02\x00", 2)) << int(os::ERROR_BAD_EXE_FORMAT);
        // 0x20 is 32 bytes, while a 64-bit program header entry takes 56.
        QTest::newRow("program header entries of another size")
            << patched(offsetof(ElfW(Ehdr), e_phentsize), QByteArray("\x20\x00", 2))
            << int(os::ERROR_BAD_EXE_FORMAT);
        // Sets the low four bytes of the offset to 0x7fffffff, far past the end. The header itself
        // is well-formed, so the code is the one for cut images, not for a wrong format.
        QTest::newRow("program headers beyond the image")
            << patched(offsetof(ElfW(Ehdr), e_phoff), QByteArray("\xff\xff\xff\x7f", 4))
            << int(os::ERROR_INVALID_DATA);
    }

    void refusedImages()
    {
        QFETCH(QByteArray, image);
        QFETCH(int, error);
        os::setLastError(0);
        // A null data pointer is refused as well, whatever the size.
        HMEMORYMODULE module = LoadFromMemory(image.isEmpty() ? nullptr : image.constData(), size_t(image.size()));
        QVERIFY(!module);
        QCOMPARE(os::lastError(), error);
        expectNothingLeft();
    }

    // Whatever the length an image is cut to, the load fails with a code and leaves nothing.
    void everyCutFails()
    {
        const int size = sdtapi.size();
        // The step bounds the run to at most 211 cuts whatever the size: 42200 bytes give a step
        // of 201 and 210 cuts. The whole image is never tried, as cut stays below size.
        for (int cut = 0; cut < size; cut += 1 + size / 211) {
            os::setLastError(0);
            QVERIFY2(!LoadFromMemory(sdtapi.constData(), size_t(cut)), qPrintable(QString::number(cut)));
            QVERIFY(os::lastError() == os::ERROR_INVALID_DATA || os::lastError() == os::ERROR_BAD_EXE_FORMAT);
        }
        expectNothingLeft();
    }

    // The fixture needs a library that dlopen cannot find. Libraries loaded before that point must
    // be given back, so the counts have to match even though the load fails.
    void missingDependency()
    {
        const QByteArray image = vendorsim::fileBytes(MISSINGDEP_LIBRARY);
        QVERIFY(!image.isEmpty());
        Counting counting;
        os::setLastError(0);
        QVERIFY(!LoadFromMemoryEx(image.constData(), size_t(image.size()), Counting::load, Counting::symbol,
                                  Counting::release, &counting));
        QCOMPARE(os::lastError(), int(os::ERROR_MOD_NOT_FOUND));
        QVERIFY(counting.names.contains(QStringLiteral("libmm_vanished.so")));
        QCOMPARE(counting.frees, counting.loads);
        expectNothingLeft();
    }

    void missingSymbol()
    {
        const QByteArray image = vendorsim::fileBytes(MISSINGSYM_LIBRARY);
        QVERIFY(!image.isEmpty());
        Counting counting;
        os::setLastError(0);
        QVERIFY(!LoadFromMemoryEx(image.constData(), size_t(image.size()), Counting::load, Counting::symbol,
                                  Counting::release, &counting));
        QCOMPARE(os::lastError(), int(os::ERROR_PROC_NOT_FOUND));
        // Without a library loaded first, the comparison below would hold as 0 == 0 and show
        // nothing about the release.
        QVERIFY(counting.loads > 0);
        QCOMPARE(counting.frees, counting.loads);
        expectNothingLeft();

        // The same failure again through the loader's own callbacks, which must report the same
        // code and clean up as well.
        os::setLastError(0);
        QVERIFY(!LoadFromMemory(image.constData(), size_t(image.size())));
        QCOMPARE(os::lastError(), int(os::ERROR_PROC_NOT_FOUND));
        expectNothingLeft();
    }

    // The load callback sees every needed library first and can refuse one; the handles it gave
    // are released once each, at failure or at unload.
    void loadCallbackDecides()
    {
        Counting refusing;
        refusing.refuse = "libc.so.6"; // the one library that every toolchain records for it
        QVERIFY(!LoadFromMemoryEx(sdtapi.constData(), size_t(sdtapi.size()), Counting::load, Counting::symbol,
                                  Counting::release, &refusing));
        QCOMPARE(os::lastError(), int(os::ERROR_MOD_NOT_FOUND));
        QVERIFY(refusing.names.contains(QStringLiteral("libc.so.6")));
        QCOMPARE(refusing.frees, refusing.loads);
        expectNothingLeft();

        Counting accepting;
        HMEMORYMODULE module = LoadFromMemoryEx(sdtapi.constData(), size_t(sdtapi.size()), Counting::load,
                                                Counting::symbol, Counting::release, &accepting);
        QVERIFY(module);
        QVERIFY(accepting.names.contains(QStringLiteral("libc.so.6")));
        // The handles stay held while the module is loaded, since its code may still call into
        // those libraries; they are released by FreeFromMemory.
        QCOMPARE(accepting.frees, 0);
        FreeFromMemory(module);
        QCOMPARE(accepting.frees, accepting.loads);
        expectNothingLeft();
    }
};

QTEST_GUILESS_MAIN(TestMemoryModule)
#include "tst_memorymodule.moc"
