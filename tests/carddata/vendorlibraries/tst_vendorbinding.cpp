// The process-wide binding of the vendor libraries and photodec. A binding lasts for the rest of
// the process, so each case runs in a child process of this program (the same binary started
// with "--scenario NAME"), which prints which entry points ended up bound; the parent checks
// that list and the child's log and standard-error lines.

#include "carddata/sdtusbdriverdevice.h"
#include "carddata/vendorlibraries.h"
#include "platform/profile.h"
#include "vendorsim.h"
#include "wltencoder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

#include <link.h>

namespace {

// The slots in a fixed order, named for the lists the cases expect.
QStringList boundEntryPoints()
{
    // The order of the add() calls fixes the order of the names, whatever order the slots were
    // bound in; the parent compares the joined list as text, so a change here must be matched in
    // bindings_data().
    QStringList bound;
    auto add = [&bound](const char *name, bool isBound) {
        if (isBound)
            bound << QLatin1String(name);
    };
    // Each slot holds a function pointer, which converts to false while it is null, that is,
    // unbound.
    add("OpenPort", sdtOpenPort.load());
    add("ClosePort", sdtClosePort.load());
    add("GetSAMStatus", sdtGetSAMStatus.load());
    add("GetSAMID", sdtGetSAMID.load());
    add("StartFindIDCard", sdtStartFindIDCard.load());
    add("SelectIDCard", sdtSelectIDCard.load());
    add("ReadBaseMsg", sdtReadBaseMsg.load());
    add("ReadBaseFPMsg", sdtReadBaseFPMsg.load());
    add("ReadBaseMsgToFile", sdtReadBaseMsgToFile.load());
    add("ReadBaseFPMsgToFile", sdtReadBaseFPMsgToFile.load());
    add("ResetSAM", sdtResetSAM.load());
    add("GetSAMIDToStr", sdtGetSAMIDToStr.load());
    add("GetBmp", getBmp.load());
    add("unpack", wltUnpack.load());
    return bound;
}

// Callback for dl_iterate_phdr(), called once per loaded object; data points to the caller's
// counter.
int countInMemoryImage(struct dl_phdr_info *info, size_t, void *data)
{
    // An image loaded through a file descriptor carries its /proc/self/fd/ path as its name; 14 is
    // the length of that prefix, so the descriptor number after it does not matter.
    if (info->dlpi_name && qstrncmp(info->dlpi_name, "/proc/self/fd/", 14) == 0)
        ++*static_cast<int *>(data);
    // Any other value would end the walk before the remaining objects are seen.
    return 0;
}

// Libraries the dynamic linker has mapped from a memory file (the in-memory loader's images).
int inMemoryImages()
{
    int n = 0;
    dl_iterate_phdr(countInMemoryImage, &n);
    return n;
}

// Markers go to stderr, where Qt's messages go as well, so the parent can tell what was logged
// before and after a step.
void say(const char *what)
{
    std::fprintf(stderr, "%s\n", what);
}

// A photo record that decodes (the test encoder's uniform picture).
QByteArray photoRecord()
{
    // Three bytes per pixel, with the same colour written to each pixel.
    std::vector<uint8_t> rgb(size_t(wltenc::kPixels) * 3, 0);
    for (size_t i = 0; i < rgb.size(); i += 3) {
        rgb[i] = 200;
        rgb[i + 1] = 120;
        rgb[i + 2] = 40;
    }
    wltenc::Options options;
    options.recordMask = 0x5A;
    const wltenc::Result r = wltenc::encodeRgb(rgb, options);
    // The bytes are copied, since the encoder's result ends with this function. A failed encoding
    // gives an empty array, which the caller's check for 1024 bytes catches.
    return r.ok ? QByteArray(reinterpret_cast<const char *>(r.record.data()), int(r.record.size())) : QByteArray();
}

// The cases; each returns the process's exit status. stderr carries Qt's messages.
int runScenario(const QString &name)
{
    // Exit status 0 means that the case went as expected, 1 that a step returned something else,
    // and 2 that the name is unknown. The parent accepts only 0 and shows the output otherwise.
    initProgram(Profile::Desktop);
    // Registered resource sets are released at the end, whichever the case took.
    struct Unregister {
        // A destructor does this so that the early returns are covered too. The devices live in
        // inner blocks and are gone by then.
        ~Unregister()
        {
            for (const char *set : {"idcard", "idcard-nofp", "idcard-nogetbmp"})
                vendorsim::unregisterResources(set);
        }
    } unregister;
    if (name == QLatin1String("file")) {
        if (!resolveSdtapiFromLibrary(VENDORSIM_SDTAPI))
            return 1;
        say("-- second device");
        SDTUSBDriverDevice device(1001);
    } else if (name == QLatin1String("file-partial")) {
        // A library that lacks one entry point must be reported as a failure, even though the
        // slots filled before the gap stay bound.
        if (resolveSdtapiFromLibrary(VENDORSIM_SDTAPI_NOTOFILE))
            return 1;
        say("-- device");
        // SDT_OpenPort is bound, so the resource copy is not tried.
        SDTUSBDriverDevice device(1001);
    } else if (name == QLatin1String("resource")) {
        // Must come before the device: its constructor does the binding, first from the file
        // beside the program and then from the registered resource.
        vendorsim::registerResources("idcard");
        SDTUSBDriverDevice device(1001);
        if (!device.openDevice())
            return 1;
        // The version holds the module id, so printing it shows that the calls bound from the
        // resource really work.
        std::fprintf(stderr, "version %s\n", qPrintable(device.version()));
    } else if (name == QLatin1String("resource-partial")) {
        vendorsim::registerResources("idcard-nofp");
        SDTUSBDriverDevice device(1001);
        say("-- again");
        // Must return true although the first attempt reported a missing entry point. The parent
        // also forbids the word "success" here, so no new load may be logged.
        if (!resolveSdtapiFromQrc())
            return 1;
    } else if (name == QLatin1String("no-resource")) {
        SDTUSBDriverDevice device(1001);
        unsigned char buffer[8] = {};
        QByteArray text, photo;
        // With nothing bound the device must still be usable: opening and closing answer false,
        // and the card steps return 9.
        if (device.openDevice() || device.closeDevice() || device.StartFindIDCard(buffer) != 9
            || device.SelectIDCard(buffer) != 9 || device.ReadBaseMsg(text, photo) != 9)
            return 1;
    } else if (name == QLatin1String("getbmp")) {
        vendorsim::registerResources("idcard");
        // The second call finds GetBmp bound already and has to succeed as well.
        if (!resolveGetBmpFromQrc() || !resolveGetBmpFromQrc())
            return 1;
        QTemporaryDir dir;
        QFile record(dir.filePath(QStringLiteral("zp.wlt")));
        const QByteArray bytes = photoRecord();
        if (bytes.size() != 1024 || !record.open(QIODevice::WriteOnly) || record.write(bytes) != 1024)
            return 1;
        // Closing writes out the buffered bytes; GetBmp opens the file by name and would otherwise
        // find it short.
        record.close();
        // GetBmp gets a bare file name, and zp.bmp is looked up the same way, so both depend on
        // the current directory.
        QDir::setCurrent(dir.path());
        const int r = getBmp.load()("zp.wlt", 2);
        // QFileInfo gives size 0 for a file that does not exist, so a missing picture fails the
        // parent's comparison.
        std::fprintf(stderr, "GetBmp %d, zp.bmp %lld bytes\n", r, QFileInfo(QStringLiteral("zp.bmp")).size());
    } else if (name == QLatin1String("getbmp-missing")) {
        vendorsim::registerResources("idcard-nogetbmp");
        if (resolveGetBmpFromQrc())
            return 1;
        // The library was loaded before GetBmp was found missing, so a count of 0 shows that it
        // was unloaded. The count after the second try guards against one image being left behind
        // per attempt.
        std::fprintf(stderr, "in-memory images: %d\n", inMemoryImages());
        say("-- again");
        if (resolveGetBmpFromQrc())
            return 1;
        std::fprintf(stderr, "in-memory images: %d\n", inMemoryImages());
    } else if (name == QLatin1String("wlt")) {
        // Tried twice because a failure must not be remembered: the parent expects the attempt and
        // its error in the log both times.
        if (resolveWltFromLibrary("/nonexistent/libwlt.so") || resolveWltFromLibrary("/nonexistent/libwlt.so"))
            return 1;
        // A library without unpack: bound nothing, stays loaded.
        if (resolveWltFromLibrary(VENDORSIM_GETINFO))
            return 1;
        // The earlier failures must not block a later good library.
        if (!resolveWltFromLibrary(WLT_LIBRARY))
            return 1;
    } else {
        return 2;
    }
    // With nothing bound the line is "bound: " with its trailing space, and the parent's expected
    // texts rely on that.
    std::fprintf(stderr, "bound: %s\n", qPrintable(boundEntryPoints().join(QLatin1Char(' '))));
    return 0;
}

} // namespace

