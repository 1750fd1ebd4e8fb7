// The inkpad library as the signing program sees it: inkpad-host loads libVontra_Sign.so from a
// temporary folder with its deployment files (model table, key file), under the hidraw testbed
// with the pad simulator, one process per scenario. The checks read its output and the
// library's log files.

#include "hostrun.h"
#include "padkeys.h"

#include <QtTest>

namespace {

// The table makeLibDir() writes beside each library copy. The limits stand as minX,maxX,minY,maxY,
// while the tests expect ranges as minX,minY,maxX,maxY. The INK rows say 2048 for the pressure
// where discovery() expects 1024 of ink10 and ink14, which tells the pad's own answer from the
// table's. The last row has an empty model name on purpose: discovery() expects it back empty.
const char *const kModels =
    "# VID,PID,screen width,screen height,minX,maxX,minY,maxY,maxPressure,vendor,model,encrypted\n"
    "0x0B57,0x9016,800,480,0,4095,0,4095,2048,Quildo,PLAIN-1,0\n"
    "0x0543,0xE010,800,480,0,10000,0,6000,2048,Quildo,INK-10,0\n"
    "0x0543,0xE014,800,480,0,10000,0,6000,2048,Quildo,INK-14,0\n"
    "0x0543,0xE034,800,480,0,10000,0,6000,2048,Quildo,INK-34,0\n"
    "0x0543,0xE101,800,480,0,10000,0,6000,2048,Quildo,INK-SM4,1\n"
    "0x0543,0xE102,800,480,0,10000,0,6000,2048,Quildo,,1\n";

// What the host printed, plus the two log files of that run.
struct Run : HostRun {
    QString apiLog, sdkLog;
};

// A file that cannot be opened reads as an empty string, so a log that was never written passes an
// isEmpty() check, as secureChannel() needs.
QString readText(const QString &file)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The samples expected as x,y,pressure,state where the pad's layout carries the full values. The
// second one exceeds 16 bits in both coordinates, so a layout that cuts them is noticed.
const QStringList kFullStroke = {"100,200,300,0", "70000,131077,1,0", "4000,3000,0,0", "1,2,1023,0", "5,6,7,0"};

}  // namespace

// Runs each scenario in a process of its own through run() and checks the printed values and the
// logs. Qt Test calls initTestCase() first, which makes the keys and the library folder the other
// tests rely on, then the slots in their declared order, each once per row of its _data slot.
class TestInkpad : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void withoutPad();
    void modelTableFiles();
    void discovery_data();
    void discovery();
    void firstSuitableCollectionIsSelected();
    void featureAnswers();
    void reportsOver256BytesAreNotOpened();
    void reading_data();
    void reading();
    void secureChannel_data();
    void secureChannel();
    void foreignOrMissingKeysFailTheChannel();
    void stopProtocol();
    void unplugWhileReading();
    void withPadAndStrokeFile();
    void leavingWithARegistration_data();
    void leavingWithARegistration();
    void callbackInFlight_data();
    void callbackInFlight();
    void exportsAndDependencies();

private:
    QString makeLibDir(const QString &name, const QString &keysFrom, const QString &padKeysFrom);
    Run run(const QString &libDir, const QString &scenario, const QString &arg = QString());

    QTemporaryDir tmp_;
    // The usual library folder, with keysA on both the library's and the pad's side. Tests that
    // need other files make their own folder and leave this one unchanged.
    QString lib_;
    // run() uses it whenever it is not empty, so a test sets it just before its run and clears it
    // right after.
    QStringList wrapper_;  // with-pad's options, when a scenario runs under it
    // Numbers the state folders, so no two runs share their logs.
    int runs_ = 0;
};

// Builds a deployment folder and returns its path. An empty keysFrom or padKeysFrom leaves that
// key file out. QFile::copy does not overwrite, so a name used again keeps its first library and
// keys, and only the model table is written anew; different keys therefore need a different name.
QString TestInkpad::makeLibDir(const QString &name, const QString &keysFrom, const QString &padKeysFrom)
{
    const QString dir = tmp_.path() + "/" + name;
    // Creates the folder itself as well as padside, so it has to come before the copies.
    QDir().mkpath(dir + "/padside");
    QFile::copy(QStringLiteral(INKPAD_LIBRARY), dir + "/libVontra_Sign.so");
    QFile models(dir + "/inkpad-models.txt");
    models.open(QIODevice::WriteOnly);
    models.write(kModels);
    models.close();
    if (!keysFrom.isEmpty())
        QFile::copy(keysFrom + "/inkpad.key", dir + "/inkpad.key");
    if (!padKeysFrom.isEmpty())
        QFile::copy(padKeysFrom + "/pad.key", dir + "/padside/pad.key");
    return dir;
}

