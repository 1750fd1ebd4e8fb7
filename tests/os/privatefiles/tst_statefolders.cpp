// The state folders of installed programs under the umask 022: idstation keeps its log in
// ~/.local/state/idstation, and cardhub started by root by hand keeps its log (and its last
// portrait) in the service's state folder; each must be its owner's alone, made so or closed when
// an older version left it open. The folder systemd gives the service keeps the mode its unit
// sets. Each program runs as installed: in a private mount namespace of this test's own, a folder
// holding a copy of it is laid over the install directory of the build, and an empty folder over
// the state folder's parent, so that nothing outside the test's folders is written. Skips where no
// mount namespace can be made (it needs root).

#include "tests/support/filemode.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kInstallDir = QStringLiteral(INSTALL_BINDIR);
const QString kStateDir = QStringLiteral(STATE_DIR);

QString g_namespaceError; // empty once the install directory shows the test's own folder
QString g_binDir;         // that folder, as the test writes into it
QString g_stateParent;    // the folder laid over the state folder's parent

// Runs before any thread starts: a process whose threads share its file-system context cannot
// have a mount namespace of its own.
QString layOverInstallDir()
{
    if (!QFileInfo(kInstallDir).isDir())
        return QStringLiteral("%1 does not exist").arg(kInstallDir);
    if (::unshare(CLONE_NEWNS) != 0)
        return QStringLiteral("no private mount namespace (unshare: %1)").arg(QString::fromLocal8Bit(strerror(errno)));
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return QStringLiteral("mount --make-rprivate /: %1").arg(QString::fromLocal8Bit(strerror(errno)));
    char pattern[] = "/tmp/tst_statefolders-XXXXXX";
    if (!::mkdtemp(pattern))
        return QStringLiteral("mkdtemp: %1").arg(QString::fromLocal8Bit(strerror(errno)));
    g_binDir = QString::fromLocal8Bit(pattern);
    if (::mount(pattern, QFile::encodeName(kInstallDir).constData(), nullptr, MS_BIND, nullptr) != 0)
        return QStringLiteral("bind mount over %1: %2").arg(kInstallDir, QString::fromLocal8Bit(strerror(errno)));
    char statePattern[] = "/tmp/tst_statefolders-state-XXXXXX";
    if (!::mkdtemp(statePattern))
        return QStringLiteral("mkdtemp: %1").arg(QString::fromLocal8Bit(strerror(errno)));
    g_stateParent = QString::fromLocal8Bit(statePattern);
    const QString parent = QFileInfo(kStateDir).path();
    if (::mount(statePattern, QFile::encodeName(parent).constData(), nullptr, MS_BIND, nullptr) != 0)
        return QStringLiteral("bind mount over %1: %2").arg(parent, QString::fromLocal8Bit(strerror(errno)));
    return QString();
}

} // namespace

class TestStateFolders : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    mode_t m_umask = 0;