// Each row of bindings_data() names a scenario. bindings() starts this same program again with
// that name, main() hands it to runScenario() instead of Qt Test, and the child's merged output is
// then searched for the expected and the forbidden texts. A fresh process per row keeps one case's
// bindings out of the next.
class TestVendorBinding : public QObject {
    Q_OBJECT

private slots:
    void bindings_data()
    {
        QTest::addColumn<QString>("scenario");
        // Lines the child must write, in this order (each a part of one line).
        QTest::addColumn<QStringList>("lines");
        // Texts that must not appear.
        QTest::addColumn<QStringList>("absent");

        const QString all = QStringLiteral(
            "bound: OpenPort ClosePort GetSAMStatus GetSAMID StartFindIDCard SelectIDCard ReadBaseMsg "
            "ReadBaseFPMsg ReadBaseMsgToFile ReadBaseFPMsgToFile ResetSAM GetSAMIDToStr");
        // Differs from the list above by the two ToFile entry points, which the resource binding
        // leaves unbound.
        const QString fromResource = QStringLiteral(
            "bound: OpenPort ClosePort GetSAMStatus GetSAMID StartFindIDCard SelectIDCard ReadBaseMsg "
            "ReadBaseFPMsg ResetSAM GetSAMIDToStr");
        // A device looks beside the program first, so this error must appear before the resource
        // is tried.
        const QString libraryBeside = QStringLiteral("load library error %1/libsdtapi.so")
                                          .arg(QCoreApplication::applicationDirPath());

        // The last forbidden text spans two lines: it matches only if a resolve message comes
        // directly after the marker.
        QTest::newRow("from the file")
            << QStringLiteral("file")
            << QStringList{QStringLiteral("resolveSdtapiFromLibrary " VENDORSIM_SDTAPI),
                           QStringLiteral("resolveSdtapiFromLibrary LoadLibrary sdtapi success"),
                           QStringLiteral("-- second device"), all}
            << QStringList{QStringLiteral("resolveSdtapiFromQrc"), QStringLiteral("error"),
                           // The second device binds nothing again.
                           QStringLiteral("-- second device\nresolveSdtapi")};
        // Binding from a file stops at the first gap: ResetSAM and GetSAMIDToStr come later in the
        // order and stay unbound, while the eight before the gap are kept.
        QTest::newRow("file without SDT_ReadBaseMsgToFile")
            << QStringLiteral("file-partial")
            << QStringList{QStringLiteral("SDT_ReadBaseMsgToFile function resolve error"),
                           QStringLiteral("-- device"),
                           QStringLiteral("bound: OpenPort ClosePort GetSAMStatus GetSAMID StartFindIDCard "
                                          "SelectIDCard ReadBaseMsg ReadBaseFPMsg")}
            << QStringList{QStringLiteral("success"), QStringLiteral("open file error"),
                           QStringLiteral("resolveSdtapiFromQrc")};
        QTest::newRow("from the resource")
            << QStringLiteral("resource")
            << QStringList{libraryBeside, QStringLiteral("resolveSdtapiFromLibrary 加载sdtapi dll 失败"),
                           QStringLiteral("resolveSdtapiFromQrc memory load sdtapi success"),
                           QStringLiteral("version DA8001_05.01-20200101-0000000001-0000000002"), fromResource}
            << QStringList{QStringLiteral("resolveSdtapiFromQrc 加载")};
        // Unlike the file, the resource binding goes on past a gap: ReadBaseFPMsg is missing, yet
        // ResetSAM and GetSAMIDToStr after it are bound.
        QTest::newRow("resource without SDT_ReadBaseFPMsg")
            << QStringLiteral("resource-partial")
            << QStringList{QStringLiteral("resolveSdtapiFromQrc SDT_ReadBaseFPMsg function resolve error"),
                           QStringLiteral("resolveSdtapiFromQrc 加载sdtapi dll 失败"), QStringLiteral("-- again"),
                           QStringLiteral("bound: OpenPort ClosePort GetSAMStatus GetSAMID StartFindIDCard "
                                          "SelectIDCard ReadBaseMsg ResetSAM GetSAMIDToStr")}
            << QStringList{QStringLiteral("success")};
        QTest::newRow("no library anywhere")
            << QStringLiteral("no-resource")
            << QStringList{libraryBeside, QStringLiteral("resolveSdtapiFromLibrary 加载sdtapi dll 失败"),
                           QStringLiteral("open file error"), QStringLiteral("resolveSdtapiFromQrc 加载sdtapi dll 失败"),
                           QStringLiteral("opendevice no function"), QStringLiteral("bound: ")}
            << QStringList{QStringLiteral("OpenPort")};
        QTest::newRow("GetBmp from the resource")
            << QStringLiteral("getbmp")
            << QStringList{QStringLiteral("resolveGetBmpFromQrc memory load GetInfo.dll success"),
                           QStringLiteral("GetBmp 1, zp.bmp 38862 bytes"), QStringLiteral("bound: GetBmp")}
            << QStringList{QStringLiteral("error")};
        QTest::newRow("GetInfo without GetBmp")
            << QStringLiteral("getbmp-missing")
            << QStringList{QStringLiteral("resolveGetBmpFromQrc GetBmp function resolve error"),
                           QStringLiteral("in-memory images: 0"), QStringLiteral("-- again"),
                           QStringLiteral("resolveGetBmpFromQrc GetBmp function resolve error"),
                           QStringLiteral("in-memory images: 0"), QStringLiteral("bound: ")}
            << QStringList{QStringLiteral("success"), QStringLiteral("bound: GetBmp"),
                           QStringLiteral("in-memory images: 1")};
        QTest::newRow("photodec")
            << QStringLiteral("wlt")
            << QStringList{QStringLiteral("resolveWltFromLibrary /nonexistent/libwlt.so"),
                           QStringLiteral("load wlt library error /nonexistent/libwlt.so"),
                           QStringLiteral("resolveWltFromLibrary /nonexistent/libwlt.so"),
                           QStringLiteral("load wlt library error /nonexistent/libwlt.so"),
                           QStringLiteral("wltUnpack function resolve error"),
                           QStringLiteral("resolveWltFromLibrary " WLT_LIBRARY), QStringLiteral("bound: unpack")}
            << QStringList{};
    }

