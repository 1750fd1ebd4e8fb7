// The penpad library as the signing program sees it: penpad-host loads libVontra_Sign.so under
// the hidraw testbed with a simulated pen pad, one process per scenario, with the library's own
// delays. The checks read its output, and the library's exports and dependencies.

#include "hostrun.h"

#include <QTextCodec>
#include <QtTest>

namespace {

using Run = HostRun;

// `withPad`: with-pad's options, the scenario runs under it.
Run run(const QString &scenario, const QString &model = QString(), const QStringList &withPad = {})
{
    QProcess p;
    QStringList args{QStringLiteral(PENPAD_LIBRARY), scenario};
    if (!model.isEmpty())
        args << model;
    Run r;
    if (withPad.isEmpty())
        runHost(p, QStringLiteral(PENPAD_HOST), args, &r);
    else
        runHost(p, QStringLiteral(WITH_PAD), withPad + QStringList{"--", QStringLiteral(PENPAD_HOST)} + args, &r);
    return r;
}

QString gbkHex(const char *text)
{
    return QTextCodec::codecForName("GBK")->fromUnicode(QString::fromUtf8(text)).toHex();
}

QString asciiHex(const QByteArray &text)
{
    return text.toHex();
}

}  // namespace

class TestPenpad : public QObject {
    Q_OBJECT

private slots:
    void withoutPad();
    void deviceInfo();
    void serialInGbk();
    void samples_data();
    void samples();
    void unloadWithAPadAttached();
    void exitWithARegistration_data();
    void exitWithARegistration();
    void exportsAndDependencies();
};

void TestPenpad::withoutPad()
{
    const Run r = run("nopad");
    QCOMPARE(r.exitCode, 0);
    // the GBK table, each text in a 512-byte field; an unknown code writes nothing
    QCOMPARE(r.value("error-1"), "0:" + gbkHex("设备不存在！") + ":512");
    QCOMPARE(r.value("error-2"), "0:" + gbkHex("无效的指针！") + ":512");
    QCOMPARE(r.value("error-3"), "0:" + gbkHex("设备类型错误！") + ":512");
    QCOMPARE(r.value("error431001"), "0:" + gbkHex("设备故障") + ":512");
    QCOMPARE(r.value("error431006"), "0:" + gbkHex("设备打开失败") + ":512");
    QCOMPARE(r.value("error431005"), "0:" + gbkHex("数据接收异常") + ":512");
    QCOMPARE(r.value("error0"), QStringLiteral("0:untouched:"));
    QCOMPARE(r.value("error7"), QStringLiteral("0:untouched:"));
    QCOMPARE(r.value("errornull"), QStringLiteral("0"));
    QCOMPARE(r.value("threadsaftererror"), QStringLiteral("0"));  // GetErrorMessage starts no worker
    QCOMPARE(r.value("status"), QStringLiteral("431006"));
    QCOMPARE(r.value("threadsafterstatus"), QStringLiteral("1"));
    QCOMPARE(r.value("info"), QStringLiteral("-1"));
    QCOMPARE(r.value("untouched"), QStringLiteral("abababababababab"));
    QCOMPARE(r.value("nullinfo"), QStringLiteral("-2"));
    QCOMPARE(r.value("unsupported"), QStringLiteral("-3,-3,-3,-3"));
    QCOMPARE(r.value("nullcallbacks"), QStringLiteral("-2,-2,-2,-2"));
}

void TestPenpad::deviceInfo()
{
    const Run r = run("info", "pen4");
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.value("status"), QStringLiteral("0"));
    QCOMPARE(r.value("info"), QStringLiteral("0"));
    QCOMPARE(r.value("full.texts"), asciiHex(QByteArray("Quildo\0", 7)) + "|" + asciiHex(QByteArray("QNB50\0", 6)) + "|"
                                        + asciiHex(QByteArray("0.3.0.4\0", 8)));
    QCOMPARE(r.value("full.kept"), QStringLiteral("111"));  // the bytes behind each NUL are the caller's
    QCOMPARE(r.value("full.range"), QStringLiteral("0,0,30000,20000"));
    QCOMPARE(r.value("full.pressure"), QStringLiteral("2047"));
    QCOMPARE(r.value("full.reserved"), QStringLiteral("0"));
    QCOMPARE(r.value("full.ids"), QStringLiteral("05af:0061"));
    const QString serial = asciiHex(QByteArray("PEN4-0000042").leftJustified(20, '\0'));
    QCOMPARE(r.value("full.serial"), serial);
    // maxPressure preset to 1056840: the pressure range only
    QCOMPARE(r.value("pressureonly"), QStringLiteral("0"));
    QCOMPARE(r.value("part.texts"), QStringLiteral("ababababababab|abababababab|abababababababab"));
    QCOMPARE(r.value("part.range"), QStringLiteral("0,0,0,0"));
    QCOMPARE(r.value("part.pressure"), QStringLiteral("2047"));
    QCOMPARE(r.value("part.reserved"), QStringLiteral("85"));
    QCOMPARE(r.value("part.ids"), QStringLiteral("abab:abab"));
    QCOMPARE(r.value("part.serial"), serial);
}

