/*
 * Tests where a program keeps its data. Each table row fills a DataDirectoryContext by hand and
 * compares the directory programDataDirectory picks, so the result depends neither on the account
 * nor on the environment of the test run. The rows cover the build tree, the installed service and
 * a user's own run.
 */
#include "os/module.h"

#include <QtTest>

class TestDataDirectory : public QObject {
    Q_OBJECT
private slots:
    void choice_data();
    void choice();
};

void TestDataDirectory::choice_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<bool>("installed");
    QTest::addColumn<QString>("stateDirectory");
    QTest::addColumn<bool>("root");
    QTest::addColumn<QString>("xdgStateHome");
    QTest::addColumn<QString>("expected");

    const QString none;
    // The build tree keeps everything beside the program, whoever runs it.
    QTest::newRow("build tree") << "cardhub" << false << "/var/lib/cardhub" << true << none << "/build/bin";
    QTest::newRow("service under systemd") << "cardhub" << true << "/var/lib/cardhub" << true << none << "/var/lib/cardhub";
    // The list is separated by colons, so /srv/cardhub is taken and /var/lib/other ignored.
    QTest::newRow("systemd's list, the first is the service's")
        << "cardhub" << true << "/srv/cardhub:/var/lib/other" << true << none << "/srv/cardhub";
    QTest::newRow("installed service, root, by hand") << "cardhub" << true << none << true << none << "/var/lib/cardhub";
    // For the service run by root the system directory wins over XDG_STATE_HOME.
    QTest::newRow("installed service, root, XDG_STATE_HOME set")
        << "cardhub" << true << none << true << "/root/state" << "/var/lib/cardhub";
    // Not being absolute, the value is passed over and the choice falls back to the default for
    // root.
    QTest::newRow("relative STATE_DIRECTORY is not systemd's")
        << "cardhub" << true << "var/lib/cardhub" << true << none << "/var/lib/cardhub";
    QTest::newRow("installed service, a user's own run") << "cardhub" << true << none << false << none << "/home/ann/.local/state/cardhub";
    QTest::newRow("a user's run with XDG_STATE_HOME")
        << "cardhub" << true << none << false << "/home/ann/st" << "/home/ann/st/cardhub";
    QTest::newRow("relative XDG_STATE_HOME is ignored")
        << "cardhub" << true << none << false << "st" << "/home/ann/.local/state/cardhub";
    // Only the service has a system state directory; root's desktop program is root's own.
    QTest::newRow("idstation run by root") << "idstation" << true << none << true << none << "/home/ann/.local/state/idstation";
}

// The program directory and home are the same for all rows, which is why even the row for root's
// desktop program expects a path under this home.
void TestDataDirectory::choice()
{
    QFETCH(QString, program);
    QFETCH(bool, installed);
    QFETCH(QString, stateDirectory);
    QFETCH(bool, root);
    QFETCH(QString, xdgStateHome);
    QFETCH(QString, expected);

    os::DataDirectoryContext context;
    context.installed = installed;
    context.programDirectory = QStringLiteral("/build/bin");
    context.stateDirectory = stateDirectory;
    context.root = root;
    context.xdgStateHome = xdgStateHome;
    context.home = QStringLiteral("/home/ann");
    QCOMPARE(os::programDataDirectory(program, context), expected);
}

QTEST_GUILESS_MAIN(TestDataDirectory)
#include "tst_datadirectory.moc"