void TestInkpad::initTestCase()
{
    QVERIFY(tmp_.isValid());
    // Two independent key sets: a library with keysB facing a pad with keysA gives the mismatch
    // the refusal tests need.
    for (const char *k : {"keysA", "keysB"}) {
        QDir().mkpath(tmp_.path() + "/" + k);
        std::string error;
        QVERIFY2(padsim::generateKeys((tmp_.path() + "/" + k).toStdString(), &error), error.c_str());
    }
    lib_ = makeLibDir("lib", tmp_.path() + "/keysA", tmp_.path() + "/keysA");
}

// Runs one scenario to its end and collects output and logs. It checks nothing itself; the exit
// code is left to the caller.
Run TestInkpad::run(const QString &libDir, const QString &scenario, const QString &arg)
{
    // A fresh folder for each run, because several tests count log lines and would otherwise count
    // those of earlier runs too.
    const QString state = tmp_.path() + "/state" + QString::number(++runs_);
    QDir().mkpath(state);
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Sends the library's logs into this run's folder, where they are read back below.
    env.insert("XDG_STATE_HOME", state);
    // whole stacks, so that the suppressions can name OpenSSL's per-thread generator
    env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":fast_unwind_on_malloc=0");
    env.insert("LSAN_OPTIONS", "suppressions=" SOURCE_DIR "/lsan.supp");
    p.setProcessEnvironment(env);
    QStringList args{libDir, scenario};
    if (!arg.isEmpty())
        args << arg;
    Run r;
    // What follows "--" is the command with-pad is to run, so the host and its arguments go behind
    // the wrapper's own options.
    if (!wrapper_.isEmpty())
        runHost(p, QStringLiteral(WITH_PAD), wrapper_ + QStringList{"--", QStringLiteral(INKPAD_HOST)} + args, &r);
    else
        runHost(p, QStringLiteral(INKPAD_HOST), args, &r);
    r.apiLog = readText(state + "/vonsignlog/marvok.log");
    r.sdkLog = readText(state + "/marvoklog/marvok.log");
    return r;
}

void TestInkpad::withoutPad()
{
    const Run r = run(lib_, "nopad");
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.value("status"), QString("2"));
    QCOMPARE(r.value("info"), QString("2"));
    QCOMPARE(r.value("untouched"), QString("1"));
    QCOMPARE(r.value("nullinfo"), QString("-2"));
    // The part before the colon is the call's return value, the rest is the text it wrote. Codes
    // 0, 7 and -2 share the text for unknown errors.
    QCOMPARE(r.value("error0"), QString("0:未知的错误"));
    QCOMPARE(r.value("error1"), QString("0:设备没有正确连接到电脑"));
    QCOMPARE(r.value("error2"), QString("0:设备没有正确连接到电脑"));
    QCOMPARE(r.value("error3"), QString("0:系统资源错误"));
    QCOMPARE(r.value("error7"), QString("0:未知的错误"));
    QCOMPARE(r.value("error-2"), QString("0:未知的错误"));
    QCOMPARE(r.value("errornull"), QString("0"));
    QCOMPARE(r.value("statuscb"), QString("0,0"));
    QCOMPARE(r.value("noops"), QString("0,0,0"));
    QCOMPARE(r.value("close"), QString("0"));
    QCOMPARE(r.value("open"), QString("1"));
    // Registering reports 0 even without a pad; the failure shows in the log, as the "DataThread,
    // ERROR" line checked below.
    QCOMPARE(r.value("register"), QString("0"));
    QCOMPARE(r.value("unregister"), QString("0"));
    QCOMPARE(r.value("statuscalled"), QString("0"));
    for (const char *line : {"  GetDeviceStatus-, FAIL!!! DEVICE NOT FOUND", "[ CLOSE DEVICE ][-] NONE",
                             "[ OPEN DEVICE ][-] FAIL!!!", "  DataThread, ERROR", "  UnregisterTouchInfoCallBack-, success"})
        QVERIFY2(r.apiLog.contains(line), line);
}

