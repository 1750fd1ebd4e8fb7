// Times the history export against the bare library: 100,000 rows with every text column through
// writeCardSheet against a libxlsxwriter loop writing the same cells (constant-memory mode, the
// same format on A1:Z(rows + 1)); and 2,000 rows with pictures against decoding the same photo
// records alone. Prints each pair and its ratio (goal: 2x at most).
//
//   bench_output [ROWS] [PICTURE_ROWS]     (QT_QPA_PLATFORM=offscreen is set by the program)

#include "carddata/idcardinfo.h"
#include "desktop/output/cardexport.h"
#include "samplecards.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QSettings>
#include <QTemporaryDir>

#include <xlsxwriter.h>

#include <cstdio>

namespace {

const char *const kFields[] = {"name", "sex", "nation", "born", "address", "number", "authority", "period",
                               "phonenum", "english_name", "note1", "note2", "note3", "address", "dt"};

QString valueOf(int row, const QString &field)
{
    if (field == QLatin1String("name"))
        return QStringLiteral("张三%1").arg(row % 1000);
    if (field == QLatin1String("sex"))
        return row % 2 ? QStringLiteral("男") : QStringLiteral("女");
    if (field == QLatin1String("nation"))
        return QStringLiteral("汉");
    if (field == QLatin1String("address"))
        return QStringLiteral("北京市东城区某某街道某某胡同%1号").arg(row);
    if (field == QLatin1String("number"))
        return QStringLiteral("1101011990%1").arg(row, 8, 10, QLatin1Char('0'));
    if (field == QLatin1String("dt"))
        return QStringLiteral("2026-12-17 10:00:00");
    return QStringLiteral("value %1").arg(row);
}

// The same cells written straight through the library.
void bareLoop(const QString &path, int rows)
{
    lxw_workbook_options options = {};
    options.constant_memory = LXW_TRUE;
    lxw_workbook *book = workbook_new_opt(QFile::encodeName(path).constData(), &options);
    lxw_worksheet *sheet = workbook_add_worksheet(book, nullptr);
    lxw_format *f = workbook_add_format(book);
    format_set_align(f, LXW_ALIGN_CENTER);
    format_set_align(f, LXW_ALIGN_VERTICAL_CENTER);
    format_set_num_format(f, "@");
    for (int c = 0; c < 15; ++c) {
        worksheet_set_column(sheet, lxw_col_t(c), lxw_col_t(c), 20, nullptr);
        worksheet_write_string(sheet, 0, lxw_col_t(c), "header", f);
    }
    for (int c = 15; c < 26; ++c)
        worksheet_write_blank(sheet, 0, lxw_col_t(c), f);
    for (int r = 0; r < rows; ++r) {
        worksheet_set_row(sheet, lxw_row_t(r + 1), 14, nullptr);
        for (int c = 0; c < 15; ++c)
            worksheet_write_string(sheet, lxw_row_t(r + 1), lxw_col_t(c),
                                   valueOf(r, QLatin1String(kFields[c])).toUtf8().constData(), f);
        for (int c = 15; c < 26; ++c)
            worksheet_write_blank(sheet, lxw_row_t(r + 1), lxw_col_t(c), f);
    }
    workbook_close(book);
}

double seconds(const std::function<void()> &step)
{
    QElapsedTimer t;
    t.start();
    step();
    return t.nsecsElapsed() / 1e9;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int rows = argc > 1 ? atoi(argv[1]) : 100000;
    const int pictureRows = argc > 2 ? atoi(argv[2]) : 2000;
    QTemporaryDir dir;
    QDir::setCurrent(dir.path());
    QSettings settings(dir.filePath(QStringLiteral("bench.ini")), QSettings::IniFormat);
    for (const char *k : {"name", "sex", "nation", "born", "address", "number", "authority", "period", "phonenum",
                          "ename", "note1", "note2", "note3", "nation2", "time"})
        settings.setValue(QStringLiteral("xls/") + k, true);

    ExportSource text;
    text.rowCount = rows;
    text.checked = [](int) { return true; };
    text.value = valueOf;
    text.picture = [](int) { return QByteArray(); };
    // The export logs the "国家" value of every row at debug level: keep it off the clock.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    QString error;
    const double exportText = seconds([&] { writeCardSheet(dir.filePath("a.xlsx"), &settings, text, &error); });
    const double bare = seconds([&] { bareLoop(dir.filePath("b.xlsx"), rows); });
    std::printf("%d rows, 15 text columns: export %.3f s, bare libxlsxwriter %.3f s, ratio %.2f\n", rows,
                exportText, bare, exportText / bare);

    const auto &rec = samplecards::card(QStringLiteral("resident")).photo.record;
    const QByteArray photo(reinterpret_cast<const char *>(rec.data()), int(rec.size()));
    IDCardInfo info;
    // photodec binds once, from the working directory when the base path is empty.
    info.parsePictureInfo(photo.toStdString(), 10, QCoreApplication::applicationDirPath().toStdString());
    settings.setValue(QStringLiteral("xls/pic"), true);
    ExportSource pictures = text;
    pictures.rowCount = pictureRows;
    pictures.picture = [&](int) { return exportPicture(info, photo); };
    const double exportPictures =
        seconds([&] { writeCardSheet(dir.filePath("c.xlsx"), &settings, pictures, &error); });
    const double decodeOnly = seconds([&] {
        for (int r = 0; r < pictureRows; ++r)
            info.parsePictureInfo(photo.toStdString(), 10, std::string());
    });
    std::printf("%d rows with pictures: export %.3f s, decoding alone %.3f s, ratio %.2f\n", pictureRows,
                exportPictures, decodeOnly, exportPictures / decodeOnly);
    return 0;
}
