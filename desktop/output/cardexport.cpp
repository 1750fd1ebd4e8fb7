#include "cardexport.h"

#include "platform/logsetup.h"
#include "sheetwriter.h"

#include "carddata/idcardinfo.h"

#include <QDebug>
#include <QImage>
#include <QSettings>

#include <zlib.h>

const ExportColumn kExportColumns[16] = {
    {"xls/pic", "照片", 5, ""},
    {"xls/name", "姓名", 15, "name"},
    {"xls/sex", "性别", 4, "sex"},
    {"xls/nation", "民族", 4, "nation"},
    {"xls/born", "出生日期", 10, "born"},
    {"xls/address", "地址", 40, "address"},
    {"xls/number", "身份证号", 18, "number"},
    {"xls/authority", "签发机关", 20, "authority"},
    {"xls/period", "有效期限", 17, "period"},
    {"xls/phonenum", "手机号", 15, "phonenum"},
    {"xls/ename", "英文名", 20, "english_name"},
    {"xls/note1", "备注1", 20, "note1"},
    {"xls/note2", "备注2", 20, "note2"},
    {"xls/note3", "备注3", 20, "note3"},
    {"xls/nation2", "国家", 20, "address"},
    {"xls/time", "保存时间", 20, "dt"},
};

namespace {

// The formatted range spans columns A to Z.
constexpr int kFormattedColumns = 26;
constexpr double kRowHeight = 14;
constexpr double kPictureRowHeight = 45;
constexpr double kPictureStep = 45;
constexpr double kPictureWidth = 28.6;
constexpr double kPictureHeight = 43.2;

// Fills the rest of a row of the formatted range with formatted blanks.
void blanksFrom(SheetWriter &sheet, int row, int column)
{
    for (int c = column; c < kFormattedColumns; ++c)
        sheet.writeBlank(row, c);
}

} // namespace

bool writeCardSheet(const QString &path, QSettings *settings, const ExportSource &source, QString *error)
{
    QVector<const ExportColumn *> columns;
    for (const ExportColumn &c : kExportColumns)
        if (settings->value(QLatin1String(c.key), false).toBool())
            columns.append(&c);
    const bool pictures = !columns.isEmpty() && columns.first() == &kExportColumns[0];
    const double rowHeight = pictures ? kPictureRowHeight : kRowHeight;

    SheetWriter sheet(path, pictures);
    if (!sheet.isOpen()) {
        if (error)
            *error = sheet.error();
        return false;
    }

    sheet.setRowHeight(0, rowHeight);
    for (int c = 0; c < columns.size(); ++c) {
        sheet.setColumnWidth(c, columns[c]->width);
        sheet.writeText(0, c, QString::fromUtf8(columns[c]->header), true);
    }
    blanksFrom(sheet, 0, int(columns.size()));

    // Rows 1 to rowCount + 1 of the sheet carry the format, whether a record fills them or not.
    const int lastFormattedRow = source.rowCount;
    int row = 1;
    int picture = 0;
    for (int r = 0; r < source.rowCount; ++r) {
        if (!source.checked(r))
            continue;
        // Only the number cell sets a record row's height; it is set before the row's first cell.
        if (columns.contains(&kExportColumns[6]))
            sheet.setRowHeight(row, rowHeight);
        int c = 0;
        if (pictures) {
            const QByteArray png = source.picture(r);
            if (!png.isEmpty())
                sheet.insertPicture(png, 0, kPictureStep * (picture + 1), kPictureWidth, kPictureHeight);
            sheet.writeBlank(row, 0);
            ++c;
        }
        for (; c < columns.size(); ++c) {
            const ExportColumn *column = columns[c];
            const QString value = source.value(r, QLatin1String(column->field));
            if (column == &kExportColumns[14])
                qDebug().noquote() << "当前的nation:" << personal(value);
            if (value.isEmpty())
                sheet.writeBlank(row, c);
            else
                sheet.writeText(row, c, value, true);
        }
        blanksFrom(sheet, row, int(columns.size()));
        ++row;
        ++picture;
    }
    for (; row <= lastFormattedRow; ++row)
        blanksFrom(sheet, row, 0);

    if (!sheet.save()) {
        if (error)
            *error = sheet.error();
        return false;
    }
    return true;
}

namespace {

void appendBigEndian32(QByteArray &out, quint32 v)
{
    const char bytes[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    out.append(bytes, 4);
}

void appendChunk(QByteArray &out, const char *type, const QByteArray &data)
{
    appendBigEndian32(out, quint32(data.size()));
    const int start = out.size();
    out.append(type, 4);
    out.append(data);
    appendBigEndian32(out, quint32(crc32(0, reinterpret_cast<const Bytef *>(out.constData() + start),
                                         uInt(out.size() - start))));
}

// The picture as an 8-bit RGB PNG with unfiltered rows in stored deflate blocks. The workbook's
// zip deflates every part once more, so a compressed PNG paid for deflating twice (and for
// libpng trying five row filters) and came out about as small: the export spent more on
// encoding its pictures than on decoding them.
QByteArray storedPng(const QImage &picture)
{
    const QImage image = picture.convertToFormat(QImage::Format_RGB888);
    const int rowBytes = image.width() * 3;
    QByteArray raw;
    raw.reserve((rowBytes + 1) * image.height());
    for (int y = 0; y < image.height(); ++y) {
        raw.append('\0'); // filter type 0: the row as it is
        raw.append(reinterpret_cast<const char *>(image.constScanLine(y)), rowBytes);
    }
    uLongf packedSize = compressBound(uLong(raw.size()));
    QByteArray packed(int(packedSize), Qt::Uninitialized);
    if (compress2(reinterpret_cast<Bytef *>(packed.data()), &packedSize,
                  reinterpret_cast<const Bytef *>(raw.constData()), uLong(raw.size()), Z_NO_COMPRESSION)
        != Z_OK)
        return QByteArray();
    packed.truncate(int(packedSize));

    QByteArray header;
    appendBigEndian32(header, quint32(image.width()));
    appendBigEndian32(header, quint32(image.height()));
    header.append("\x08\x02\x00\x00\x00", 5); // depth 8, RGB, deflate, filter method 0, not interlaced
    QByteArray resolution;
    appendBigEndian32(resolution, quint32(image.dotsPerMeterX()));
    appendBigEndian32(resolution, quint32(image.dotsPerMeterY()));
    resolution.append('\x01'); // per metre

    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    appendChunk(png, "IHDR", header);
    if (image.dotsPerMeterX() > 0 && image.dotsPerMeterY() > 0)
        appendChunk(png, "pHYs", resolution);
    appendChunk(png, "IDAT", packed);
    appendChunk(png, "IEND", QByteArray());
    return png;
}

} // namespace

QByteArray exportPicture(IDCardInfo &info, const QByteArray &photoRecord)
{
    const std::string bytes = photoRecord.toStdString();
    int result = info.parsePictureInfo(bytes, 21, std::string());
    // -2: no vendor photo library with GetBmp is bound; photodec decodes the same record to the
    // same pixels.
    if (result == -2)
        result = info.parsePictureInfo(bytes, 10, std::string());
    if (result != 0)
        return QByteArray();
    const QImage image = info.getImage();
    if (image.isNull())
        return QByteArray();
    return storedPng(image);
}
