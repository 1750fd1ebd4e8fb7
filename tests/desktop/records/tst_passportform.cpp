// The document entry form and the document record made from the reading service's reply.

#include "desktop/records/passport.h"
#include "desktop/records/passportreply.h"
#include "tests/tools/widgets.h"

#include <QCalendarWidget>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

// Checks the two halves of document entry separately: documentFromReply, which turns a document
// type and the service's JSON into items, photo bytes and a file name, and the passPort form,
// which filters typing, marks impossible dates, offers calendars and emits its fields on submit.
// The reply tests need no widget. The form tests build a fresh form each time and reach its
// children through public members or object names, so renaming a child breaks them.
class PassportTest : public QObject {
    Q_OBJECT
private slots:
    void documentRecord_data();
    void documentRecord();
    void dateTest_data();
    void dateTest();
    void fieldsAcceptAndMark();
    void calendarsPickDates();
    void submitSendsWhatTheFieldsHold();
};

void PassportTest::documentRecord_data()
{
    QTest::addColumn<int>("docType");
    QTest::addColumn<QByteArray>("readResult");
    // False when the bytes are not a JSON object; items, photo and file name are then all empty.
    QTest::addColumn<bool>("isObject");
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<QByteArray>("photo");
    QTest::addColumn<QString>("fileName");

    // The items come out in a fixed order that does not depend on the order of the JSON members.
    const QByteArray passport = R"({"fullName":"ZHANG SAN","birthday":"19900101","expireDate":"20300101",
        "gender":"男","idNum":"E12345678","nation":"中国","nationCode":"CHN","optionalData1":"X",
        "photo":"/9j/2w=="})";
    QTest::newRow("passport") << 0 << passport << true
        << QStringList{"ZHANG SAN", "19900101", "20300101", "男", "E12345678", "中国", "CHN", "X"}
        << QByteArray::fromBase64("/9j/2w==") << QStringLiteral("passPortPic_E12345678.jpg");
    // left() cuts off the closing brace so that partyName can be appended to the same object. Type
    // 1 yields nine items instead of eight.
    QTest::newRow("pass: party name first, full name last") << 1 << passport.left(passport.size() - 1)
            + R"(,"partyName":"张三"})" << true
        << QStringList{"张三", "19900101", "20300101", "男", "E12345678", "中国", "CHN", "X", "ZHANG SAN"}
        << QByteArray::fromBase64("/9j/2w==") << QStringLiteral("passPortPic_E12345678.jpg");
    // The birthday is a JSON number and becomes NULL too: values that are not strings are not
    // converted.
    QTest::newRow("empty, number and missing members are NULL")
        << 0 << QByteArray(R"({"fullName":"","birthday":19900101,"gender":null,"idNum":"C1"})") << true
        << QStringList{"NULL", "NULL", "NULL", "NULL", "C1", "NULL", "NULL", "NULL"} << QByteArray()
        << QStringLiteral("passPortPic_C1.jpg");
    QTest::newRow("no idNum") << 0 << QByteArray(R"({"photo":"QQ=="})") << true
        << QStringList(QVector<QString>(8, QStringLiteral("NULL")).toList()) << QByteArray("A") << QStringLiteral("passPortPic_.jpg");
    // In the raw literal the two backslashes are a JSON escape for one, which is also what the
    // ordinary literal below holds. The item keeps the number unchanged, while the file name keeps
    // just its letters, xy.
    QTest::newRow("hostile idNum stays in the folder") << 0 << QByteArray(R"({"idNum":"../x/..\\y"})") << true
        << QStringList{"NULL", "NULL", "NULL", "NULL", "../x/..\\y", "NULL", "NULL", "NULL"} << QByteArray()
        << QStringLiteral("passPortPic_xy.jpg");
    QTest::newRow("not an object") << 0 << QByteArray("[1,2]") << false << QStringList() << QByteArray()
        << QString();
    QTest::newRow("garbled") << 1 << QByteArray("{\"idNum\":") << false << QStringList() << QByteArray()
        << QString();
    // The type decides only the items: the object still counts as read and the file name is still
    // built from idNum.
    QTest::newRow("unknown document type") << -1 << QByteArray(R"({"idNum":"E1"})") << true << QStringList()
        << QByteArray() << QStringLiteral("passPortPic_E1.jpg");
}