void TestInkpad::modelTableFiles()
{
    const QString dir = makeLibDir("nomodels", tmp_.path() + "/keysA", tmp_.path() + "/keysA");
    // makeLibDir() always writes the table, so the missing file has to be produced by removing it.
    QVERIFY(QFile::remove(dir + "/inkpad-models.txt"));
    const Run r = run(dir, "discover", "ink34");
    QCOMPARE(r.value("status"), QString("2"));
    QCOMPARE(r.value("info"), QString("2"));
    QCOMPARE(r.apiLog.count("inkpad-models.txt missing"), 1);  // once per process

    // a table file of any size is read up to its first 64 KiB
    QFile big(dir + "/inkpad-models.txt");
    QVERIFY(big.open(QIODevice::WriteOnly));
    // The only entry comes first, so it lies within the part that is read.
    big.write("0x0543,0xE034,800,480,0,10000,0,6000,2048,Quildo,INK-34,0\n");
    // 4000 lines of 58 bytes make 232000 bytes, well beyond 64 KiB.
    for (int i = 0; i < 4000; ++i)
        big.write("# padding padding padding padding padding padding padding\n");
    big.close();
    const Run large = run(dir, "discover", "ink34");
    QCOMPARE(large.value("status"), QString("0"));
    QCOMPARE(large.value("info.model"), QString("INK-34"));
}

void TestInkpad::discovery_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("range");
    QTest::addColumn<QString>("pressure");
    QTest::addColumn<QString>("ids");
    // Whether the pad is asked for its limits by feature reports; if not, range and pressure come
    // from the table.
    QTest::addColumn<bool>("queried");
    QTest::newRow("plain pad: no feature exchange") << "plain" << "PLAIN-1" << "0,0,4095,4095" << "2048" << "0b57:9016" << false;
    QTest::newRow("16-bit limits, 1023 to 1024") << "ink10" << "INK-10" << "0,0,10000,6000" << "1024" << "0543:e010" << true;
    // The table gives this pad 10000 by 6000, so these limits can only come from its answer. They
    // also exceed 65535, which 16-bit fields could not carry.
    QTest::newRow("feature length 5: 32-bit limits") << "ink14" << "INK-14" << "0,0,150000,90000" << "1024" << "0543:e014" << true;
    QTest::newRow("2047 to 2048, empty model") << "aes" << "" << "0,0,10000,6000" << "2048" << "0543:e102" << true;
}

void TestInkpad::discovery()
{
    QFETCH(QString, model);
    QFETCH(QString, name);
    QFETCH(QString, range);
    QFETCH(QString, pressure);
    QFETCH(QString, ids);
    QFETCH(bool, queried);
    const Run r = run(lib_, "discover", model);
    QCOMPARE(r.value("status"), QString("0"));
    QCOMPARE(r.value("info"), QString("0"));
    QCOMPARE(r.value("info.vendor"), QString("Quildo"));
    QCOMPARE(r.value("info.model"), name);
    QCOMPARE(r.value("info.version"), QString("1.0.2.1"));
    QCOMPARE(r.value("info.range"), range);
    QCOMPARE(r.value("info.pressure"), pressure);
    QCOMPARE(r.value("info.reserved"), QString("0"));
    QCOMPARE(r.value("info.ids"), ids);
    QCOMPARE(r.value("info.serial"), QString("00000000"));
    // the limits are asked once, by the first GetDeviceStatus that succeeds
    QCOMPARE(r.value("features") != "0", queried);
    // Status and info are both asked for, yet the pad is logged once: the second call does not
    // repeat the query. Compare featureAnswers(), where failed queries raise the count.
    QCOMPARE(r.apiLog.count("VID: 0x"), 1);
    QCOMPARE(r.apiLog.contains("MAX_X="), queried);
    // Opening and closing both happen twice and return 0 each time.
    QCOMPARE(r.values("open"), QStringList({"0", "0"}));
    QCOMPARE(r.values("close"), QStringList({"0", "0"}));
    QCOMPARE(r.apiLog.count("[ OPEN DEVICE ][-] SUCCESS"), 2);
    // One close ended an open pad, the other found none open; both still count as success for the
    // caller.
    QVERIFY(r.apiLog.contains("[ CLOSE DEVICE ][-] OK\n") && r.apiLog.contains("[ CLOSE DEVICE ][-] NONE\n"));
}

