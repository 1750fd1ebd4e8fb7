// The history export through the dialog's slot, read back with openpyxl: layout, formats,
// pictures and the failure paths; the sheet writer's own guarantees, the export column settings
// and the spreadsheet helper; and every page painter's slot once to a PDF printer.

#include "../records/recordsfixture.h"

#include "desktop/output/cardexport.h"
#include "desktop/output/exceloperator.h"
#include "desktop/output/outset.h"
#include "desktop/output/sheetwriter.h"
#include "desktop/records/cardmodel.h"
#include "desktop/records/cardquerydialog.h"
#include "desktop/records/cardqueryform.h"
#include "desktop/shell/idcarddemomainwindow.h"
#include "platform/appconfig.h"
#include "samplecards.h"
#include "vendorsim.h"
#include "wltencoder.h"

#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QRegularExpression>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPrinter>
#include <QProcess>
#include <QSettings>
#include <QSqlQuery>
#include <QTimer>

namespace {

// The field order matters: insertThree() fills records by position, number before name. Fields
// that are left out stay null strings, and the photo an empty array.
struct Record {
    QString number, name, sex, nation, born, address, authority, period, phonenum, ename, note1, note2, note3, dt;
    QByteArray photo;
};

// Uses the default database connection, so a test creates its HistoryDb before it inserts. A
// failure aborts the whole program, since a QVERIFY here would only leave this helper and let the
// test run on without its record.
void insert(const Record &r)
{
    QSqlQuery q;
    q.prepare(QStringLiteral(
        "insert into idcard_info(number, name, sex, nation, born, address, authority, period, phonenum, "
        "english_name, note1, note2, note3, dt, zp_data) values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    // The placeholders are positional: these 14 texts must follow the column list exactly, with
    // the photo bound last as the 15th value. `ename` goes into the column english_name.
    for (const QString &v : {r.number, r.name, r.sex, r.nation, r.born, r.address, r.authority, r.period,
                             r.phonenum, r.ename, r.note1, r.note2, r.note3, r.dt})
        q.addBindValue(v);
    q.addBindValue(r.photo);
    if (!q.exec())
        qFatal("insert failed");
}

// A one-colour portrait record, so that every record's picture differs.
QByteArray photoRecord(uint8_t red, uint8_t green, uint8_t blue)
{
    // Three bytes for each of the kPixels pixels, all of the same colour.
    std::vector<uint8_t> rgb;
    for (int i = 0; i < wltenc::kPixels; ++i)
        rgb.insert(rgb.end(), {red, green, blue});
    wltenc::Options options;
    options.allowTruncation = true;
    const wltenc::Result r = wltenc::encodeRgb(rgb, options);
    if (!r.ok)
        qFatal("encode: %s", r.error.c_str());
    // This constructor copies the bytes, so the array stays valid after `r` is gone.
    return QByteArray(reinterpret_cast<const char *>(r.record.data()), int(r.record.size()));
}

// Three records, newest first in the table: 王小明 (row 0), 李四 (row 1), 张三 (row 2).
void insertThree()
{
    // Sex and nation are stored as codes, which the table turns into words: "1" and "01" show as 男
    // and 汉, "0" and "02" in the last record as 女 and 蒙古. The times rise with each insert, so the
    // order in the table is the reverse of the order here.
    insert({"110101199001011234", "张三", "1", "01", "19900101", "北京市东城区某街1号", "东城分局",
            "20200101-20300101", "13800000000", "ZHANG SAN", "n1", "n2", "n3", HistoryDb::today("08:00:00"),
            photoRecord(200, 30, 30)});
    // The awkward record: no sex, a nation code that is not a number, and a photo block that
    // cannot be decoded. Tests use it to see that a bad photo costs only the picture and not the
    // row.
    insert({"110101199202021234", "李四", "", "x9", "19920202", "上海市某路2号", "", "20100101-长期", "", "",
            "", "", "", HistoryDb::today("09:00:00"), QByteArray("not a photo record")});
    insert({"110101199303031234", "王小明", "0", "02", "19930303", "广州市某区3号", "", "", "", "", "", "", "",
            HistoryDb::today("10:00:00"), photoRecord(30, 30, 200)});
}

// Removing "xls" also removes the keys below it, so columns chosen by an earlier test do not carry
// over; nothing else resets them between the tests. Only a flag is stored for each key, so the
// order of the list has no influence on the order of the exported columns.
void setColumns(const QStringList &keys)
{
    QSettings *s = appSettings();
    s->remove(QStringLiteral("xls"));
    for (const QString &k : keys)
        s->setValue(QStringLiteral("xls/") + k, true);
}

// A script prints the workbook as JSON. When it fails or takes more than 60 s, the result is an
// empty object and a warning, so the caller's comparisons report the failure rather than this
// function.
QJsonObject readBack(const QString &path)
{
    QProcess py;
    py.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(READSHEET_PY), path});
    if (!py.waitForFinished(60000) || py.exitCode() != 0)
        qWarning().noquote() << "readsheet:" << py.readAllStandardError();
    return QJsonDocument::fromJson(py.readAllStandardOutput()).object();
}

// Turns a zero-based index into a column letter, 0 to A and 25 to Z. It has no two-letter names,
// so the index must stay below 26.
QString column(int c)
{
    return QString(QChar('A' + c));
}

// Holds a query dialog together with the answers its file picker gives. The usual order is: insert
// records, choose columns, build this, call run(), then look at status() and the returned
// workbook. The picker's lambda captures `this`, so the object has to stay where it was built.
struct Export {
    explicit Export(int checkedMask = 0, bool query = true)
    {
        // The query comes first, because it fills the table and checkList has one flag for each of
        // its rows.
        if (query)
            dialog.on_btnQuery_clicked();
        // Bit r of the mask is the flag of table row r: 0b101 checks rows 0 and 2 and clears row
        // 1. Bits beyond the last row have no effect.
        for (int r = 0; r < dialog.checkList.size(); ++r)
            dialog.checkList[r] = (checkedMask >> r) & 1;
        // Answers with `chosen` at the time of the call and keeps the arguments, so that a test
        // can check the caption, folder and filter it was asked with.
        dialog.saveFileName = [this](QWidget *, const QString &c, const QString &d, const QString &f) {
            caption = c;
            dir = d;
            filter = f;
            return chosen;
        };
    }
    // Exports to `name` in the working directory and reads the workbook back when it exists.
    QJsonObject run(const QString &name = QStringLiteral("out.xlsx"))
    {
        chosen = QDir::current().filePath(name);
        dialog.on_pushButton_saveFile_clicked();
        // The dialog is expected to add the suffix to a name without one, so "plain" is looked for
        // as "plain.xlsx". A folder of that name is no file and gives an empty object, like an
        // export that wrote nothing.
        const QString written = QFileInfo(chosen).suffix().isEmpty() ? chosen + ".xlsx" : chosen;
        return QFileInfo(written).isFile() ? readBack(written) : QJsonObject();
    }
    QString status() const { return dialog.ui->label_show->text(); }