void TestPenpad::serialInGbk()
{
    // Every text of the library reaches the host in one code page, GBK: the error texts and the
    // serial of a kind-3 pad given as Chinese characters, cut at the last whole one in 19 bytes.
    const Run r = run("info", "pen3a");
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.value("info"), QStringLiteral("0"));
    QByteArray serial = QTextCodec::codecForName("GBK")->fromUnicode(QString::fromUtf8("中文序列号中文序列"));
    QCOMPARE(serial.size(), 18);
    QCOMPARE(r.value("full.serial"), asciiHex(serial.leftJustified(20, '\0')));
}

void TestPenpad::samples_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<QStringList>("samples");
    // the stroke 100,200,300 / 21000,13000,0 / 5,6,1023 / 7,8,5000; pressure capped to the
    // pad's maximum except on kind 2, and its state 1 there, -1 elsewhere
    QTest::newRow("kind 1") << "pen1" << QStringList{"100,200,300,-1", "21000,13000,0,-1", "5,6,1023,-1", "7,8,1023,-1"};
    QTest::newRow("kind 2") << "pen2" << QStringList{"100,200,300,1", "21000,13000,0,1", "5,6,1023,1", "7,8,904,1"};
    QTest::newRow("kind 3") << "pen3" << QStringList{"100,200,300,-1", "21000,13000,0,-1", "5,6,1023,-1", "7,8,1023,-1"};
    QTest::newRow("kind 3, composite") << "pen3a" << QStringList{"100,200,300,-1", "21000,13000,0,-1", "5,6,1023,-1", "7,8,1023,-1"};
    QTest::newRow("kind 4") << "pen4" << QStringList{"100,200,300,-1", "21000,13000,0,-1", "5,6,1023,-1", "7,8,1023,-1"};
}

void TestPenpad::samples()
{
    QFETCH(QString, model);
    QFETCH(QStringList, samples);
    const Run r = run("samples", model);
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.value("register"), QStringLiteral("0"));
    QCOMPARE(r.value("unregister"), QStringLiteral("0"));
    QCOMPARE(r.values("sample"), samples);
}

void TestPenpad::unloadWithAPadAttached()
{
    const Run r = run("unload", "pen4");
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.value("samples"), QStringLiteral("1"));
    QCOMPARE(r.value("threadsloaded"), QStringLiteral("1"));
    QCOMPARE(r.value("threadsunloaded"), QStringLiteral("0"));  // the worker was joined, not left
    QCOMPARE(r.value("padopen"), QStringLiteral("0"));
    qInfo("unloading took %s ms", qPrintable(r.value("unloadms")));
}

void TestPenpad::exitWithARegistration_data()
{
    QTest::addColumn<QString>("model");
    QTest::newRow("kind 1") << "pen1";
    QTest::newRow("kind 4") << "pen4";
}

void TestPenpad::exitWithARegistration()
{
    // The signing program returns from main with its callback registered while the pad (with-pad's,
    // still attached) sends points: the worker is stopped and joined, and the program ends normally.
    QFETCH(QString, model);
    QTemporaryDir dir;
    QFile stroke(dir.filePath("stroke.txt"));
    QVERIFY(stroke.open(QIODevice::WriteOnly));
    for (int i = 0; i < 300; ++i)
        stroke.write(QStringLiteral("%1 %2 100\ndelay 10\n").arg(i).arg(2 * i).toLatin1());
    stroke.close();
    const Run r = run("exit", QString(), {"--pad", model, "--stroke", stroke.fileName()});
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.value("register"), QStringLiteral("0"));
    QCOMPARE(r.value("got"), QStringLiteral("1"));
}

void TestPenpad::exportsAndDependencies()
{
    QProcess nm;
    nm.start("nm", {"-D", "--defined-only", QStringLiteral(PENPAD_LIBRARY)});
    QVERIFY(nm.waitForFinished(60000));
    QStringList names;
    for (const QString &line : QString(nm.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts))
        names << line.section(' ', -1);
    names.sort();
    QCOMPARE(names, QStringList({"GetDeviceInfo", "GetDeviceStatus", "GetErrorMessage", "GetScreenDeviceInfo",
                                 "RegisterDeviceStatusCallBack", "RegisterTouchInfoCallBack", "SetButtonPosition",
                                 "SetCmdToDevice", "SetStringToDevice", "UnregisterDeviceStatusCallBack",
                                 "UnregisterTouchInfoCallBack"}));
    QProcess readelf;
    readelf.start("readelf", {"-d", QStringLiteral(PENPAD_LIBRARY)});
    QVERIFY(readelf.waitForFinished(60000));
    QStringList needed;
    for (const QString &line : QString(readelf.readAllStandardOutput()).split('\n'))
        if (line.contains("(NEEDED)"))
            needed << line.section('[', 1).section(']', 0, 0);
    // The C and C++ runtimes only, never Qt: which of them a linker records (libm and libgcc_s come
    // with libstdc++, and GCC's --as-needed drops what is not called) is the toolchain's choice.
    const QStringList runtimes({"libc.so.6", "libgcc_s.so.1", "libm.so.6", "libstdc++.so.6"});
    QVERIFY(needed.contains("libc.so.6"));
    for (const QString &library : needed)
        QVERIFY2(runtimes.contains(library), qPrintable(library));
}

QTEST_GUILESS_MAIN(TestPenpad)
#include "tst_penpad.moc"
