// facecheck's library load, each case in a process of its own: a copy of this test program in a
// fresh directory (the program's own directory, where the library is looked for first), started
// with "--probe" in a working directory of the case's choosing, LD_LIBRARY_PATH unset unless the
// case puts the library on the loader's search path.
#include "mainwindow.h"

#include <QApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QtTest>

#include <cstdio>
#include <cstring>

namespace {

// The probe: builds the window (which loads), reports what it shows, then loads a second time.
int probe(int argc, char **argv)
{
    // Declared before the window's block, so the application outlives the window, as widgets
    // require.
    QApplication app(argc, argv);
    bool first = false;
    QString shown;
    {
        MainWindow window;
        // Read before the second load, so the text shows the outcome of the constructor's load
        // alone.
        shown = window.findChild<QTextEdit *>(QStringLiteral("textEdit"))->toPlainText();
        first = hwFaceJudgeLibrary.isLoaded();
        // Asked only after a successful load; otherwise no "second:" line is printed and the
        // parent keeps -1.
        if (first)
            std::printf("second:%d\n", window.resolveHWFaceJudge() ? 1 : 0);
    }
    // Base64 keeps a text with line breaks on one output line, which the parent's line-by-line
    // parsing needs.
    std::printf("loaded:%d\ntext:%s\n", first ? 1 : 0, shown.toUtf8().toBase64().constData());
    // A failed load still exits with 0. The outcome is in the "loaded:" line, and another exit
    // code means the probe itself went wrong.
    return 0;
}

struct ProbeResult {
    // Stays -1 when the copy fails, the probe times out or it crashes, so an early return from run
    // cannot pass for a good result.
    int exitCode = -1;
    bool loaded = false;
    int second = -1; // -1: not asked
    QString text;
    // The probe's standard error, where the tests count the load messages.
    QString messages;
};

} // namespace

// Each row names a place for the library; run sets that place up, starts the probe and turns its
// output into a ProbeResult, which failures and loads then judge. A new process per row matters
// because a library once loaded could hide the outcome of the next search.
class TestFacecheck : public QObject {
    Q_OBJECT

    enum Place { Nowhere, BesideProgram, GarbageBesideProgram, WorkingDirectoryOnly, LoaderSearchPath };

    ProbeResult run(Place place)
    {
        ProbeResult r;
        // Three separate directories, so that the library can be put in exactly one of the places
        // in question. They are removed when run returns.
        QTemporaryDir programDir;
        QTemporaryDir workDir;
        QTemporaryDir searchDir;
        // Running a copy makes the fresh directory the program's own, so nothing lying beside the
        // real test program can be found by accident.
        const QString program = programDir.filePath(QStringLiteral("facecheck-probe"));
        if (!QFile::copy(QCoreApplication::applicationFilePath(), program))
            return r;
        const QString stub = QStringLiteral(FACE_STUB_PATH);
        const QString name = QStringLiteral("libHWFaceJudge.so");
        switch (place) {
        case Nowhere:
            break;
        case BesideProgram:
            QFile::copy(stub, programDir.filePath(name));
            break;
        // The braces also close the file: f is destroyed at the end of the case, which flushes the
        // 4096 bytes before the probe starts.
        case GarbageBesideProgram: {
            QFile f(programDir.filePath(name));
            f.open(QIODevice::WriteOnly);
            f.write(QByteArray(4096, 'x'));
            break;
        }
        case WorkingDirectoryOnly:
            QFile::copy(stub, workDir.filePath(name));
            break;
        case LoaderSearchPath:
            QFile::copy(stub, searchDir.filePath(name));
            break;
        }

        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Removed first for every case, so that a path inherited from the caller cannot supply a
        // library; only LoaderSearchPath sets it again.
        env.remove(QStringLiteral("LD_LIBRARY_PATH"));
        if (place == LoaderSearchPath)
            env.insert(QStringLiteral("LD_LIBRARY_PATH"), searchDir.path());
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(workDir.path());
        p.start(program, {QStringLiteral("--probe")});
        if (!p.waitForFinished(60000)) {
            // The second wait collects the killed process before p is destroyed.
            p.kill();
            p.waitForFinished();
            return r;
        }
        r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.messages = QString::fromUtf8(p.readAllStandardError());
        // Lines may come in any order, and unknown ones are skipped, as is the empty piece after
        // the last line break. The prefix lengths are 7 for "loaded:" and "second:" and 5 for
        // "text:".
        for (const QByteArray &line : p.readAllStandardOutput().split('\n')) {
            if (line.startsWith("loaded:"))
                r.loaded = line.mid(7) == "1";
            else if (line.startsWith("second:"))
                r.second = line.mid(7).toInt();
            else if (line.startsWith("text:"))
                r.text = QString::fromUtf8(QByteArray::fromBase64(line.mid(5)));
        }
        return r;
    }

private slots:
    void failures_data();
    void failures();
    void loads_data();
    void loads();
};

void TestFacecheck::failures_data()
{
    QTest::addColumn<int>("place");
    QTest::newRow("absent") << int(Nowhere);
    QTest::newRow("garbage under the library's name") << int(GarbageBesideProgram);
    QTest::newRow("only in the working directory") << int(WorkingDirectoryOnly);
}

void TestFacecheck::failures()
{
    QFETCH(int, place);
    const ProbeResult r = run(Place(place));
    // Checked first, because loaded is false by default and the next check would also hold for a
    // probe that never ran.
    QVERIFY2(r.exitCode == 0, qPrintable(r.messages));
    QVERIFY(!r.loaded);
    const QStringList lines = r.text.split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().startsWith(QLatin1String("LoadLibrary failed ")), qPrintable(r.text));
    // The loader's own error text follows, naming the library.
    QVERIFY2(lines.first().contains(QLatin1String("HWFaceJudge")), qPrintable(r.text));
    // Exactly once: the probe does not try again after a failed first load, so a second message
    // would mean the window itself had tried twice.
    QCOMPARE(r.messages.count(QStringLiteral("LoadLibrary failed - ")), 1);
}

void TestFacecheck::loads_data()
{
    QTest::addColumn<int>("place");
    QTest::newRow("beside the program") << int(BesideProgram);
    QTest::newRow("on the loader's search path") << int(LoaderSearchPath);
}

void TestFacecheck::loads()
{
    QFETCH(int, place);
    const ProbeResult r = run(Place(place));
    QVERIFY2(r.exitCode == 0, qPrintable(r.messages));
    QVERIFY2(r.loaded, qPrintable(r.messages));
    QCOMPARE(r.text, QString());
    // The repeated call must report success too, and the message counted next shows that it found
    // the library already resolved.
    QCOMPARE(r.second, 1);
    QCOMPARE(r.messages.count(QStringLiteral("resolveHWFaceJudge already resolved")), 1);
    QVERIFY(!r.messages.contains(QLatin1String("LoadLibrary failed")));
}

int main(int argc, char **argv)
{
    // Decided before any application object exists, since the probe needs a QApplication for its
    // window while the test run manages with a QCoreApplication. Both roles share one executable
    // because run copies and starts this very program.
    if (argc > 1 && std::strcmp(argv[1], "--probe") == 0)
        return probe(argc, argv);
    QCoreApplication app(argc, argv);
    TestFacecheck test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_facecheck.moc"
