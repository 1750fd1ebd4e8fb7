/*
 * Runs Recorder against a scripted adb program and hooks that stand in for the card reader, the
 * clock and the client socket. init() builds a new folder, script and Recorder for each test.
 * run() hands over one command, waits for commandDone and returns the reply that the send hook
 * stored. The tests then compare that reply with the adb log, the reader commands and the files on
 * both sides. Much of what they check is order, through copies of the adb log taken inside the
 * hooks.
 */
#include "service/features/recorder.h"
#include "tests/support/filemode.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QDeadlineTimer>
#include <QMutex>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QTest>

#include <sys/stat.h>

class RecorderTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void startSetsTheClockFirst();
    void stopFindsTheRecordingOfTheMinuteBefore();
    void stopGivesUpWhileTheDeviceStillConverts();
    void commandNotAcknowledged();
    void busyReader();
    void testFlowWaitsForTheConversionAndFetches();
    void testFlowStartDeletesEvenWithoutAcknowledgement();
    void testFlowWithoutAndroidDevice();
    void getNameListsEveryPath();
    void deviceOpenedBeforeAdb_data();
    void deviceOpenedBeforeAdb();
    void noReaderRunsNoAdb();
    void hostileClientPaths_data();
    void hostileClientPaths();
    void hostileAdbOutputIsUsedLineByLine();
    void fetchWithoutRecording();
    void missingAdb();
    void hangingAdbIsKilled();

private:
    QJsonObject run(const QString &text);
    QStringList adbLog() const;
    void script(const QString &extra = QString());
    void addRecording(const QString &name, qint64 size = 16);
    QString sdcard() const { return m_dir->filePath(QStringLiteral("sdcard")); }
    QString records() const { return m_dir->filePath(QStringLiteral("record")); }

    QScopedPointer<QTemporaryDir> m_dir;
    QScopedPointer<Recorder> m_recorder;
    // The clock the recorder sees. It stands still unless a test changes it, so names made from
    // the time are known in advance.
    QDateTime m_now;
    bool m_device = true;
    // What the reader hook answers; a test sets it before run().
    Recorder::Ack m_ack = Recorder::Ack::Acknowledged;
    // Values passed to the reader in order: 1 starts a recording, 0 stops it.
    QList<int> m_commands;
    // The adb log as it stood at the latest reader command, which proves what ran before it.
    QStringList m_logAtCommand;
    // One copy of the adb log per opening of the device, so the size also counts the openings.
    QList<QStringList> m_logAtOpen;
    // Written by the recorder's worker thread.
    mutable QMutex m_sentLock;
    QStringList m_sent;
    // Reads the count under the lock, since a push may arrive from the worker at the same moment.
    int sent() const
    {
        QMutexLocker lock(&m_sentLock);
        return m_sent.size();
    }
    QJsonObject lastSent() const
    {
        QMutexLocker lock(&m_sentLock);
        return m_sent.isEmpty() ? QJsonObject() : QJsonDocument::fromJson(m_sent.last().toUtf8()).object();
    }
};

void RecorderTest::init()
{
    m_dir.reset(new QTemporaryDir);
    QDir(m_dir->path()).mkpath(QStringLiteral("sdcard"));
    // Puts the scripted adb ahead of the system folders. It is set for each test because
    // missingAdb() replaces PATH.
    qputenv("PATH", qgetenv("CARDHUB_ADB_BIN") + ":/usr/bin:/bin");
    script();
    // Five seconds past 10:00, so a recording begun just before carries the previous minute, 0959,
    // in its name.
    m_now = QDateTime(QDate(2026, 12, 17), QTime(10, 0, 5));
    m_device = true;
    m_ack = Recorder::Ack::Acknowledged;
    m_commands.clear();
    m_logAtCommand.clear();
    m_logAtOpen.clear();
    m_sent.clear();
    Recorder::Hooks hooks;
    // An empty string means that the reader is there. Otherwise the hook returns the finished
    // error reply, built on the object it was given so that cmd is kept.
    hooks.deviceCheck = [this](QJsonObject &reply) {
        if (m_device)
            return QString();
        reply.insert(QStringLiteral("errorMsg"), QStringLiteral("设备未连接"));
        reply.insert(QStringLiteral("resultFalg"), QStringLiteral("10401"));
        reply.insert(QStringLiteral("status"), QStringLiteral("1"));
        return QString::fromUtf8(QJsonDocument(reply).toJson());
    };
    hooks.recorderCommand = [this](quint8 start) {
        m_commands << start;
        m_logAtCommand = adbLog();
        return m_ack;
    };
    hooks.openDevice = [this] { m_logAtOpen << adbLog(); };
    hooks.now = [this] { return m_now; };
    hooks.send = [this](QWebSocket *, const QString &text) {
        // This hook runs on the worker thread, while the test thread reads the list.
        QMutexLocker lock(&m_sentLock);
        m_sent << text;
    };
    m_recorder.reset(new Recorder(records(), hooks));
}