void TestInkpad::firstSuitableCollectionIsSelected()
{
    // before it: a matching pad with a foreign usage page and one without feature reports
    const Run r = run(lib_, "choice");
    QCOMPARE(r.value("status"), QString("0"));
    // The ids of the INK-10 row, which show that the search went past the unsuitable entries
    // instead of stopping at the first known pad.
    QCOMPARE(r.value("info.ids"), QString("0543:e010"));
}

void TestInkpad::featureAnswers()
{
    // failed queries keep the table's limits, clear the pad's cipher mark and are asked again
    const Run failing = run(lib_, "features", "fail");
    QCOMPARE(failing.values("status"), QStringList({"0", "0"}));
    // Exactly the INK-34 row of the table, pressure included, so nothing from the failed exchange
    // has slipped in.
    QCOMPARE(failing.value("info.range"), QString("0,0,10000,6000"));
    QCOMPARE(failing.value("info.pressure"), QString("2048"));
    QCOMPARE(failing.apiLog.count("VID: 0x0543, PID: 0xE034"), 4);  // both, the info and the thread
    QVERIFY(failing.apiLog.contains(" !!! [ReadFromUSB4] HidD_GetFeature failed"));
    QVERIFY(failing.apiLog.contains("  set mouse to ID2"));  // not enciphering

    // a 'V' in R2 marks an enciphering pad even with type 0; here the pad then refuses the type
    const Run zero = run(lib_, "features", "zerotype");
    // The limit is put together low byte first: R1 is 0 and R2 is 'V', 0x56, which gives 0x5600 or
    // 22016 for both axes.
    QCOMPARE(zero.value("info.range"), QString("0,0,22016,22016"));  // R1 0, R2 'V'
    QCOMPARE(zero.apiLog.count("VID: 0x0543, PID: 0xE034"), 2);  // once, and again after the registration
    QVERIFY(zero.apiLog.contains(" !!! [SetEncryptionType] response incorrect"));
    QVERIFY(zero.apiLog.contains("  DataThread, SetEncryptionType FAIL!!!"));
}

void TestInkpad::reportsOver256BytesAreNotOpened()
{
    const Run r = run(lib_, "hugereport");
    // The same status as with no pad at all: the oversized pad is passed over and the reason goes
    // to the log.
    QCOMPARE(r.value("status"), QString("2"));
    QVERIFY(r.apiLog.contains("input report of 301 bytes not supported"));
}

void TestInkpad::reading_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<QStringList>("samples");
    QStringList wrapped = kFullStroke;
    // Only the low 16 bits survive: 70000 - 65536 = 4464 and 131077 - 2 * 65536 = 5. The other
    // points fit and stay as they are.
    wrapped[1] = "4464,5,1,0";  // 16-bit layouts
    QStringList plain = wrapped;
    // The plain pad also loses the pressure of 1, so this sample reads 0 while the ink10 row keeps
    // it.
    plain[1] = "4464,5,0,0";  // raw pressure 00 20 reads as none
    QTest::newRow("plain") << "plain" << plain;
    QTest::newRow("10 bytes") << "ink10" << wrapped;
    QTest::newRow("14 bytes") << "ink14" << kFullStroke;
    QTest::newRow("34 bytes") << "ink34" << kFullStroke;
    QTest::newRow("SM4") << "sm4" << kFullStroke;
    QTest::newRow("AES-256") << "aes" << kFullStroke;
}

void TestInkpad::reading()
{
    QFETCH(QString, model);
    QFETCH(QStringList, samples);
    const Run r = run(lib_, "read", model);
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.value("register"), QString("0"));
    QCOMPARE(r.value("unregister"), QString("0"));
    QCOMPARE(r.values("sample"), samples);
    // The three ink models log the mouse switch and the two enciphering ones the SDK version; the
    // plain pad logs neither.
    QCOMPARE(r.apiLog.contains("  set mouse to ID2"), model.startsWith("ink"));
    QCOMPARE(r.apiLog.contains("SDK LIB VERSION: 1.0.0.15"), model == "sm4" || model == "aes");
}