    CardQueryDialog dialog{nullptr};
    QString chosen, caption, dir, filter;
};

} // namespace

class CardExportTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(initIdstationTest());
        // readBack() needs this interpreter. When initTestCase fails, QtTest runs none of the
        // tests, which is clearer than each of them failing on an empty workbook.
        QVERIFY(QFile::exists(QStringLiteral("/usr/bin/python3")));
        // photodec binds once per process, from the working directory when the base path is
        // empty: bind it here from the program's folder, where the build put it.
        IDCardInfo card;
        QCOMPARE(card.parsePictureInfo(photoRecord(1, 2, 3).toStdString(), 10,
                                       QCoreApplication::applicationDirPath().toStdString()),
                 0);
    }

    // Default settings: no cell has a value, but A1:Z(rowCount + 1) is centred text, blank cells
    // included, and nothing beyond; the dialog's caption and filter, and the suffix added.
    void defaultSettingsWriteOnlyTheFormattedRange()
    {
        HistoryDb db;
        insertThree();
        setColumns({});
        Export e(0b111);
        const QJsonObject book = e.run(QStringLiteral("plain"));
        QCOMPARE(e.caption, QStringLiteral("选择保存路径"));
        QCOMPARE(e.filter, QStringLiteral("*.xlsx"));
        QVERIFY(e.dir.isEmpty());
        QVERIFY(QFile::exists(QStringLiteral("plain.xlsx")));
        QCOMPARE(e.status(), QStringLiteral("excel导出完成！"));
        const QJsonObject cells = book.value("cells").toObject();
        // One header row and three records, each 26 columns wide.
        QCOMPARE(cells.size(), 26 * 4);
        for (int r = 1; r <= 4; ++r)
            for (int c = 0; c < 26; ++c) {
                // A cell that is absent fails here as well: its value would be undefined, and
                // isNull() is true only for an explicit null. The script must therefore have
                // reported the blank cell.
                const QJsonObject cell = cells.value(column(c) + QString::number(r)).toObject();
                QVERIFY2(cell.value("value").isNull(), qPrintable(column(c) + QString::number(r)));
                QCOMPARE(cell.value("h").toString(), QStringLiteral("center"));
                QCOMPARE(cell.value("v").toString(), QStringLiteral("center"));
                QCOMPARE(cell.value("fmt").toString(), QStringLiteral("@"));
            }
        QCOMPARE(book.value("heights").toObject().value("1").toDouble(), 14.0);
        QVERIFY(book.value("pictures").toArray().isEmpty());
    }

    // With no records the formatted range shrinks to A1:Z1. The header is still written, and the
    // export counts as a success.
    void emptyTableFormatsRowOneOnly()
    {
        HistoryDb db;
        setColumns({"name"});
        Export e;
        const QJsonObject cells = e.run().value("cells").toObject();
        QCOMPARE(e.status(), QStringLiteral("excel导出完成！"));
        QCOMPARE(cells.size(), 26);
        QCOMPARE(cells.value("A1").toObject().value("value").toString(), QStringLiteral("姓名"));
        QCOMPARE(cells.value("Z1").toObject().value("fmt").toString(), QStringLiteral("@"));
    }

    // Every text column: headers packed in order with their widths; checked rows only, in table
    // order; sex and nation as the table shows them; "国家" holds the address.
    void textColumnsPackAndCarryTheCheckedRows()
    {
        HistoryDb db;
        insertThree();
        setColumns({"name", "sex", "nation", "born", "address", "number", "authority", "period", "phonenum",
                    "ename", "note1", "note2", "note3", "nation2", "time"});
        Export e(0b101); // rows 0 and 2; row 1 (李四) unchecked
        const QJsonObject book = e.run();
        const QJsonObject cells = book.value("cells").toObject();
        const QStringList headers = {"姓名", "性别", "民族", "出生日期", "地址", "身份证号", "签发机关", "有效期限",
                                     "手机号", "英文名", "备注1", "备注2", "备注3", "国家", "保存时间"};
        const QVector<int> widths = {15, 4, 4, 10, 40, 18, 20, 17, 15, 20, 20, 20, 20, 20, 20};
        const QJsonObject widthOf = book.value("widths").toObject();
        for (int c = 0; c < headers.size(); ++c) {
            QCOMPARE(cells.value(column(c) + "1").toObject().value("value").toString(), headers[c]);
            // The library stores the width with the padding a spreadsheet program adds.
            QVERIFY(qAbs(widthOf.value(column(c)).toDouble() - widths[c] - 0.71) < 0.01);
        }
        // The 15 chosen columns end at O, so P must keep the default width.
        QVERIFY(!widthOf.contains("P"));
        auto value = [&](const char *cell) { return cells.value(QLatin1String(cell)).toObject().value("value"); };
        // Table row 2 lands in sheet row 3, directly below row 0: the unchecked row between them
        // leaves no gap.
        QCOMPARE(value("A2").toString(), QStringLiteral("王小明"));
        QCOMPARE(value("B2").toString(), QStringLiteral("女"));
        QCOMPARE(value("C2").toString(), QStringLiteral("蒙古"));
        QCOMPARE(value("F2").toString(), QStringLiteral("110101199303031234"));
        QCOMPARE(value("N2").toString(), QStringLiteral("广州市某区3号"));
        QVERIFY(value("G2").isNull()); // empty authority: an empty cell
        QCOMPARE(value("A3").toString(), QStringLiteral("张三"));
        QCOMPARE(value("B3").toString(), QStringLiteral("男"));
        QCOMPARE(value("C3").toString(), QStringLiteral("汉"));
        QCOMPARE(value("D3").toString(), QStringLiteral("19900101"));
        QCOMPARE(value("E3").toString(), QStringLiteral("北京市东城区某街1号"));
        QCOMPARE(value("H3").toString(), QStringLiteral("20200101-20300101"));
        QCOMPARE(value("J3").toString(), QStringLiteral("ZHANG SAN"));
        QCOMPARE(value("M3").toString(), QStringLiteral("n3"));
        QCOMPARE(value("N3").toString(), QStringLiteral("北京市东城区某街1号"));
        QCOMPARE(value("O3").toString(), HistoryDb::today("08:00:00"));
        // A birth date made of digits only must not turn into a number.
        QCOMPARE(cells.value("D3").toObject().value("type").toString(), QStringLiteral("s"));
        // Row 4 is the table's third row: formatted, but no record went there.
        QVERIFY(value("A4").isNull());
        QCOMPARE(cells.value("A4").toObject().value("fmt").toString(), QStringLiteral("@"));
        QVERIFY(!cells.contains("A5"));
        // Only the header and the rows that received a record get a height of their own; row 4 is
        // formatted but keeps the default.
        const QJsonObject heights = book.value("heights").toObject();
        QCOMPARE(heights.value("1").toDouble(), 14.0);
        QCOMPARE(heights.value("2").toDouble(), 14.0);
        QVERIFY(!heights.contains("4"));
    }

    // Hidden by a delete, the row's flag is cleared: it is not exported.
    void deletedRowIsNotExported()
    {
        HistoryDb db;
        insertThree();
        setColumns({"name"});
        Export e(0b111);
        // The delete acts on the current index, so row 1 is made current first. All three flags
        // were set, and the two remaining records close up in the sheet. A4 is still reported as a
        // blank cell, so the formatted range has not become shorter.
        e.dialog.ui->tableCardHistory->setCurrentIndex(e.dialog.historyModel->index(1, 1));
        e.dialog.Action_Del();
        const QJsonObject cells = e.run().value("cells").toObject();
        QCOMPARE(cells.value("A2").toObject().value("value").toString(), QStringLiteral("王小明"));
        QCOMPARE(cells.value("A3").toObject().value("value").toString(), QStringLiteral("张三"));
        QVERIFY(cells.value("A4").toObject().value("value").isNull());
    }

    // The k-th exported record's picture at top 45 (k + 1) points, 28.6 x 43.2 points, embedded
    // PNG; a record whose photo does not decode keeps its place but has no picture. The vendor
    // library (simulated) and photodec give the same pixels.
    void pictures_data()
    {
        // The number column is varied because the record rows get a height only when it is
        // exported. The pictures must sit at the same distance from the top either way, which
        // means different anchor rows.
        QTest::addColumn<bool>("vendorLibrary");
        QTest::addColumn<bool>("number");
        QTest::newRow("photodec, number column") << false << true;
        QTest::newRow("vendor library, number column") << true << true;
        QTest::newRow("photodec, no number column") << false << false;
    }

    void pictures()
    {
        QFETCH(bool, vendorLibrary);
        QFETCH(bool, number);
        HistoryDb db;
        insertThree();
        setColumns(number ? QStringList{"pic", "name", "number"} : QStringList{"pic", "name"});
        if (vendorLibrary)
            QVERIFY(vendorsim::registerResources("idcard"));
        Export e(0b111);
        const QJsonObject book = e.run();
        // Done before the comparisons: a failing QCOMPARE returns at once, and a library left
        // registered would also serve the next data row.
        if (vendorLibrary)
            QVERIFY(vendorsim::unregisterResources("idcard"));
        QCOMPARE(e.status(), QStringLiteral("excel导出完成！"));
        const QJsonObject cells = book.value("cells").toObject();
        QCOMPARE(cells.value("A1").toObject().value("value").toString(), QStringLiteral("照片"));
        QCOMPARE(cells.value("B1").toObject().value("value").toString(), QStringLiteral("姓名"));
        QVERIFY(cells.value("A2").toObject().value("value").isNull());
        QCOMPARE(cells.value("B3").toObject().value("value").toString(), QStringLiteral("李四"));
        const QJsonObject heights = book.value("heights").toObject();
        // The picture column raises the header from 14 to 45 points whether or not the number
        // column is there.
        QCOMPARE(heights.value("1").toDouble(), 45.0);
        QCOMPARE(heights.contains("2"), number);
        if (number)
            QCOMPARE(heights.value("3").toDouble(), 45.0);

        const QJsonArray pics = book.value("pictures").toArray();
        QCOMPARE(pics.size(), 2); // 李四's photo block is no photo record
        // Records 0 and 2: tops 45 and 135 points; rows of 45 points, or of the default 15.
        const QVector<int> rows = number ? QVector<int>{1, 3} : QVector<int>{1, 7};
        QStringList digests;
        for (int k = 0; k < 2; ++k) {
            const QJsonObject p = pics.at(k).toObject();
            // The anchor is a zero-based row. The picture of record 2 starts at 135 points: with
            // rows of 45 that is 135 / 45 = row 3, and with default rows it is 1 + (135 - 45) / 15
            // = row 7. Both divide evenly, which is why the offset within the row is 0.
            QCOMPARE(p.value("row").toInt(), rows[k]);
            QCOMPARE(p.value("rowOff").toInt(), 0);
            QCOMPARE(p.value("col").toInt(), 0);
            QCOMPARE(p.value("colOff").toInt(), 0);
            // One point is 12700 EMU: 28.6 x 12700 = 363220 and 43.2 x 12700 = 548640.
            QCOMPARE(p.value("cx").toInt(), 363220); // 28.6 points in EMU
            QCOMPARE(p.value("cy").toInt(), 548640); // 43.2 points
            QVERIFY(p.value("png").toBool());
            QVERIFY(!p.value("linked").toBool());
            digests << p.value("digest").toString();
        }
        // One portrait is red and the other blue, so equal digests would mean that a record got
        // another one's picture.
        QVERIFY(digests[0] != digests[1]);
        // Static, so it survives from one data row to the next. The first row that runs sets the
        // reference, and the later ones, including the vendor library's, must match it. A row run
        // alone is compared with itself.
        static QStringList first;
        if (first.isEmpty())
            first = digests;
        QCOMPARE(digests, first);
    }

    // Stored values of any kind stay text: no formula, control characters dropped, huge texts cut.
    void hostileValuesStayText_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("expected");
        QTest::newRow("formula") << "=1+2" << "=1+2";
        QTest::newRow("hyperlink formula") << "=HYPERLINK(\"http://x\")" << "=HYPERLINK(\"http://x\")";
        // The literal is split because a hex escape takes in all hex digits that follow: written
        // in one piece, "\x02b" would be a single character.
        QTest::newRow("two control characters") << QString("a\x01\x02" "b") << "ab";
        QTest::newRow("tab and line breaks kept") << QString("a\tb\nc") << QString("a\tb\nc");
        // 32767 is the most characters a cell can hold. In the row with the pair, 32766 + 2 units
        // go one over, and cutting at the limit would keep half the pair, so the text ends at
        // 32766.
        QTest::newRow("over the cell limit") << QString(40000, QChar('x')) << QString(32767, QChar('x'));
        QTest::newRow("leading zeros") << "0012" << "0012";
        // A surrogate pair across the limit goes whole: half of one is no character.
        QTest::newRow("pair across the limit") << QString(32766, QChar('x')) + QString::fromUtf8("😀yy")
                                               << QString(32766, QChar('x'));
    }

    void hostileValuesStayText()
    {
        QFETCH(QString, stored);
        QFETCH(QString, expected);
        HistoryDb db;
        Record r;
        r.name = stored;
        r.dt = HistoryDb::today("08:00:00");
        insert(r);
        setColumns({"name"});
        Export e(0b1);
        const QJsonObject cell = e.run().value("cells").toObject().value("A2").toObject();
        QCOMPARE(e.status(), QStringLiteral("excel导出完成！"));
        // A text beginning with "=" that had been written as a formula would come back with
        // another type.
        QCOMPARE(cell.value("type").toString(), QStringLiteral("s"));
        QCOMPARE(cell.value("value").toString(), expected);
    }

    void cancelledDialogDoesNothing()
    {
        HistoryDb db;
        setColumns({"name"});
        Export e;
        // Replaces the recording picker set by Export; an empty name is what cancelling returns.
        e.dialog.saveFileName = [](QWidget *, const QString &, const QString &, const QString &) { return QString(); };
        // Some text is put there first, so that an empty label afterwards proves that the slot
        // cleared it.
        e.dialog.ui->label_show->setText(QStringLiteral("old"));
        e.dialog.on_pushButton_saveFile_clicked();
        QVERIFY(e.status().isEmpty());
        // Hidden files are listed too, and the filter matches anywhere in the name, so a leftover
        // temporary file such as ".out.xlsx.tmp" would be found. The check needs a working
        // directory without workbooks from earlier tests.
        QCOMPARE(QDir::current().entryList(QDir::Files | QDir::Hidden).filter(".xlsx").size(), 0);
    }

    // A target that cannot be written (below a regular file: root ignores permission bits) fails
    // with the failure text; a target that is a folder is kept, and no temporary file stays.
    void unwritableTargetFails()
    {
        HistoryDb db;
        insertThree();
        setColumns({"name"});
        QFile plain(QStringLiteral("plainfile"));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        Export e(0b111);
        e.run(QStringLiteral("plainfile/out.xlsx"));
        QCOMPARE(e.status(), QStringLiteral("excel导出失败！"));

        // The folder inside keeps "taken.xlsx" from being empty, so it cannot be removed or
        // replaced in passing.
        QVERIFY(QDir::current().mkpath(QStringLiteral("taken.xlsx/inside")));
        e.run(QStringLiteral("taken.xlsx"));
        QCOMPARE(e.status(), QStringLiteral("excel导出失败！"));
        QVERIFY(QDir(QStringLiteral("taken.xlsx/inside")).exists());
        // Only files are listed, so the folder "taken.xlsx" itself does not count.
        QCOMPARE(QDir::current().entryList(QDir::Files | QDir::Hidden).filter(".xlsx").size(), 0);
    }

    // An existing file is replaced only by a whole workbook.
    void existingFileReplacedOnlyOnSuccess()
    {
        QTemporaryDir dir;
        const QString target = dir.filePath(QStringLiteral("book.xlsx"));
        QFile old(target);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old contents");
        old.close();
        {
            // The writer lives in a block of its own, so that it is destroyed before the folder is
            // inspected and has had its chance to remove what it created.
            SheetWriter sheet(target, false);
            QVERIFY(sheet.isOpen());
            sheet.writeText(0, 0, QStringLiteral("a"), true);
            // A sheet ends at row 1048576. The failed write is not reported here but must be
            // remembered, so that save() refuses the whole workbook although the first cell was
            // fine.
            sheet.writeText(2000000, 0, QStringLiteral("beyond the last row"), true);
            QVERIFY(!sheet.save());
            QVERIFY(!sheet.error().isEmpty());
        }
        QVERIFY(old.open(QIODevice::ReadOnly));
        QCOMPARE(old.readAll(), QByteArray("old contents"));
        old.close();
        // Exactly one file, the old one: the failed attempt left no temporary file beside it.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);

        SheetWriter sheet(target, false);
        sheet.writeText(0, 0, QStringLiteral("new"), false);
        QVERIFY(sheet.save());
        QCOMPARE(readBack(target).value("cells").toObject().value("A1").toObject().value("value").toString(),
                 QStringLiteral("new"));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
    }
    // Each history page painter once to a PDF printer, turned into PNG pages beside the test for a
    // person to look at.
    void historyPaintersPrintToPdf()
    {
        HistoryDb db;
        insertThree();
        // The settings outlive the test, so the key is removed again at its end.
        appSettings()->setValue(QStringLiteral("out/sy"), QStringLiteral("仅供复印"));
        Export e(0b111);
        // Row 2 is 张三, the record with all fields filled and a photo that decodes.
        e.dialog.currentRow = 2;
        using Slot = void (CardQueryDialog::*)(QPrinter *);
        const QVector<QPair<const char *, Slot>> painters = {{"card", &CardQueryDialog::printCard},
                                                          {"four", &CardQueryDialog::printCard4},
                                                          {"nine", &CardQueryDialog::printCard9},
                                                          {"document", &CardQueryDialog::passportPrint}};
        // The pages go beside the program rather than into the working directory that the exports
        // use.
        const QString out = QCoreApplication::applicationDirPath();
        for (const auto &s : painters) {
            const QString pdf = out + QStringLiteral("/page-%1.pdf").arg(QLatin1String(s.first));
            // A PDF left by an earlier run would pass the size check even if nothing were printed
            // now.
            QFile::remove(pdf);
            {
                // The printer is gone before the file is measured, so the document is complete by
                // then.
                QPrinter printer(QPrinter::ScreenResolution);
                printer.setOutputFormat(QPrinter::PdfFormat);
                printer.setOutputFileName(pdf);
                (e.dialog.*(s.second))(&printer);
            }
            // The size only rules out a missing or nearly empty file; how the page looks is left
            // to a person.
            QVERIFY2(QFileInfo(pdf).size() > 1000, qPrintable(pdf));
            // Besides making the pictures, an exit code of 0 shows that the PDF can be parsed.
            QCOMPARE(QProcess::execute(QStringLiteral("pdftoppm"),
                                       {QStringLiteral("-png"), QStringLiteral("-r"), QStringLiteral("50"), pdf,
                                        out + QStringLiteral("/page-%1").arg(QLatin1String(s.first))}),
                     0);
        }
        appSettings()->remove(QStringLiteral("out/sy"));
    }
    // The main window's two painters once each to a PDF printer, and its print action: the
    // preview asks the painter that the document record chooses (the scaled template each logs
    // tells which), and none while a document read is still connected.
    void mainWindowPaintersAndPrintAction()
    {
        HistoryDb db;
        IDCardDemoMainWindow window;
        const samplecards::SampleCard &card = samplecards::card(QStringLiteral("resident"));
        QCOMPARE(window.cardInfo->parseTextInfo(card.text.toStdString()), 0);
        const auto &rec = card.photo.record;
        QCOMPARE(window.cardInfo->parsePictureInfo(std::string(rec.begin(), rec.end()), 10, std::string()), 0);
        QImage photo(340, 420, QImage::Format_RGB32);
        photo.fill(Qt::darkCyan);
        const QString photoPath = QDir::current().filePath(QStringLiteral("passport.png"));
        // The photo is saved to a file because the document record carries a path, as its last
        // entry, and not the picture itself.
        QVERIFY(photo.save(photoPath));
        const QStringList passport = {"ZHANG SAN", "19900105", "20300101", "男", "E12345678", "中国", "CHN", "NULL",
                                      photoPath};
        const QString out = QCoreApplication::applicationDirPath();
        // Gives back a bool instead of using QVERIFY, which would return from the lambda only; the
        // caller's QVERIFY then ends the test.
        auto toPdf = [&](const QString &name, void (IDCardDemoMainWindow::*painter)(QPrinter *)) {
            const QString pdf = out + QStringLiteral("/page-%1.pdf").arg(name);
            QFile::remove(pdf);
            {
                QPrinter printer(QPrinter::ScreenResolution);
                printer.setOutputFormat(QPrinter::PdfFormat);
                printer.setOutputFileName(pdf);
                (window.*painter)(&printer);
            }
            return QFileInfo(pdf).size() > 1000
                   && QProcess::execute(QStringLiteral("pdftoppm"),
                                        {QStringLiteral("-png"), QStringLiteral("-r"), QStringLiteral("50"), pdf,
                                         out + QStringLiteral("/page-%1").arg(name)})
                          == 0;
        };
        QVERIFY(toPdf(QStringLiteral("window-card"), &IDCardDemoMainWindow::printCard));
        // Set only now, so that the card page above is printed with no document record present.
        window.passPortMessageList = passport;
        window.docType = 0;
        QVERIFY(toPdf(QStringLiteral("window-passport"), &IDCardDemoMainWindow::passportprint));

        // qInstallMessageHandler takes a plain function pointer, so its lambda cannot capture
        // anything; a static list is still within its reach.
        static QStringList logged;
        auto previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &m) {
            if (m.startsWith(QLatin1String("scaled template")))
                logged << m;
        });
        // Triggers the print action and returns the first scaled-template message, or an empty
        // string when no painter ran. The action blocks while a modal window is open, so a
        // repeating timer closes whichever one is active every 100 ms.
        auto preview = [&] {
            logged.clear();
            QTimer closer;
            QObject::connect(&closer, &QTimer::timeout, [] {
                if (QWidget *w = QApplication::activeModalWidget())
                    w->close();
            });
            closer.start(100);
            QMetaObject::invokeMethod(&window, "on_actionPrint_triggered");
            return logged.isEmpty() ? QString() : logged.first();
        };
        // Three cases in turn: no document record gives the card page, a record gives the passport
        // page, and the same record with socketConnected set gives no page at all.
        window.passPortMessageList.clear();
        const QString cardPage = preview();
        window.passPortMessageList = passport;
        const QString passportPage = preview();
        window.socketConnected = true;
        const QString connected = preview();
        // The handler swallows all other messages, so the previous one is put back before the
        // comparisons, where a failure would return early and leave this one installed.
        qInstallMessageHandler(previous);
        QCOMPARE(cardPage, QStringLiteral("scaled template 339.667 431.333"));
        QCOMPARE(passportPage, QStringLiteral("scaled template 756 434.667"));
        QVERIFY(connected.isEmpty());
    }
    // Each box loads its key (default false) and stores a click at once; the box "住址" switches
    // "xls/address" and "国家" switches "xls/nation2".
    void outSetBoxesAndKeys_data()
    {
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("column");
        // Each entry names the box, its label, its key without "xls/" and its place in the grid.
        // One box becomes one data row, named after the box.
        const struct {
            const char *box, *text, *key;
            int row, column;
        } boxes[] = {{"checkBox_name", "姓名", "name", 0, 0},         {"checkBox_authority", "签发机关", "authority", 0, 1},
                     {"checkBox_note3", "备注3", "note3", 0, 2},      {"checkBox_sex", "性别", "sex", 1, 0},
                     {"checkBox_period", "有效期限", "period", 1, 1}, {"checkBox_pic", "照片", "pic", 1, 2},
                     {"checkBox_nation", "民族", "nation", 2, 0},     {"checkBox_phonenum", "手机号", "phonenum", 2, 1},
                     {"checkBox_time", "保存时间", "time", 2, 2},     {"checkBox_born", "出生日期", "born", 3, 0},
                     {"checkBox_ename", "英文名", "ename", 3, 1},      {"checkBox_nation_2", "国家", "nation2", 3, 2},
                     {"checkBox_number", "身份证号", "number", 4, 0}, {"checkBox_note1", "备注1", "note1", 4, 1},
                     {"checkBox_address", "住址", "address", 5, 0},   {"checkBox_note2", "备注2", "note2", 5, 1}};
        for (const auto &b : boxes)
            QTest::newRow(b.box) << b.box << QString::fromUtf8(b.text) << QStringLiteral("xls/") + b.key << b.row
                                 << b.column;
    }

    void outSetBoxesAndKeys()
    {
        QFETCH(QString, box);
        QFETCH(QString, text);
        QFETCH(QString, key);
        QFETCH(int, row);
        QFETCH(int, column);
        QSettings *s = appSettings();
        // Without stored keys the box has to start unchecked, whatever an earlier test chose.
        s->remove(QStringLiteral("xls"));
        {
            // The first dialog is destroyed at the end of this block, so the second one can know
            // the click only through the settings.
            OutSet dialog;
            QCOMPARE(dialog.windowTitle(), QStringLiteral("导出设置"));
            auto *b = dialog.findChild<QCheckBox *>(box);
            QVERIFY(b);
            QCOMPARE(b->text(), text);
            QCOMPARE(dialog.ui->gridLayout->itemAtPosition(row, column)->widget(), b);
            QVERIFY(!b->isChecked());
            QVERIFY(!s->contains(key)); // loading writes nothing back
            b->click();
            QCOMPARE(s->value(key).toBool(), true);
            // Exactly one key in the group: clicking one box must not write the state of the
            // others.
            QCOMPARE(s->allKeys().filter(QRegularExpression(QStringLiteral("^xls/"))).size(), 1);
        }
        OutSet again;
        QVERIFY(again.findChild<QCheckBox *>(box)->isChecked());
        again.findChild<QCheckBox *>(box)->click();
        QCOMPARE(s->value(key).toBool(), false);
        s->remove(QStringLiteral("xls"));
    }

    // A workbook handed to the spreadsheet helper is saved when the helper goes.
    void excelOperatorSavesItsWorkbook()
    {
        QTemporaryDir dir;
        const QString target = dir.filePath(QStringLiteral("held.xlsx"));
        {
            // The block ends the helper's life, which is the moment the workbook is expected to be
            // written.
            ExcelOperator holder;
            auto book = std::make_unique<SheetWriter>(target, false);
            book->writeText(0, 0, QStringLiteral("held"), false);
            // Ownership moves to the helper, so `book` must not be used after this line.
            holder.hold(std::move(book));
            // While the workbook is only held, nothing exists yet under the target name.
            QVERIFY(!QFile::exists(target));
        }
        QCOMPARE(readBack(target).value("cells").toObject().value("A1").toObject().value("value").toString(),
                 QStringLiteral("held"));
    }
};

QTEST_MAIN(CardExportTest)
#include "tst_cardexport.moc"
