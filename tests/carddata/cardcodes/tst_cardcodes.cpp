#include "carddata/cardcodes.h"

#include <QtTest>

class CardCodesTest : public QObject {
    Q_OBJECT
private slots:
    void gender_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("male") << "1" << "男";
        QTest::newRow("female") << "2" << "女";
        QTest::newRow("empty") << "" << "未知";
        QTest::newRow("padded") << " 1" << "未知";
        QTest::newRow("other") << "9" << "未知";
    }

    void gender()
    {
        QFETCH(QString, code);
        QFETCH(QString, text);
        QCOMPARE(genderText(code), text);
    }

    void checkDigit_data()
    {
        QTest::addColumn<QByteArray>("field");
        QTest::addColumn<char>("digit");
        // The specimen of ICAO 9303.
        QTest::newRow("document number") << QByteArray("L898902C3") << '6';
        QTest::newRow("birth date") << QByteArray("740812") << '2';
        QTest::newRow("expiry date") << QByteArray("120415") << '9';
        QTest::newRow("fillers") << QByteArray("AB2134<<<") << '5';
        QTest::newRow("empty") << QByteArray() << '0';
        QTest::newRow("lower case counts its code") << QByteArray("a") << '3';
        // A byte below '0' makes the sum negative; the result is still a digit.
        QTest::newRow("below zero") << QByteArray(" ") << '8';
    }

    void checkDigit()
    {
        QFETCH(QByteArray, field);
        QFETCH(char, digit);
        QCOMPARE(mrzCheckDigit(field), digit);
    }
};

QTEST_APPLESS_MAIN(CardCodesTest)
#include "tst_cardcodes.moc"