void TestInkpad::secureChannel_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("samples");
    // An empty sdkLine is a check too: secureChannel() then requires the SDK log to be empty.
    QTest::addColumn<QString>("sdkLine");
    QTest::addColumn<QString>("apiLine");
    QTest::addColumn<QString>("acks");
    // The acknowledgements in order: seven of 145, then a closing 159. Other chunk sizes change
    // how many come before the last, as the rows for 48 and 16 bytes show.
    const QString eight = "145,145,145,145,145,145,145,159";
    QTest::newRow("certified early") << "early" << 5 << "" << "loop start" << eight;
    QTest::newRow("never certified") << "never" << 0 << " !!! [SendCertData] not certified ERROR"
                                     << "  DataThread, Certificate FAIL!!!" << "";
    QTest::newRow("data error") << "dataerror" << 0 << " !!! [SendCertData] DATA ERROR" << "Certificate FAIL!!!" << "";
    QTest::newRow("start not acknowledged") << "badstart" << 0 << " !!! [SendCertData] start not CMD_OK"
                                            << "Certificate FAIL!!!" << "";
    // The certificate has been accepted by now, so the failure is reported for the key step and
    // not for the certificate.
    QTest::newRow("key start not acknowledged") << "badkeystart" << 0 << " !!! [GetPointsKey] ACK error for ReadStart"
                                                << "  DataThread, GetKey FAIL!!!" << "";
    QTest::newRow("pad stops answering") << "stall" << 0 << " !!! [channel] no answer in 3000 ms"
                                         << "Certificate FAIL!!!" << "";
    // The log must name the cancelled read and not the 3000 ms timeout, which shows that
    // unregistering ends the wait early.
    QTest::newRow("unregistered while the pad stalls") << "stallstop" << 0 << " !!! [channel] read cancelled"
                                                      << "Certificate FAIL!!!" << "";
    QTest::newRow("48-byte chunks") << "chunk48" << 5 << "" << "loop start" << "145,145,145,145,145,159";
    // Fifteen times 145 and one 159, sixteen acknowledgements in all.
    QTest::newRow("16-byte chunks") << "chunk16" << 5 << "" << "loop start"
                                    << QString("145,").repeated(15) + "159";
    QTest::newRow("chunk over 256") << "chunk300" << 0 << " !!! [SendCertData] Open USB failed"
                                    << "Certificate FAIL!!!" << "";
}

void TestInkpad::secureChannel()
{
    QFETCH(QString, fault);
    QFETCH(int, samples);
    QFETCH(QString, sdkLine);
    QFETCH(QString, apiLine);
    QFETCH(QString, acks);
    const Run r = run(lib_, "channel", fault);
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.value("samples").toInt(), samples);
    // Rows that expect samples expect all five of kFullStroke, in order; a failing channel must
    // deliver none.
    if (samples)
        QCOMPARE(r.values("sample"), kFullStroke);
    QVERIFY2(sdkLine.isEmpty() ? r.sdkLog.isEmpty() : r.sdkLog.contains(sdkLine), qPrintable(r.sdkLog));
    QVERIFY2(r.apiLog.contains(apiLine), qPrintable(r.apiLog));
    QCOMPARE(r.value("acks"), acks);
    // Unregistering succeeds even when the thread has already given up on the channel.
    QCOMPARE(r.value("unregister"), QString("0"));
}

void TestInkpad::foreignOrMissingKeysFailTheChannel()
{
    // The library gets keysB while the pad keeps keysA. The scenario argument is "none", so the
    // keys alone cause the failure.
    const Run foreign = run(makeLibDir("foreign", tmp_.path() + "/keysB", tmp_.path() + "/keysA"), "channel", "none");
    QCOMPARE(foreign.value("samples"), QString("0"));
    QVERIFY(foreign.sdkLog.contains(" !!! [SendCertData] DATA ERROR"));
    QVERIFY(foreign.apiLog.contains("  DataThread, Certificate FAIL!!!"));

    // The empty first folder leaves inkpad.key out; the model table is still there, so the pad is
    // found and the run gets as far as the certificate.
    const Run missing = run(makeLibDir("nokeys", QString(), tmp_.path() + "/keysA"), "channel", "none");
    QCOMPARE(missing.value("samples"), QString("0"));
    QVERIFY(missing.sdkLog.contains("inkpad.key missing"));
    QVERIFY(missing.apiLog.contains("  DataThread, Certificate FAIL!!!"));
}

