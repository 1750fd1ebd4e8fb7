/*
 * Opens the SettingDialog on prepared settings, accepts or rejects it from a zero timer, and
 * compares what the settings hold afterwards. Each test starts from cleared settings; the dialog
 * loads them when it is built, so values have to be written before that. Accepting stores the
 * fields, with limits applied, and complains about a watermark that is too short.
 */
#include "desktop/autoentry/autoset.h"
#include "desktop/autoentry/settingdialog.h"
#include "platform/appconfig.h"
#include "platform/profile.h"

#include <QCheckBox>
#include <QFile>
#include <QLineEdit>
#include <QSettings>
#include <QSpinBox>
#include <QtTest>

class TestSettingDialog : public QObject {
    Q_OBJECT
    QStringList messages;

    // exec() blocks, so accept is queued first and fires once the dialog's event loop runs. The
    // message box is replaced by a recorder; otherwise a refused watermark could wait for a user.
    void ok(SettingDialog &d)
    {
        d.showMessage = [this](QMessageBox::Icon, const QString &title, const QString &text) { messages << title + "|" + text; };
        QTimer::singleShot(0, &d, &QDialog::accept);
        d.exec();
    }

private slots:
    void initTestCase()
    {
        initProgram(Profile::Desktop);
        QFile ini(QCoreApplication::applicationDirPath() + "/" + QCoreApplication::applicationName() + ".ini");
        QVERIFY(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
    }
    void init()
    {
        appSettings()->clear();
        messages.clear();
    }

    // A refused watermark does not hold up the rest: the other values are stored and only "out/sy"
    // stays unwritten.
    void emptyFileDefaultsAndRefusedWatermark()
    {
        SettingDialog d;
        QVERIFY(!d.checkBox_continueRead->isChecked());
        QCOMPARE(d.spinBox_autoReadInterval->value(), 100);
        QVERIFY(d.checkBox_startAutoRead->isChecked());
        QVERIFY(d.checkBox_readTime->isChecked());
        QVERIFY(!d.checkBox_out->isChecked());
        QVERIFY(d.lineEdit_sy->text().isEmpty());
        ok(d);
        QCOMPARE(messages, QStringList{"错误|水印字数不少于4字!"});
        QSettings &s = *appSettings();
        QCOMPARE(s.value("reader/showCardTime").toInt(), 600000);
        QCOMPARE(s.value("reader/startAutoRead").toInt(), 1);
        QCOMPARE(s.value("out/isout").toInt(), 0);
        QVERIFY(!s.contains("out/sy"));
    }

    // Blanks do not count towards the four characters: " 中 文 " is five long but has two, and
    // "\tABC\t" has three. Accepted text is stored as typed, so "AB CD" keeps its blank.
    void watermark_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("stored");
        QTest::newRow("four letters with a blank") << "AB CD" << true;
        QTest::newRow("two characters among blanks") << " 中 文 " << false;
        QTest::newRow("tabs trimmed") << "\tABC\t" << false;
        QTest::newRow("four characters") << "身份证号" << true;
    }
    void watermark()
    {
        QFETCH(QString, text);
        QFETCH(bool, stored);
        appSettings()->setValue("out/sy", "previous");
        SettingDialog d;
        d.lineEdit_sy->setText(text);
        ok(d);
        QCOMPARE(appSettings()->value("out/sy").toString(), stored ? text : QStringLiteral("previous"));
        QCOMPARE(messages.isEmpty(), stored);
    }

    // Values outside a limit move to it: an interval of 0 becomes 1 and 100000 becomes 90000, and
    // a showCardTime of 100000000 is stored as 900000. Rejecting drops the tick set in
    // checkBox_out.
    void clampedAndCancel()
    {
        appSettings()->setValue("reader/autoReadInterval", 0);
        appSettings()->setValue("reader/showCardTime", 100000000);
        appSettings()->setValue("reader/continueRead", "yes");
        {
            SettingDialog d;
            QCOMPARE(d.spinBox_autoReadInterval->value(), 1);
            QVERIFY(!d.checkBox_continueRead->isChecked());
            d.checkBox_out->setChecked(true);
            QTimer::singleShot(0, &d, &QDialog::reject);
            d.exec();
            QCOMPARE(appSettings()->value("out/isout", 0).toInt(), 0);
        }
        appSettings()->setValue("reader/autoReadInterval", 100000);
        SettingDialog d;
        QCOMPARE(d.spinBox_autoReadInterval->value(), 90000);
        d.lineEdit_sy->setText("ABCD");
        ok(d);
        QCOMPARE(appSettings()->value("reader/autoReadInterval").toInt(), 90000);
        QCOMPARE(appSettings()->value("reader/showCardTime").toInt(), 900000);
    }

    void noEditorLeftBehind()
    {
        const int before = QApplication::topLevelWidgets().size();
        for (int i = 0; i < 3; ++i) {
            SettingDialog d;
            // Queued before the slot is called, because that call does not return until the nested
            // editor closes. An editor that outlived its dialog would raise the top-level count on
            // each pass.
            QTimer::singleShot(0, d.autoSet, &QDialog::reject);
            QMetaObject::invokeMethod(&d, "on_pushButton_set_clicked");
        }
        QCOMPARE(QApplication::topLevelWidgets().size(), before);
    }
};

QTEST_MAIN(TestSettingDialog)
#include "tst_settingdialog.moc"