    void bindings()
    {
        QFETCH(QString, scenario);
        QFETCH(QStringList, lines);
        QFETCH(QStringList, absent);
        QProcess child;
        // One merged stream lets a single search cover whatever the child writes, in its order.
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--scenario"), scenario});
        // False both when the child cannot be started and when it is still running after 60
        // seconds.
        QVERIFY(child.waitForFinished(60000));
        const QString output = QString::fromUtf8(child.readAll());
        // The exit code means something only after a normal exit, so a crash is ruled out first.
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, qPrintable(output));
        int from = 0;
        for (const QString &line : lines) {
            const int at = output.indexOf(line, from);
            QVERIFY2(at >= 0, qPrintable(QStringLiteral("missing (in order): %1\n%2").arg(line, output)));
            // The next search starts behind this match, which enforces the order and makes a line
            // listed twice, as in the photodec row, appear twice.
            from = at + line.size();
        }
        // The last expected line is the whole list of bound entry points.
        QVERIFY2(output.contains(lines.last() + QLatin1Char('\n')), qPrintable(output));
        // These are searched for in the whole output, wherever they might stand.
        for (const QString &text : absent)
            QVERIFY2(!output.contains(text), qPrintable(QStringLiteral("unexpected: %1\n%2").arg(text, output)));
    }
};

int main(int argc, char **argv)
{
    // Only the exact form "--scenario NAME" selects the child's role; other arguments go on to Qt
    // Test, so its usual options keep working.
    if (argc == 3 && qstrcmp(argv[1], "--scenario") == 0) {
        // The child needs an application object too, since the path of the library beside the
        // program comes from it.
        QCoreApplication app(argc, argv);
        return runScenario(QString::fromLatin1(argv[2]));
    }
    QCoreApplication app(argc, argv);
    TestVendorBinding test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_vendorbinding.moc"