void TestInkpad::stopProtocol()
{
    const Run r = run(lib_, "stop", "ink34");
    QCOMPARE(r.values("register"), QStringList({"0", "0"}));
    // A further registration is refused with 3 while one is in place, and does not disturb the one
    // that holds.
    QCOMPARE(r.value("second"), QString("3"));
    QVERIFY(r.apiLog.contains("  RegisterTouchInfoCallBack-, fail"));
    QCOMPARE(r.values("unregister"), QStringList({"0", "0"}));
    QCOMPARE(r.value("got"), QString("1"));
    QCOMPARE(r.value("close"), QString("0"));
    // the waiting read was woken: the thread ended before the unregistration returned
    const int end = r.apiLog.indexOf("  DataThread-\n"), done = r.apiLog.indexOf("  UnregisterTouchInfoCallBack-, success");
    QVERIFY(end >= 0 && done > end);
    QVERIFY(r.apiLog.contains("[ CLOSE DEVICE ][-] NONE"));  // the unregistration closed the pad
}

void TestInkpad::unplugWhileReading()
{
    const Run r = run(lib_, "unplug", "ink34");
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.value("unregister"), QString("0"));
    QCOMPARE(r.value("status"), QString("2"));
    // Logged exactly once: the thread stops at the failed read instead of trying again on a pad
    // that is gone.
    QCOMPARE(r.apiLog.count("  DataThread, read failed"), 1);
}

void TestInkpad::withPadAndStrokeFile()
{
    // with-pad serves the enciphering pad with a stroke file; a garbled report (its cipher nibble
    // spoilt too) and a dropped one give no samples
    const QString stroke = tmp_.path() + "/stroke.txt";
    QFile f(stroke);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // "garble" and "drop" act on the point after them. Of the five points, 8 8 8 and 10 10 10 are
    // lost, which leaves the three samples expected below.
    f.write("# x y pressure\n100 200 300\ndelay 20\n5 6 7\ngarble\n8 8 8\ndrop\n10 10 10\ndelay 5\n9 9 9\n");
    f.close();
    // The pad is given keysA, the set lib_ was built with; other keys would fail the certificate
    // before any point came.
    wrapper_ = QStringList{"--pad", "sm4", "--keys", tmp_.path() + "/keysA", "--stroke", stroke};
    const Run r = run(lib_, "external", "3");
    // Cleared before the checks, because a failing QCOMPARE returns from the test at once and
    // would leave the wrapper set for the tests after it.
    wrapper_.clear();
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.value("status"), QString("0"));
    QCOMPARE(r.values("sample"), QStringList({"100,200,300,0", "5,6,7,0", "9,9,9,0"}));
}

void TestInkpad::leavingWithARegistration_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("libKeys");  // the keys beside the library; the pad has keysA
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<bool>("streaming");
    // Three rows for each way of leaving, six in all. The scenario name goes to the host
    // unchanged.
    for (const char *how : {"exit", "unload"}) {
        QTest::addRow("plain pad, %s", how) << "plain" << "keysA" << how << true;
        QTest::addRow("enciphering pad, %s", how) << "sm4" << "keysA" << how << true;
        // the thread has already ended on its own
        QTest::addRow("refused certificate, %s", how) << "sm4" << "keysB" << how << false;
    }
}

void TestInkpad::leavingWithARegistration()
{
    // The signing program returns from main, or unloads the library, while its callback is
    // registered and the pad sends points: the thread is stopped and joined first, and the
    // program ends normally.
    QFETCH(QString, model);
    QFETCH(QString, libKeys);
    QFETCH(QString, scenario);
    QFETCH(bool, streaming);
    const QString stroke = tmp_.path() + "/long-stroke.txt";
    QFile f(stroke);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // 300 points 10 ms apart last about 3 s, so the pad is still sending when the host leaves
    // after its first samples.
    for (int i = 0; i < 300; ++i)
        f.write(QStringLiteral("%1 %2 100\ndelay 10\n").arg(i).arg(2 * i).toLatin1());
    f.close();
    // The refused folder gets no pad key, since the pad is with-pad's and takes its key from
    // --keys. Both keysB rows use the same folder name, which works because their files are the
    // same.
    const QString dir = libKeys == "keysA" ? lib_ : makeLibDir("refused", tmp_.path() + "/" + libKeys, QString());
    wrapper_ = QStringList{"--pad", model, "--keys", tmp_.path() + "/keysA", "--stroke", stroke};
    const Run r = run(dir, scenario);
    wrapper_.clear();
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.value("register"), QString("0"));
    QCOMPARE(r.value("got"), streaming ? QString("1") : QString("0"));
    if (scenario == "unload")
        QCOMPARE(r.value("unloaded"), QString("1"));
    // With points streaming, the thread's closing line proves that it ran to its end before the
    // process did; with a refused certificate its failure line takes that place.
    QVERIFY2(r.apiLog.contains(streaming ? "  DataThread-\n" : "  DataThread, Certificate FAIL!!!"),
             qPrintable(r.apiLog));
}