void PassportTest::documentRecord()
{
    QFETCH(int, docType);
    QFETCH(QByteArray, readResult);
    QFETCH(bool, isObject);
    QFETCH(QStringList, items);
    QFETCH(QByteArray, photo);
    QFETCH(QString, fileName);
    const DocumentReply r = documentFromReply(docType, readResult);
    QCOMPARE(r.isObject, isObject);
    QCOMPARE(r.items, items);
    QCOMPARE(r.photo, photo);
    QCOMPARE(r.photoFileName, fileName);
}

void PassportTest::dateTest_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    // Red means eight digits that form no date. Shorter text is invalid but unmarked, so a date is
    // not flagged while it is still being typed.
    QTest::addColumn<bool>("red");
    QTest::newRow("28 February") << "20230228" << true << false;
    QTest::newRow("31 February") << "20230231" << false << true;
    QTest::newRow("29 February of a leap year") << "20240229" << true << false;
    QTest::newRow("month 13") << "20231301" << false << true;
    QTest::newRow("seven digits") << "2023022" << false << false;
    QTest::newRow("empty") << "" << false << false;
}

void PassportTest::dateTest()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(bool, red);
    QCOMPARE(passPort::isValidDate(text), valid);
    passPort form;
    form.lineEdit_expireDate->setText(text);
    QCOMPARE(form.lineEdit_expireDate->styleSheet() == QLatin1String("color: red;"), red);
    form.lineEdit_birthday->setText(text);
    QCOMPARE(!form.lineEdit_birthday->styleSheet().isEmpty(), red);
}

void PassportTest::fieldsAcceptAndMark()
{
    passPort form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto *number = widgetNamed<QLineEdit>(&form, "lineEdit_num");
    // Letters are raised to capitals; the dash, space and slash are dropped.
    QTest::keyClicks(number, QStringLiteral("e1-2 /b"));
    QCOMPARE(number->text(), QStringLiteral("E12B"));
    // Without the letter and dash this is 202302310, nine digits. The field keeps the first eight,
    // 20230231, and as February has no 31st it turns red.
    QTest::keyClicks(form.lineEdit_birthday, QStringLiteral("2023a-02310"));
    QCOMPARE(form.lineEdit_birthday->text(), QStringLiteral("20230231"));
    QCOMPARE(form.lineEdit_birthday->styleSheet(), QStringLiteral("color: red;"));
    QCOMPARE(form.lineEdit_birthday->placeholderText(), QStringLiteral("YYYYMMDD"));
}

void PassportTest::calendarsPickDates()
{
    passPort form;
    form.show();
    auto *cal2 = widgetNamed<QCalendarWidget>(&form, "calendar2");
    // Seven digits are no date, so the calendar opens on today instead.
    form.lineEdit_expireDate->setText(QStringLiteral("2023023"));
    widgetNamed<QPushButton>(&form, "pushButton_3")->click();
    QCOMPARE(cal2->selectedDate(), QDate::currentDate());
    // Hidden by hand so that the visibility check below proves the second click opened it again.
    cal2->hide();
    form.lineEdit_expireDate->setText(QStringLiteral("20300105"));
    widgetNamed<QPushButton>(&form, "pushButton_3")->click();
    QCOMPARE(cal2->selectedDate(), QDate(2030, 1, 5));
    QVERIFY(cal2->isVisible());
    // Selecting a date in code does not emit clicked(), so the signal a mouse click would send is
    // emitted separately.
    cal2->setSelectedDate(QDate(2031, 2, 3));
    emit cal2->clicked(QDate(2031, 2, 3));
    // Month and day are padded with zeros, which keeps the text at the eight digits isValidDate
    // expects.
    QCOMPARE(form.lineEdit_expireDate->text(), QStringLiteral("20310203"));
    QVERIFY(!cal2->isVisible());
}

void PassportTest::submitSendsWhatTheFieldsHold()
{
    passPort form;
    QSignalSpy sent(&form, &passPort::sendPassPortMessage);
    form.show();
    // An incomplete date with the other two fields empty: submitting still emits the signal, so
    // whoever receives it has to cope with partial input.
    form.lineEdit_birthday->setText(QStringLiteral("1990"));
    widgetNamed<QPushButton>(&form, "pushButton")->click();
    QCOMPARE(sent.size(), 1);
    // The order is number, birthday, expiry date.
    QCOMPARE(sent[0][0].toStringList(), (QStringList{"", "1990", ""}));
    QVERIFY(!form.isVisible());
    form.show();
    // The message is read after the form is shown again, so it must be in place when the form
    // reopens following an incomplete submission.
    QCOMPARE(widgetNamed<QLabel>(&form, "label_message")->text(), QStringLiteral("信息缺失!"));
}

QTEST_MAIN(PassportTest)
#include "tst_passportform.moc"
