// The owner-only files and folders under the umask that most accounts have (022): what is made,
// what an older version left open, and what cannot be had, with nothing lost on a failure.

#include "os/privatefiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The permission bits of a path, -1 when it is not there; a link is not followed.
int modeOf(const QString &path)
{
    // lstat reports on the link itself, so a link standing at the path can't pass with the mode of
    // its target.
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    // The mask drops the file type but keeps setuid, setgid and sticky beside the nine rwx bits,
    // so a stray special bit fails a comparison too.
    return int(st.st_mode & 07777);
}

QByteArray contentOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
}

// Sets up a file as it stood before the call under test. The mode is set by chmod after the
// writing: creation is cut by the umask, so 0664 would come out as 0644, and a file made 0444
// first could not be opened for writing by an ordinary account.
void writePlain(const QString &path, const QByteArray &data, int mode)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
    f.close();
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(mode)), 0);
}

} // namespace

class TestPrivateFiles : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // The umask in force before the test. It belongs to the whole process, so cleanupTestCase puts
    // it back.
    mode_t m_umask = 0;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Under 022 a plainly made folder gets 0755 and a plainly made file 0644, so the 0700 and
        // 0600 expected below can't come about by the umask alone.
        m_umask = ::umask(022);
    }
    void cleanupTestCase() { ::umask(m_umask); }

    void directories_data()
    {
        QTest::addColumn<QString>("made");     // below the case's folder
        QTest::addColumn<QString>("existing"); // made first, or empty
        QTest::addColumn<int>("existingMode");
        QTest::addColumn<int>("mode"); // of the folder asked for, afterwards
        QTest::newRow("new") << "a" << QString() << 0 << 0700;
        QTest::newRow("new with missing parents") << "a/b/c" << QString() << 0 << 0700;
        QTest::newRow("left open by an older version") << "a" << "a" << 0755 << 0700;
        // Only the bits of group and others go, and the owner's stay as they were: 0555 & 0700 =
        // 0500. The owner's missing write bit is not given back.
        QTest::newRow("kept read-only by its owner") << "a" << "a" << 0555 << 0500;
        // Only the last folder of the path is closed. The parent "a" was there before at 0755 and
        // must still have that mode once "a/b" is made at 0700.
        QTest::newRow("open parent stays as it is") << "a/b" << "a" << 0755 << 0700;
    }
    void directories()
    {
        QFETCH(QString, made);
        QFETCH(QString, existing);
        QFETCH(int, existingMode);
        QFETCH(int, mode);
        // Each row works in a folder named after its tag, so tags must stay distinct for one row
        // not to find what another made.
        const QString root = m_dir.filePath(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_'));
        QVERIFY(QDir().mkpath(root));
        if (!existing.isEmpty()) {
            QVERIFY(QDir(root).mkpath(existing));
            // mkpath goes by the umask, so the exact starting mode needs a chmod of its own.
            QCOMPARE(::chmod(QFile::encodeName(root + '/' + existing).constData(), mode_t(existingMode)), 0);
        }
        QVERIFY(os::makePrivateDirectory(root + '/' + made));
        // Every folder on the way that was made here is the owner's alone; one that stood before
        // keeps its mode unless it is the folder asked for.
        QString path = root;
        // Checks each step of the path. For "a/b/c" with nothing before, a, a/b and a/b/c must all
        // be 0700; for "a/b" with "a" standing at 0755, a must be 0755 and a/b 0700.
        for (const QString &part : made.split('/')) {
            path += '/' + part;
            const bool asked = path == root + '/' + made;
            const bool stood = !existing.isEmpty() && path == root + '/' + existing;
            // Being asked for comes before having stood: where "a" is both, the row's mode counts
            // (0700) and not the old 0755.
            QCOMPARE(modeOf(path), asked ? mode : stood ? existingMode : 0700);
        }
    }

    // The rows set two contracts side by side. Writing replaces the content and ends at 0600
    // whatever the old mode was, even 0444. Making keeps the content of a file that stands and
    // only takes away what group and others had: 0664 becomes 0600, 0444 becomes 0400.
    void files_data()
    {
        QTest::addColumn<bool>("write"); // writePrivateFile, else makePrivateFile
        QTest::addColumn<int>("existingMode"); // 0: no file before
        QTest::addColumn<QByteArray>("content"); // what the file holds afterwards
        QTest::addColumn<int>("mode");
        QTest::newRow("write new") << true << 0 << QByteArray("portrait") << 0600;
        QTest::newRow("write over an open file") << true << 0644 << QByteArray("portrait") << 0600;
        QTest::newRow("write over a read-only file") << true << 0444 << QByteArray("portrait") << 0600;
        QTest::newRow("write empty") << true << 0644 << QByteArray() << 0600;
        QTest::newRow("make new") << false << 0 << QByteArray() << 0600;
        QTest::newRow("make over an open file") << false << 0664 << QByteArray("old rows") << 0600;
        QTest::newRow("make over a read-only file") << false << 0444 << QByteArray("old rows") << 0400;
        QTest::newRow("make over a closed file") << false << 0600 << QByteArray("old rows") << 0600;
    }
    void files()
    {
        QFETCH(bool, write);
        QFETCH(int, existingMode);
        QFETCH(QByteArray, content);
        QFETCH(int, mode);
        // All rows share one folder, and the check for leftovers matches by name prefix, so no tag
        // may be the beginning of another row's tag.
        const QString path = m_dir.filePath(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_'));
        if (existingMode)
            writePlain(path, "old rows", existingMode);
        QString error;
        QVERIFY2(write ? os::writePrivateFile(path, content, &error) : os::makePrivateFile(path, &error),
                 qPrintable(error));
        QCOMPARE(modeOf(path), mode);
        QCOMPARE(contentOf(path), content);
        // Nothing is left beside it.
        QCOMPARE(QDir(m_dir.path()).entryList({QFileInfo(path).fileName() + "*"}, QDir::Files | QDir::System | QDir::Hidden),
                 QStringList{QFileInfo(path).fileName()});
    }

    // Writing through the link would overwrite a file that may belong to someone else. The link's
    // name must come to hold a regular file of its own, and the target must keep both content and
    // mode.
    void writeReplacesALinkRatherThanItsTarget()
    {
        const QString target = m_dir.filePath("elsewhere");
        writePlain(target, "someone else's", 0644);
        const QString path = m_dir.filePath("linked.jpg");
        QVERIFY(QFile::link(target, path));
        QVERIFY(os::writePrivateFile(path, "portrait"));
        QCOMPARE(contentOf(target), QByteArray("someone else's"));
        QCOMPARE(modeOf(target), 0644);
        QVERIFY(!QFileInfo(path).isSymLink());
        QCOMPARE(modeOf(path), 0600);
        QCOMPARE(contentOf(path), QByteArray("portrait"));
    }

    void othersFilesStayAsTheyAre()
    {
        // A history name that leads to something other than a file (here a pipe, which must not
        // hold the open up either) is refused; one that leads to another account's file is used.
        // Neither is changed, also by root.
        const QString pipe = m_dir.filePath("pipe");
        // Nothing opens the other end of this pipe, so a plain blocking open for reading or
        // writing would never return, and the test would hang rather than fail.
        QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0644), 0);
        QCOMPARE(::chmod(QFile::encodeName(pipe).constData(), 0644), 0);
        const QString linked = m_dir.filePath("history-pipe");
        QVERIFY(QFile::link(pipe, linked));
        QString error;
        QVERIFY(!os::makePrivateFile(linked, &error));
        QVERIFY(!error.isEmpty());
        QCOMPARE(modeOf(pipe), 0644);

        if (::geteuid() != 0)
            return; // only root can give a file to another account here
        const QString foreign = m_dir.filePath("foreign");
        writePlain(foreign, "someone else's", 0644);
        QCOMPARE(::chown(QFile::encodeName(foreign).constData(), 65534, 65534), 0);
        QVERIFY(os::makePrivateFile(foreign));
        // Root could change this mode, so an unchanged 0644 shows that ownership decides and not
        // what the process is able to do. The call still succeeds, since the file can be used.
        QCOMPARE(modeOf(foreign), 0644);
        const QString foreignDir = m_dir.filePath("foreign-folder");
        QVERIFY(QDir().mkdir(foreignDir));
        QCOMPARE(::chmod(QFile::encodeName(foreignDir).constData(), 0755), 0);
        QCOMPARE(::chown(QFile::encodeName(foreignDir).constData(), 65534, 65534), 0);
        QVERIFY(os::makePrivateDirectory(foreignDir));
        QCOMPARE(modeOf(foreignDir), 0755);
    }

    void failures_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("folder missing, write") << "write";
        QTest::newRow("folder missing, make") << "make";
        QTest::newRow("a folder where the file goes, write") << "write dir";
        QTest::newRow("a folder where the file goes, make") << "make dir";
        QTest::newRow("a file where the folder goes") << "folder";
    }
    void failures()
    {
        QFETCH(QString, kind);
        const QString root = m_dir.filePath(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_'));
        QVERIFY(QDir().mkpath(root));
        QString error;
        if (kind == "write") {
            // A missing parent folder is a failure here and is not made on the way; a "missing"
            // folder left behind would also fail the check at the end.
            QVERIFY(!os::writePrivateFile(root + "/missing/pic.jpg", "portrait", &error));
        } else if (kind == "make") {
            QVERIFY(!os::makePrivateFile(root + "/missing/cardhistory.sqlite", &error));
        } else if (kind.endsWith(" dir")) {
            QVERIFY(QDir(root).mkdir("taken"));
            const bool ok = kind.startsWith("write") ? os::writePrivateFile(root + "/taken", "portrait", &error)
                                                     : os::makePrivateFile(root + "/taken", &error);
            QVERIFY(!ok);
            QVERIFY(QFileInfo(root + "/taken").isDir());
        } else {
            writePlain(root + "/idcard", "a file", 0644);
            QVERIFY(!os::makePrivateDirectory(root + "/idcard"));
            // A path that runs through a plain file can't become a folder, and the attempt must
            // not remove or alter that file.
            QVERIFY(!os::makePrivateDirectory(root + "/idcard/below"));
            QCOMPARE(contentOf(root + "/idcard"), QByteArray("a file"));
            QCOMPARE(modeOf(root + "/idcard"), 0644);
        }
        // makePrivateDirectory is called without an error text, so the "folder" row has none to
        // check.
        if (kind != "folder")
            QVERIFY2(!error.isEmpty(), "a failure says why");
        // No half-written file is left behind.
        QDir dir(root);
        // Hidden and System widen the listing to dot files and special files, so a temporary file
        // under such a name is found too. Only what the test put there itself, "taken" and
        // "idcard", is then struck off.
        QStringList left = dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
        left.removeAll("taken");
        left.removeAll("idcard");
        QVERIFY2(left.isEmpty(), qPrintable(left.join(',')));
    }
};

QTEST_GUILESS_MAIN(TestPrivateFiles)
#include "tst_privatefiles.moc"