void RecorderTest::cleanup()
{
    // The recorder goes before the folder it works in.
    m_recorder.reset();
    m_dir.reset();
}

// Writes the settings of the scripted adb. Unlike a new folder, a second call in the same test
// leaves the adb log alone, so earlier calls stay in it.
void RecorderTest::script(const QString &extra)
{
    QFile f(m_dir->filePath(QStringLiteral("adb.script")));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QStringLiteral("sdcard=%1\nlog=%2\n%3\n")
                .arg(sdcard(), m_dir->filePath(QStringLiteral("adb.log")), extra)
                .toUtf8());
    // Set again on each call, as the folder, and with it the path, is new for each test.
    qputenv("CARDHUB_ADB_SCRIPT", f.fileName().toUtf8());
}

// Puts a file on the simulated device. Its size matters where the recorder works out a conversion
// time from the listing.
void RecorderTest::addRecording(const QString &name, qint64 size)
{
    QFile f(QDir(sdcard()).filePath(name));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(int(size), 'w'));
}

QStringList RecorderTest::adbLog() const
{
    QFile f(m_dir->filePath(QStringLiteral("adb.log")));
    // No log file means that adb has not run yet, and reads as an empty list.
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Sends one command through the worker, as the dispatcher does, and returns its reply.
QJsonObject RecorderTest::run(const QString &text)
{
    const QJsonObject request = QJsonDocument::fromJson(text.toUtf8()).object();
    // The reply starts with cmd filled in; the recorder adds its result to it.
    QJsonObject reply{{QStringLiteral("cmd"), request.value(QStringLiteral("cmd"))}};
    int done = 0;
    // The queued connection makes the lambda run on the test thread during qWait(), so the local
    // counter needs no lock.
    QMetaObject::Connection c =
        connect(m_recorder.data(), &Recorder::commandDone, this, [&done] { ++done; }, Qt::QueuedConnection);
    const int before = sent();
    m_recorder->handle(nullptr, request, reply);
    QDeadlineTimer deadline(60000);
    // The limit keeps a command that never finishes from blocking the run; the count check below
    // then decides the result.
    while (done == 0 && !deadline.hasExpired())
        QTest::qWait(5);
    // The lambda refers to a local variable and must not be called after this function returns.
    disconnect(c);
    // Exactly one message must have been sent. None or two give an empty object, which fails the
    // checks for expected fields.
    if (sent() != before + 1)
        return {};
    return lastSent();
}

void RecorderTest::startSetsTheClockFirst()
{
    QJsonObject r = run(QStringLiteral(R"({"cmd":"record","start":1})"));
    QCOMPARE(r.value("statuCode").toInt(-1), 0);
    QCOMPARE(r.value("errorMsg").toString(), QStringLiteral("成功"));
    QCOMPARE(m_commands, QList<int>{1});
    // The argument is month, day, hour, minute and year: 12 17 10 00 2026. Its presence in this
    // copy shows that the clock was set before the reader was told to start.
    QCOMPARE(m_logAtCommand, QStringList{QStringLiteral("shell date 121710002026")});

    r = run(QStringLiteral(R"({"cmd":"record","start":0})"));
    QCOMPARE(m_commands, (QList<int>{1, 0}));
    // Entry 0 is the date call of the start above; stopping must not add another.
    for (const QString &call : adbLog().mid(1))
        QVERIFY2(!call.contains(QLatin1String("date")), qPrintable(call));
}

void RecorderTest::stopFindsTheRecordingOfTheMinuteBefore()
{
    // Under 022 plain creation gives 0755 folders and 0644 files, so the owner-only modes checked
    // below must come from the recorder itself. The umask belongs to the whole process and has to
    // be put back.
    const mode_t umaskBefore = ::umask(022);
    // The guard also runs when a failed check returns early.
    const auto restoreUmask = qScopeGuard([umaskBefore] { ::umask(umaskBefore); });
    addRecording(QStringLiteral("rec_202612170959.wav"));
    const QJsonObject r = run(QStringLiteral(R"({"cmd":"record","start":0})"));
    QCOMPARE(r.value("statuCode").toInt(-1), 0);
    // The minute of the clock, 1000, is searched first and finds nothing, then 0959. The copy is
    // filed under the day and the minute that matched, not under the current one.
    QCOMPARE(adbLog(), (QStringList{QStringLiteral("shell find /mnt/sdcard -type f -name \"*202612171000*\""),
                                    QStringLiteral("shell find /mnt/sdcard -type f -name \"*202612170959*\""),
                                    QStringLiteral("pull /mnt/sdcard/rec_202612170959.wav ")
                                        + records() + QStringLiteral("/20261217/0959.wav")}));
    QFile copy(records() + QStringLiteral("/20261217/0959.wav"));
    QVERIFY(copy.exists());
    // On Unix Qt reports the rights of the owner and of the current user separately, so mode 0600
    // shows up as four flags when both are the same account.
    QCOMPARE(copy.permissions(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    // So are the folders that hold the recordings, under the umask most accounts have.
    QCOMPARE(filemode::of(records()), 0700);
    QCOMPARE(filemode::of(records() + QStringLiteral("/20261217")), 0700);
}

void RecorderTest::stopGivesUpWhileTheDeviceStillConverts()
{
    // The name matches the search for 1000, so the file is found, but it is marked as still
    // converting.
    addRecording(QStringLiteral("rec_202612171000_converting.wav"));
    const QJsonObject r = run(QStringLiteral(R"({"cmd":"record","start":0})"));
    QCOMPARE(r.value("statuCode").toInt(), -3);
    QCOMPARE(r.value("errorMsg").toString(), QStringLiteral("失败"));
    const QStringList log = adbLog();
    // The search is repeated a limited number of times: eleven find calls, no pull, then the reply
    // with -3.
    QCOMPARE(log.size(), 11);
    for (const QString &call : log)
        QVERIFY(call.startsWith(QLatin1String("shell find")));
}

void RecorderTest::commandNotAcknowledged()
{
    m_ack = Recorder::Ack::NotAcknowledged;
    QJsonObject r = run(QStringLiteral(R"({"cmd":"record","start":1})"));
    QCOMPARE(r.value("statuCode").toInt(), -3);
    // The clock has been set by the time the reader fails to acknowledge, so this one call remains
    // in the log.
    QCOMPARE(adbLog(), QStringList{QStringLiteral("shell date 121710002026")});
    r = run(QStringLiteral(R"({"cmd":"record_test","start":0})"));
    QCOMPARE(r.value("cmd").toString(), QStringLiteral("record_test"));
    // For record_test an unacknowledged stop still brings a reply, but one without errorMsg and
    // status.
    QVERIFY(!r.contains("errorMsg"));
    QVERIFY(!r.contains("status"));
}

void RecorderTest::busyReader()
{
    m_ack = Recorder::Ack::Busy;
    const QJsonObject r = run(QStringLiteral(R"({"cmd":"record_test","start":1})"));
    QCOMPARE(r.value("statuCode").toInt(), 164);
    QCOMPARE(r.value("errorMsg").toString(), QStringLiteral("设备忙"));
    // A busy reader ends the command before adb is used at all, so no recording on the device is
    // deleted.
    QVERIFY(adbLog().isEmpty());
}

void RecorderTest::testFlowWaitsForTheConversionAndFetches()
{
    // 5242880 bytes are 5 MiB, for which a wait of 4600 ms is announced, or 920 ms per MiB.
    addRecording(QStringLiteral("rec_202612171000.wav"), 5242880);
    const QJsonObject r = run(QStringLiteral(R"({"cmd":"record_test","start":0})"));
    QCOMPARE(r.value("errorMsg").toString(), QStringLiteral("等待设备文件转换时间:4600 ms"));
    QCOMPARE(r.value("status").toString(), QStringLiteral("0"));
    // The command has just its first answer here; the file is fetched after the announced wait.
    QCOMPARE(sent(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(sent(), 2, 60000);
    const QJsonObject push = lastSent();
    // The second message is a push and not a reply, so it has no cmd.
    QCOMPARE(push, (QJsonObject{{"errorMsg", QStringLiteral("成功")}, {"statuCode", 0}}));
    // The test flow stores the file directly in the record folder under its full time, without a
    // folder for the day.
    QVERIFY(QFile::exists(records() + QStringLiteral("/202612171000.wav")));
    QVERIFY(!QFile::exists(sdcard() + QStringLiteral("/rec_202612171000.wav")));
    // Removal from the device comes last, after the pull, so the recording exists in at least one
    // place throughout.
    QCOMPARE(adbLog().last(), QStringLiteral("shell rm /mnt/sdcard/rec_202612171000.wav"));
}

void RecorderTest::testFlowStartDeletesEvenWithoutAcknowledgement()
{
    m_ack = Recorder::Ack::NotAcknowledged;
    addRecording(QStringLiteral("a.wav"));
    addRecording(QStringLiteral("b.wav"));
    const QJsonObject r = run(QStringLiteral(R"({"cmd":"record_test","start":1})"));
    QCOMPARE(r.value("errorMsg").toString(), QStringLiteral("设备开始录音"));
    QCOMPARE(r.value("status").toString(), QStringLiteral("0"));
    // Both recordings are gone although the reader did not acknowledge the start, and the reply
    // still reports that recording has begun.
    QCOMPARE(QDir(sdcard()).entryList(QDir::Files), QStringList());
}

void RecorderTest::testFlowWithoutAndroidDevice()
{
    script(QStringLiteral("devices=0"));
    const QJsonObject r = run(QStringLiteral(R"({"cmd":"record_test","start":1})"));
    QCOMPARE(r.value("errorMsg").toString(), QStringLiteral("设备未插入"));
    QCOMPARE(r.value("resultFalg").toString(), QStringLiteral("-1"));
    // The device list is asked for first; with no device in it no further adb call follows.
    QCOMPARE(adbLog(), QStringList{QStringLiteral("devices")});
}

void RecorderTest::getNameListsEveryPath()
{
    addRecording(QStringLiteral("a.wav"));
    addRecording(QStringLiteral("b.wav"));
    const QJsonObject r = run(QStringLiteral(R"({"cmd":"record_getName"})"));
    // Each path is followed by a semicolon, the last one too.
    QCOMPARE(r.value("PathList").toString(), QStringLiteral("/mnt/sdcard/a.wav;/mnt/sdcard/b.wav;"));
    QCOMPARE(r.value("statuCode").toInt(-1), 0);
}

void RecorderTest::deviceOpenedBeforeAdb_data()
{
    QTest::addColumn<QString>("request");
    QTest::newRow("record_download") << QStringLiteral(R"({"cmd":"record_download","path":"/mnt/sdcard/a.wav"})");
    QTest::newRow("record_getName") << QStringLiteral(R"({"cmd":"record_getName"})");
    QTest::newRow("record_clear") << QStringLiteral(R"({"cmd":"record_clear","path":"/mnt/sdcard/a.wav"})");
}

void RecorderTest::deviceOpenedBeforeAdb()
{
    QFETCH(QString, request);
    addRecording(QStringLiteral("a.wav"));
    const QJsonObject r = run(request);
    QCOMPARE(r.value("statuCode").toInt(-1), 0);
    QCOMPARE(m_logAtOpen.size(), 1);
    // The log was still empty when the hook ran, so the device was opened before adb.
    QVERIFY(m_logAtOpen.first().isEmpty());
    QCOMPARE(adbLog().size(), 1);
}

void RecorderTest::noReaderRunsNoAdb()
{
    m_device = false;
    // Takes the list from the recorder itself, so a command added there is covered here without a
    // change.
    for (const QString &cmd : Recorder::commands()) {
        const QJsonObject r =
            run(QStringLiteral(R"({"cmd":"%1","start":1,"path":"/mnt/sdcard/a.wav"})").arg(cmd));
        QCOMPARE(r.value("resultFalg").toString(), QStringLiteral("10401"));
        QCOMPARE(r.value("cmd").toString(), cmd);
    }
    QVERIFY(adbLog().isEmpty());
    QVERIFY(m_commands.isEmpty());
    QVERIFY(m_logAtOpen.isEmpty());
}

void RecorderTest::hostileClientPaths_data()
{
    // Each row departs from the accepted form, a .wav file with a plain name directly in
    // /mnt/sdcard.
    QTest::addColumn<QString>("path");
    QTest::newRow("command after a semicolon") << QStringLiteral("/mnt/sdcard/a.wav;rm -rf /");
    QTest::newRow("climbs out") << QStringLiteral("/mnt/sdcard/../../etc/x.wav");
    QTest::newRow("blank") << QStringLiteral("/mnt/sdcard/a b.wav");
    QTest::newRow("glob") << QStringLiteral("/mnt/sdcard/*.wav");
    QTest::newRow("substitution") << QStringLiteral("/mnt/sdcard/$(reboot).wav");
    QTest::newRow("other folder") << QStringLiteral("/data/a.wav");
    QTest::newRow("not a recording") << QStringLiteral("/mnt/sdcard/a.txt");
    QTest::newRow("line break") << QStringLiteral("/mnt/sdcard/a.wav\nreboot");
    QTest::newRow("folder only") << QStringLiteral("/mnt/sdcard/.wav");
    QTest::newRow("empty") << QString();
}

void RecorderTest::hostileClientPaths()
{
    QFETCH(QString, path);
    for (const QString &cmd : {QStringLiteral("record_download"), QStringLiteral("record_clear")}) {
        // The request is built as an object so that the line break in one row is escaped properly
        // and reaches the recorder as part of the path.
        QJsonObject request{{"cmd", cmd}, {"path", path}};
        const QJsonObject r = run(QString::fromUtf8(QJsonDocument(request).toJson()));
        QCOMPARE(r.value("errorMsg").toString(), QStringLiteral("失败"));
        QCOMPARE(r.value("statuCode").toInt(), -3);
    }
    // The path is refused before any adb call, both for the download and for the deletion.
    QVERIFY(adbLog().isEmpty());

    // A good path goes through, as one argument.
    addRecording(QStringLiteral("a-1_x.wav"));
    QJsonObject r = run(QStringLiteral(R"({"cmd":"record_download","path":"/mnt/sdcard/a-1_x.wav"})"));
    QCOMPARE(r.value("statuCode").toInt(-1), 0);
    QVERIFY(r.value("Message").toString().contains(QLatin1String("1 file pulled")));
    // The local name comes from the clock, 10:00 on 17 December, and not from the name on the
    // device.
    QVERIFY(QFile::exists(records() + QStringLiteral("/20261217/1000.wav")));
    r = run(QStringLiteral(R"({"cmd":"record_clear","path":"/mnt/sdcard/a-1_x.wav"})"));
    QCOMPARE(r.value("statuCode").toInt(-1), 0);
    QVERIFY(!QFile::exists(sdcard() + QStringLiteral("/a-1_x.wav")));
}

void RecorderTest::hostileAdbOutputIsUsedLineByLine()
{
    QFile out(m_dir->filePath(QStringLiteral("find.out")));
    QVERIFY(out.open(QIODevice::WriteOnly));
    // Three lines that end in two carriage returns and a line feed. Just the middle one is a plain
    // recording path; the other two carry extra text and must be passed over, not cut down to a
    // path.
    out.write("; reboot\r\r\n/mnt/sdcard/rec_1000.wav\r\r\n/mnt/sdcard/x.wav && reboot\r\r\n");
    out.close();
    script(QStringLiteral("output.find=%1").arg(out.fileName()));
    // The path in the middle line needs a real file behind it, or the pull would have nothing to
    // copy.
    addRecording(QStringLiteral("rec_1000.wav"));
    const QJsonObject r = run(QStringLiteral(R"({"cmd":"record","start":0})"));
    QCOMPARE(r.value("statuCode").toInt(-1), 0);
    QCOMPARE(adbLog().last(), QStringLiteral("pull /mnt/sdcard/rec_1000.wav ") + records()
                                  + QStringLiteral("/20261217/1000.wav"));

    // The last path has no line end and still counts.
    QCOMPARE(Recorder::devicePaths(QStringLiteral("/mnt/sdcard/a.wav\r\r\n/mnt/sdcard/b.wav")),
             (QStringList{QStringLiteral("/mnt/sdcard/a.wav"), QStringLiteral("/mnt/sdcard/b.wav")}));
    qint64 size = -1;
    QVERIFY(!Recorder::listingSize(QStringLiteral("ls: No such file"), &size));
    // The number is too large for 64 bits. The line is still accepted as a listing, and the size
    // becomes 0 in place of the -1 set above.
    QVERIFY(Recorder::listingSize(QStringLiteral("-rw 1 root sdcard 99999999999999999999999 x"), &size));
    QCOMPARE(size, 0);
    // 2 to the power of 62 bytes would mean an endless wait, so the result stops at the maximum.
    QCOMPARE(Recorder::conversionWaitMs(Q_INT64_C(1) << 62), double(Recorder::kMaxConversionWaitMs));
}

void RecorderTest::fetchWithoutRecording()
{
    // Goes through the event system so that the call runs in the thread the recorder belongs to.
    QMetaObject::invokeMethod(m_recorder.data(), [this] { m_recorder->fetchRecordFile(); });
    QTRY_COMPARE_WITH_TIMEOUT(sent(), 1, 30000);
    const QJsonObject push = lastSent();
    QCOMPARE(push.value("statuCode").toInt(), -3);
    // With nothing listed there is neither a pull nor a deletion, just a push with -3.
    QCOMPARE(adbLog(), QStringList{QStringLiteral("shell ls /mnt/sdcard/*.wav")});
}

void RecorderTest::missingAdb()
{
    // With this PATH no adb can be started. The commands must still answer: an empty list here,
    // and no device plugged in below.
    qputenv("PATH", "/nonexistent");
    QJsonObject r = run(QStringLiteral(R"({"cmd":"record_getName"})"));
    QCOMPARE(r.value("PathList").toString(), QString());
    r = run(QStringLiteral(R"({"cmd":"record_test","start":1})"));
    QCOMPARE(r.value("errorMsg").toString(), QStringLiteral("设备未插入"));
}

void RecorderTest::hangingAdbIsKilled()
{
    script(QStringLiteral("hang=1"));
    // Far below the 60 seconds run() waits, so the recorder's own limit ends the hanging process
    // first.
    m_recorder->setAdbTimeoutMs(300);
    const QJsonObject r = run(QStringLiteral(R"({"cmd":"record_getName"})"));
    // An adb that was stopped counts as one without output: the command succeeds with an empty
    // list.
    QCOMPARE(r.value("statuCode").toInt(-1), 0);
    QCOMPARE(r.value("PathList").toString(), QString());
}

// The QCoreApplication made here supplies the event loop on which the queued commandDone in run()
// depends.
QTEST_GUILESS_MAIN(RecorderTest)
#include "tst_recorder.moc"