private slots:
    void initTestCase()
    {
        if (!g_namespaceError.isEmpty())
            QSKIP(qPrintable(g_namespaceError));
        QVERIFY(m_dir.isValid());
        m_umask = ::umask(022);
        for (const QString &program : {QStringLiteral(IDSTATION_BIN), QStringLiteral(CARDHUB_BIN)}) {
            const QString copy = g_binDir + '/' + QFileInfo(program).fileName();
            QVERIFY(QFile::copy(program, copy));
            QVERIFY(QFile::setPermissions(copy, QFile::permissions(copy) | QFile::ExeOwner));
        }
        // No log path: each logs into its state folder itself. No reader port: cardhub binds
        // nothing. No automatic reading: idstation reads nothing.
        for (const char *ini : {"idstation.ini", "cardhub.ini"}) {
            QFile f(g_binDir + '/' + ini);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("[log]\nmaxSeverity=5\n[reader]\nstartAutoRead=0\n");
        }
    }

    void cleanupTestCase()
    {
        ::umask(m_umask);
        if (!g_binDir.isEmpty()) {
            ::umount2(QFile::encodeName(kInstallDir).constData(), MNT_DETACH);
            QDir(g_binDir).removeRecursively();
        }
        if (!g_stateParent.isEmpty()) {
            ::umount2(QFile::encodeName(QFileInfo(kStateDir).path()).constData(), MNT_DETACH);
            QDir(g_stateParent).removeRecursively();
        }
    }

    void stateFolder_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<bool>("serviceDirectory"); // started by systemd with its STATE_DIRECTORY
        QTest::addColumn<int>("before");            // mode of the folder that stood before; 0: none
        QTest::addColumn<int>("after");
        QTest::newRow("idstation, made") << "idstation" << false << 0 << 0700;
        QTest::newRow("idstation, left open before") << "idstation" << false << 0755 << 0700;
        QTest::newRow("cardhub by root by hand, made") << "cardhub" << false << 0 << 0700;
        QTest::newRow("cardhub by root by hand, left open before") << "cardhub" << false << 0755 << 0700;
        QTest::newRow("cardhub by systemd") << "cardhub" << true << 0755 << 0755;
    }

    void stateFolder()
    {
        QFETCH(QString, program);
        QFETCH(bool, serviceDirectory);
        QFETCH(int, before);
        QFETCH(int, after);
        const QString caseDir = m_dir.filePath(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_'));
        const QString home = caseDir + "/home";
        QVERIFY(QDir().mkpath(home));
        // A runtime folder open to others is refused (Qt then falls back to one under /tmp that
        // every test's idstation shares, with its one-copy lock): it is the user's alone.
        QVERIFY(QDir().mkpath(caseDir + "/runtime"));
        QCOMPARE(::chmod(QFile::encodeName(caseDir + "/runtime").constData(), 0700), 0);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("XDG_STATE_HOME");
        env.remove("STATE_DIRECTORY");
        env.insert("HOME", home);
        env.insert("XDG_RUNTIME_DIR", caseDir + "/runtime");
        env.insert("QUILDO_SERVICE_DIR", caseDir + "/svc");
        env.insert("ASAN_OPTIONS", "detect_leaks=0");
        // The test runs as root: cardhub started by hand keeps its files where the unit would.
        const QString state = serviceDirectory          ? caseDir + "/service-state"
                              : program == "cardhub"    ? kStateDir
                                                        : home + "/.local/state/" + program;
        if (state == kStateDir)
            QDir(kStateDir).removeRecursively();
        if (serviceDirectory)
            env.insert("STATE_DIRECTORY", state);
        if (before) {
            QVERIFY(QDir().mkpath(state));
            QCOMPARE(::chmod(QFile::encodeName(state).constData(), mode_t(before)), 0);
        }
        const QString logFile = state + '/' + program + ".log";

        QProcess process;
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(caseDir);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setStandardOutputFile(caseDir + "/output.txt");
        const QStringList args = program == "cardhub" ? QStringList{"-e"} : QStringList{};
        process.start(kInstallDir + '/' + program, args);
        QVERIFY(process.waitForStarted(30000));
        // The log is opened once the state folder stands.
        const bool logged = QTest::qWaitFor([&] { return QFileInfo(logFile).size() > 0; }, 60000);
        process.terminate();
        QVERIFY(process.waitForFinished(60000));
        QFile output(caseDir + "/output.txt");
        output.open(QIODevice::ReadOnly);
        QVERIFY2(logged, output.readAll().right(2000).constData());

        QCOMPARE(filemode::of(state), after);
        if (program == "idstation" && !before) {
            // ~/.local/state was missing too: made the user's alone like the folder in it.
            QCOMPARE(filemode::of(home + "/.local/state"), 0700);
        }
        QCOMPARE(filemode::of(logFile), 0600);
    }
};

int main(int argc, char **argv)
{
    g_namespaceError = layOverInstallDir();
    QCoreApplication app(argc, argv);
    TestStateFolders test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_statefolders.moc"
