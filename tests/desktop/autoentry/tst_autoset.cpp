/*
 * Drives the AutoSet dialog by calling its slots by name, then compares its sequence of rows, the
 * messages it raised and the values left in the application settings. Message boxes and file
 * pickers are replaced by lambdas, so nothing waits for a user. Settings and messages are emptied
 * before each test, and a test that needs stored rows must write "set/set" before it builds the
 * dialog. The import and export cases pass real files through one temporary folder.
 */
#include "desktop/autoentry/autoset.h"
#include "platform/appconfig.h"
#include "platform/profile.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QtTest>

class TestAutoSet : public QObject {
    Q_OBJECT
    QStringList messages;
    QTemporaryDir dir;

    // Replaces the message box by a recorder of "title|text" and lets both file pickers return
    // `file`. The name is captured by value, so a test that moves on to another file has to call
    // this again.
    void seams(AutoSet &d, const QString &file)
    {
        d.showMessage = [this](QMessageBox::Icon, const QString &title, const QString &text) { messages << title + "|" + text; };
        d.getSaveFileName = [file](QWidget *, const QString &, const QString &, const QString &) { return file; };
        d.getOpenFileName = d.getSaveFileName;
    }
    // The call is direct, as the dialog lives in this thread: the slot has finished when this
    // returns. A misspelt slot name makes invokeMethod return false and is reported here, though
    // the calling test then runs on, since QVERIFY leaves only this helper.
    static void click(AutoSet &d, const char *slot) { QVERIFY(QMetaObject::invokeMethod(&d, slot)); }
    static void writeFile(const QString &name, const QByteArray &bytes)
    {
        QFile f(name);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }

private slots:
    void initTestCase()
    {
        initProgram(Profile::Desktop);
        QFile ini(QCoreApplication::applicationDirPath() + "/" + QCoreApplication::applicationName() + ".ini");
        QVERIFY(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QVERIFY(dir.isValid());
    }
    // Runs before each data row too, so the checks that a key is absent do not see what the
    // previous row imported.
    void init()
    {
        appSettings()->clear();
        messages.clear();
    }

    // There are two moments of storing: a combo box writes its index as soon as it changes, while
    // the sequence reaches "set/set" only with the confirm button.
    void firstStartAndConfirm()
    {
        AutoSet d;
        QCOMPARE(d.windowTitle(), QString("自动录入设置"));
        QCOMPARE(d.tableWidget->rowCount(), 27);
        QVERIFY(d.pushButton_inset->isHidden() && d.pushButton_outset->isHidden());
        QCOMPARE(d.sequence(), QStringList{".."});
        QCOMPARE(d.comboBox_sex->currentIndex(), 0);
        QVERIFY(!appSettings()->contains("set/sex")); // opening stores nothing
        d.comboBox_sex->setCurrentIndex(4);
        QCOMPARE(appSettings()->value("set/sex").toInt(), 4);
        click(d, "on_pushButton_clicked");
        QCOMPARE(appSettings()->value("set/set").toString(), QString(".."));
        d.tableWidget_set->setRowCount(0);
        click(d, "on_pushButton_clicked");
        QCOMPARE(appSettings()->value("set/set").toString(), QString(""));
    }

    void addRemoveAndMoves()
    {
        appSettings()->setValue("set/set", "A###B###C");
        AutoSet d;
        seams(d, QString());
        click(d, "on_pushButton_in_clicked"); // nothing clicked yet
        click(d, "on_pushButton_out_clicked");
        // No current row right after opening: moves do nothing, silently.
        click(d, "on_pushButton_up_clicked");
        click(d, "on_pushButton_down_clicked");
        QCOMPARE(messages, QStringList({"错误|请先添加自定义内容后!", "错误|未选中，请在右侧选择后点击删除!"}));
        QCOMPARE(d.sequence(), QStringList({"A", "B", "C"}));

        // Row 26 is the last of the table's 27 entries and stands for the free text in lineEdit. A
        // double click appends it at once; a single click only selects it for the add button.
        const QModelIndex custom = d.tableWidget->model()->index(26, 0);
        QMetaObject::invokeMethod(&d, "on_tableWidget_doubleClicked", Q_ARG(QModelIndex, custom));
        QCOMPARE(d.sequence(), QStringList({"A", "B", "C", ""})); // empty free text still appended
        d.lineEdit->setText("xyz");
        QMetaObject::invokeMethod(&d, "on_tableWidget_clicked", Q_ARG(QModelIndex, custom));
        click(d, "on_pushButton_in_clicked");
        QCOMPARE(d.sequence(), QStringList({"A", "B", "C", "", "xyz"}));

        messages.clear();
        // Up is refused on row 0; down then swaps A with B, and the current row follows A to row
        // 1.
        d.tableWidget_set->setCurrentCell(0, 0);
        click(d, "on_pushButton_up_clicked");
        click(d, "on_pushButton_down_clicked");
        QCOMPARE(d.sequence(), QStringList({"B", "A", "C", "", "xyz"}));
        QCOMPARE(d.tableWidget_set->currentRow(), 1);
        d.tableWidget_set->setCurrentCell(4, 0);
        click(d, "on_pushButton_down_clicked");
        QCOMPARE(messages, QStringList({"提示|已经是第一行，无法继续上移", "提示|已经是最后一行，无法继续下移"}));

        // The current row was last set to 4. Removal takes the row handed to the click slot, 2, so
        // C goes and "xyz" stays.
        QMetaObject::invokeMethod(&d, "on_tableWidget_set_clicked", Q_ARG(QModelIndex, d.tableWidget_set->model()->index(2, 0)));
        click(d, "on_pushButton_out_clicked");
        QCOMPARE(d.sequence(), QStringList({"B", "A", "", "xyz"}));
    }

    // The file is the GBK text of the sequence followed by ten option values, each led by "@@@";
    // all are 0 because no option has been stored.
    void exportExactBytes()
    {
        appSettings()->setValue("set/set", "姓名###TAB键###性别");
        const QString name = dir.filePath("out.txt");
        writeFile(name, QByteArray(100, 'x')); // replaced, not appended to
        AutoSet d;
        seams(d, name);
        click(d, "on_pushButton_outset_clicked");
        QFile f(name);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray expected = QTextCodec::codecForName("GBK")->fromUnicode("姓名###TAB键###性别")
                                    + "@@@0@@@0@@@0@@@0@@@0@@@0@@@0@@@0@@@0@@@0";
        QCOMPARE(f.readAll(), expected);
        QVERIFY(messages.isEmpty());

        seams(d, dir.filePath("missing/out.txt"));
        click(d, "on_pushButton_outset_clicked");
        QCOMPARE(messages, QStringList{"错误|文件操作异常，请查看权限!"});
    }

    void import_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<bool>("optionsRead");
        // The first three rows carry this same text, and the import is not told the encoding, so
        // it has to find it from the bytes.
        const QString text = "姓名###自定义·x@@@1@@@2@@@3@@@4@@@1@@@2@@@1@@@1@@@2@@@9";
        const QStringList rows{"姓名", "自定义·x"};
        QTest::newRow("utf-8") << text.toUtf8() << rows << true;
        QTest::newRow("gbk") << QTextCodec::codecForName("GBK")->fromUnicode(text) << rows << true;
        QTest::newRow("utf-8 with bom") << QByteArray("\xEF\xBB\xBF") + text.toUtf8() << rows << true;
        QTest::newRow("no @@@") << QByteArray("A###B") << QStringList{"A", "B"} << false;
    }
    void import()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QStringList, rows);
        QFETCH(bool, optionsRead);
        const QString name = dir.filePath("in.txt");
        writeFile(name, bytes);
        AutoSet d;
        seams(d, name);
        click(d, "on_pushButton_inset_clicked");
        // The dialog opened with the default row "..", so an exact match shows that the import
        // replaces the rows instead of appending.
        QCOMPARE(d.sequence(), rows);
        QSettings &s = *appSettings();
        QVERIFY(!s.contains("set/set")); // stored only on "确认"
        if (optionsRead) {
            QVERIFY(messages.isEmpty());
            QCOMPARE(s.value("set/name").toInt(), 1);
            QCOMPARE(s.value("set/end").toInt(), 2);
            QCOMPARE(s.value("set/newaddress").toInt(), 1);
            QVERIFY(d.checkBox->isChecked());
            QCOMPARE(s.value("set/issue").toInt(), -1); // 9 is no entry of the combo
            QCOMPARE(d.comboBox_issue->currentIndex(), -1);
        } else {
            // Without "@@@" the rows are still taken over; only the options are missing, which is
            // reported and leaves their keys unwritten.
            QCOMPARE(messages, QStringList{"错误|文件格式异常，请查看文件是否正确!"});
            QVERIFY(!s.contains("set/name"));
            QCOMPARE(d.comboBox_name->currentIndex(), 0);
        }
    }

    void importRefusedKeepsRows()
    {
        appSettings()->setValue("set/set", "A###B");
        const QString big = dir.filePath("big.txt");
        // Well formed at its start, but 41 + 65536 = 65577 bytes long.
        writeFile(big, "X@@@1@@@1@@@1@@@1@@@1@@@1@@@1@@@1@@@1@@@1" + QByteArray(64 * 1024, ' '));
        AutoSet d;
        seams(d, big);
        click(d, "on_pushButton_inset_clicked");
        seams(d, dir.filePath("absent.txt"));
        click(d, "on_pushButton_inset_clicked");
        seams(d, QString()); // Cancel in the file dialog
        click(d, "on_pushButton_inset_clicked");
        click(d, "on_pushButton_outset_clicked");
        // Two messages for four clicks: the cancelled import and the cancelled export say nothing.
        QCOMPARE(messages, QStringList({"错误|文件格式异常，请查看文件是否正确!", "错误|文件操作异常，请查看权限!"}));
        QCOMPARE(d.sequence(), QStringList({"A", "B"}));
        QVERIFY(!appSettings()->contains("set/name"));
    }
};

QTEST_MAIN(TestAutoSet)
#include "tst_autoset.moc"