void TestInkpad::callbackInFlight_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("unregistered") << "unregister";
    QTest::newRow("unloaded") << "unload";
}

void TestInkpad::callbackInFlight()
{
    // The host unregisters, or unloads the library, from another thread while its callback runs
    // on the reading thread: the call returns only after the callback has, and no callback comes
    // after it; the callback returns into code that is still loaded.
    QFETCH(QString, how);
    const QString stroke = tmp_.path() + "/inflight-stroke.txt";
    QFile f(stroke);
    QVERIFY(f.open(QIODevice::WriteOnly));
    for (int i = 0; i < 300; ++i)
        f.write(QStringLiteral("%1 %2 100\ndelay 10\n").arg(i).arg(2 * i).toLatin1());
    f.close();
    // The plain pad sets up no secure channel, so no keys are passed.
    wrapper_ = QStringList{"--pad", "plain", "--stroke", stroke};
    const Run r = run(lib_, "inflight", how);
    wrapper_.clear();
    QCOMPARE(r.value("register"), QString("0"));
    QCOMPARE(r.value("entered"), QString("1"));
    // Must be 0: had the call come back while the callback was still held, the host could have
    // dropped what the callback uses.
    QCOMPARE(r.value("returnedwhileheld"), QString("0"));
    QCOMPARE(r.value("latecalls"), QString("0"));
    QCOMPARE(r.value("stopped"), QString("1"));
    QCOMPARE(r.exitCode, 0);
    // Shows that the call really met a running callback. Without it, the run could pass although
    // the two never overlapped.
    QVERIFY2(r.apiLog.contains("  waiting for the touch callback to return"), qPrintable(r.apiLog));
    QVERIFY2(r.apiLog.contains("  DataThread-\n"), qPrintable(r.apiLog));
}

void TestInkpad::exportsAndDependencies()
{
    QProcess nm;
    // -D lists the dynamic symbols and --defined-only drops those the library merely imports,
    // which leaves its exports.
    nm.start("nm", {"-D", "--defined-only", QStringLiteral(INKPAD_LIBRARY)});
    QVERIFY(nm.waitForFinished(60000));
    QStringList names;
    // A line of nm reads address, type, name, so the part after the last space is the name.
    for (const QString &line : QString(nm.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts))
        names << line.section(' ', -1);
    // The expected list is in sorted order and compared as a whole, so an additional export fails
    // the test as surely as a missing one.
    names.sort();
    QCOMPARE(names, QStringList({"CloseDevice", "GetDeviceInfo", "GetDeviceStatus", "GetErrorMessage", "OpenDevice",
                                 "RegisterDeviceStatusCallBack", "RegisterTouchInfoCallBack", "SetButtonPosition",
                                 "SetCmdToDevice", "SetStringToDevice", "UnregisterDeviceStatusCallBack",
                                 "UnregisterTouchInfoCallBack"}));
    QProcess readelf;
    readelf.start("readelf", {"-d", QStringLiteral(INKPAD_LIBRARY)});
    QVERIFY(readelf.waitForFinished(60000));
    const QString dynamic = readelf.readAllStandardOutput();
    // OpenSSL and Crypto++ have to be linked dynamically, while no Qt library may appear: the
    // signing program must be able to load the library without one.
    QVERIFY(dynamic.contains("libcrypto.so") && dynamic.contains("libcrypto++.so"));
    QVERIFY2(!dynamic.contains("libQt"), qPrintable(dynamic));
}

// Makes a main with a QCoreApplication, so the test runs without a display.
QTEST_GUILESS_MAIN(TestInkpad)
#include "tst_inkpad.moc"
