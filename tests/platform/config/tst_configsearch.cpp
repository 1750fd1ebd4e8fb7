/*
 * Tests the order in which directories are tried for a program's ini file, the search through
 * them, and a lookup whose result is kept for the process. The search cases build a throwaway tree
 * and pass its root to configDirCandidates, so they share nothing. The lookup cases use the
 * running application, whose name is process-wide, so the name is set before the first
 * findConfigDir. A failed lookup ends the process; that case starts this binary again, and main
 * tells the child by an environment variable.
 */
#include "platform/appconfig.h"
#include "platform/profile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {
// Only its presence counts: main never reads the value, so the "1" set by the parent could be any
// text.
const char kChildVar[] = "CARDHUB_CONFIG_SEARCH_CHILD";

// QVERIFY returns from this helper alone, so after a failure the calling test is marked failed but
// runs on.
void touch(const QString &path)
{
    // QFile::open creates no missing folders, so the path up to the file is made first.
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("[log]\ndisable=true\n");
}
} // namespace

class ConfigSearchTest : public QObject {
    Q_OBJECT
private slots:
    void candidatesInOrder()
    {
        // The trailing slash must not reach the results. Two levels up from bin, /srv/opt/q/etc,
        // comes third, while one level up, /srv/opt/q/app/etc, comes ninth, behind the folders
        // named after the app.
        const QStringList c = configDirCandidates("/srv/opt/q/app/bin/", "cardhub", "Quildo");
        const QStringList expected{
            "/srv/opt/q/app/bin",         "/srv/opt/q/app/bin/etc", "/srv/opt/q/etc",
            "/srv/opt/q/app/cardhub/etc", "/srv/opt/q/cardhub/etc", "/srv/opt/cardhub/etc",
            "/srv/cardhub/etc",           "/cardhub/etc",           "/srv/opt/q/app/etc",
            "/etc/xdg/Quildo",            "/etc/opt",               "/etc",
        };
        QCOMPARE(c, expected);
    }

    void search_data()
    {
        QTest::addColumn<QString>("iniAt");   // relative to the tree root; empty: no file
        QTest::addColumn<QString>("expected"); // relative to the tree root; empty: not found
        QTest::newRow("application directory") << "a/b/bin/app.ini" << "a/b/bin";
        QTest::newRow("etc below it") << "a/b/bin/etc/app.ini" << "a/b/bin/etc";
        QTest::newRow("two up") << "a/etc/app.ini" << "a/etc";
        QTest::newRow("sibling named after the app") << "a/b/app/etc/app.ini" << "a/b/app/etc";
        QTest::newRow("three up named after the app") << "app/etc/app.ini" << "app/etc";
        QTest::newRow("one up") << "a/b/etc/app.ini" << "a/b/etc";
        QTest::newRow("nowhere") << "" << "";
    }

    void search()
    {
        QFETCH(QString, iniAt);
        QFETCH(QString, expected);
        QTemporaryDir tree;
        QVERIFY(tree.isValid());
        const QString root = tree.path();
        if (!iniAt.isEmpty())
            touch(root + "/" + iniAt);
        // The system folders hang from the tree root too, so the host's /etc plays no part.
        const QStringList c = configDirCandidates(root + "/a/b/bin", "app", "Org", root);
        const QString found = searchConfigDir(c, "app");
        // An empty expectation must stay empty: joined to the root it would name the tree itself.
        QCOMPARE(found, expected.isEmpty() ? QString() : QDir::cleanPath(root + "/" + expected));
    }

    void earlierCandidateWins()
    {
        QTemporaryDir tree;
        const QString root = tree.path();
        touch(root + "/a/b/bin/etc/app.ini");
        touch(root + "/etc/xdg/Org/app.ini");
        // Written last although it must win, so the order of creation cannot explain the result.
        touch(root + "/a/b/bin/app.ini");
        const QStringList c = configDirCandidates(root + "/a/b/bin", "app", "Org", root);
        QCOMPARE(searchConfigDir(c, "app"), QDir::cleanPath(root + "/a/b/bin"));
    }

    void systemFolders()
    {
        QTemporaryDir tree;
        const QString root = tree.path();
        touch(root + "/etc/opt/app.ini");
        const QStringList c = configDirCandidates(root + "/a/b/bin", "app", "Org", root);
        QCOMPARE(searchConfigDir(c, "app"), root + "/etc/opt");
    }

    void foundOnceForTheProcess()
    {
        // A name of its own, so nothing on the host can answer for it.
        QCoreApplication::setApplicationName("configsearch-cached");
        const QString file = QCoreApplication::applicationDirPath() + "/configsearch-cached.ini";
        touch(file);
        const QString first = findConfigDir();
        // Removed before the comparisons, since a failing QCOMPARE leaves the test at once. With
        // the file gone, the second findConfigDir can only repeat the kept result.
        QFile::remove(file);
        QCOMPARE(first, QDir::cleanPath(QCoreApplication::applicationDirPath()));
        QCOMPARE(findConfigDir(), first);
        QCOMPARE(configFilePath(), first + "/configsearch-cached.ini");
        QSettings *s = appSettings();
        QCOMPARE(s, appSettings());
        QCOMPARE(s->format(), QSettings::IniFormat);
        QCOMPARE(s->fileName(), configFilePath());
    }

    void missingFileEndsTheProgram()
    {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(kChildVar, "1");
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), QStringList());
        QVERIFY(child.waitForFinished(30000));
        // If findConfigDir returned, the child's main would exit normally with 0 and this check
        // would fail.
        QVERIFY(child.exitStatus() == QProcess::CrashExit || child.exitCode() != 0);
        const QString err = QString::fromUtf8(child.readAllStandardError());
        // One message for each directory tried: twelve, as many as candidatesInOrder lists.
        QCOMPARE(err.count(QRegularExpression("/configsearch-nowhere\\.ini not found")), 12);
        QVERIFY(err.contains("Cannot find config file configsearch-nowhere.ini"));
    }

    void moduleDirectoryIsTheProgramsDirectory()
    {
        QCOMPARE(moduleDirectory(), QFileInfo(QCoreApplication::applicationFilePath()).canonicalPath());
    }
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    initProgram(Profile::Service);
    // Checked before any test runs; otherwise the child would run the whole suite and start
    // children of its own.
    if (qEnvironmentVariableIsSet(kChildVar)) {
        QCoreApplication::setApplicationName("configsearch-nowhere");
        findConfigDir();
        return 0;
    }
    ConfigSearchTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_configsearch.moc"
