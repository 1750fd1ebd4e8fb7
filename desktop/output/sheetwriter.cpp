#include "sheetwriter.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryFile>

#include <xlsxwriter.h>

#include <cstdio>
#include <cstring>

#include <sys/stat.h>

namespace {

// Points to the pixels the library places pictures in (96 per inch).
double pixels(double points)
{
    return points * 96.0 / 72.0;
}

struct PngHeader {
    int width = 0;
    int height = 0;
    double dpiX = 96.0; // the library's assumption when the file states no resolution
    double dpiY = 96.0;
};

quint32 bigEndian32(const uchar *p)
{
    return quint32(p[0]) << 24 | quint32(p[1]) << 16 | quint32(p[2]) << 8 | p[3];
}

// Reads the size and the stated resolution from the PNG's chunks ahead of its pixel data, so
// that placing a picture does not decode it a second time.
bool readPngHeader(const QByteArray &png, PngHeader &h)
{
    static const char kSignature[] = "\x89PNG\r\n\x1a\n";
    const auto *p = reinterpret_cast<const uchar *>(png.constData());
    const qsizetype size = png.size();
    if (size < 33 || std::memcmp(p, kSignature, 8) != 0 || std::memcmp(p + 12, "IHDR", 4) != 0)
        return false;
    h.width = int(bigEndian32(p + 16));
    h.height = int(bigEndian32(p + 20));
    if (h.width <= 0 || h.height <= 0)
        return false;
    for (qsizetype at = 8; at + 8 <= size;) {
        const quint32 length = bigEndian32(p + at);
        const uchar *type = p + at + 4;
        if (std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "IEND", 4) == 0)
            break;
        if (length > quint32(size - at - 12))
            return false;
        // pHYs: pixels per unit along x and y, then the unit (1: the metre).
        if (std::memcmp(type, "pHYs", 4) == 0 && length == 9 && p[at + 16] == 1) {
            const quint32 x = bigEndian32(p + at + 8);
            const quint32 y = bigEndian32(p + at + 12);
            if (x > 0)
                h.dpiX = x * 0.0254;
            if (y > 0)
                h.dpiY = y * 0.0254;
        }
        at += 12 + qsizetype(length);
    }
    return true;
}

bool keptInCell(char16_t c)
{
    if (c == u'\t' || c == u'\n' || c == u'\r')
        return true;
    return c >= 0x20 && c != 0xFFFE && c != 0xFFFF;
}

} // namespace

SheetWriter::SheetWriter(const QString &target, bool keepRows) : target(target)
{
    // The name is taken now, so that no other file can appear under it before the save.
    const QFileInfo info(target);
    QTemporaryFile reserve(info.absolutePath() + QStringLiteral("/.") + info.fileName()
                           + QStringLiteral(".XXXXXX"));
    reserve.setAutoRemove(false);
    if (!reserve.open()) {
        lastError = QStringLiteral("cannot create a file beside %1: %2").arg(target, reserve.errorString());
        return;
    }
    temporary = reserve.fileName();
    reserve.close();
    // A workbook gets the permissions any new file gets, not the private ones of a temporary.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::chmod(QFile::encodeName(temporary).constData(), 0666 & ~mask);

    lxw_workbook_options options = {};
    options.constant_memory = keepRows ? LXW_FALSE : LXW_TRUE;
    const QByteArray name = QFile::encodeName(temporary);
    book = workbook_new_opt(name.constData(), &options);
    if (!book) {
        lastError = QStringLiteral("the spreadsheet library could not start a workbook");
        QFile::remove(temporary);
        return;
    }
    sheet = workbook_add_worksheet(book, nullptr);
    centredText = workbook_add_format(book);
    format_set_align(centredText, LXW_ALIGN_CENTER);
    format_set_align(centredText, LXW_ALIGN_VERTICAL_CENTER);
    format_set_num_format(centredText, "@");
    if (!sheet || !centredText) {
        lastError = QStringLiteral("the spreadsheet library could not start a sheet");
        workbook_close(book);
        book = nullptr;
        sheet = nullptr;
        QFile::remove(temporary);
    }
}

SheetWriter::~SheetWriter()
{
    if (book) {
        // Never saved: the library still owns its memory and temporary files.
        workbook_close(book);
        QFile::remove(temporary);
    }
}

void SheetWriter::fail(const QString &what, int code)
{
    const QString text = what + QStringLiteral(": ") + QString::fromUtf8(lxw_strerror(lxw_error(code)));
    qWarning().noquote() << "spreadsheet:" << text;
    if (lastError.isEmpty())
        lastError = text;
}

QString SheetWriter::cellText(const QString &text, bool *cut)
{
    QString out;
    out.reserve(qMin(text.size(), kMaxCellLength));
    for (const QChar c : text)
        if (keptInCell(c.unicode()))
            out.append(c);
    const bool tooLong = out.size() > kMaxCellLength;
    if (tooLong) {
        int keep = kMaxCellLength;
        if (out.at(keep - 1).isHighSurrogate())
            --keep;
        out.truncate(keep);
    }
    if (cut)
        *cut = tooLong;
    return out;
}

void SheetWriter::setColumnWidth(int column, double width)
{
    if (!sheet)
        return;
    const lxw_error e = worksheet_set_column(sheet, lxw_col_t(column), lxw_col_t(column), width, nullptr);
    if (e != LXW_NO_ERROR)
        fail(QStringLiteral("column width"), e);
}

void SheetWriter::setRowHeight(int row, double points)
{
    if (!sheet)
        return;
    const lxw_error e = worksheet_set_row(sheet, lxw_row_t(row), points, nullptr);
    if (e != LXW_NO_ERROR)
        fail(QStringLiteral("row height"), e);
}

void SheetWriter::writeText(int row, int column, const QString &text, bool formatted)
{
    if (!sheet)
        return;
    bool cut = false;
    const QByteArray utf8 = cellText(text, &cut).toUtf8();
    if (cut)
        qWarning() << "spreadsheet: value of cell" << row + 1 << column + 1 << "cut to" << kMaxCellLength
                   << "characters from" << text.size();
    const lxw_error e = worksheet_write_string(sheet, lxw_row_t(row), lxw_col_t(column), utf8.constData(),
                                               formatted ? centredText : nullptr);
    if (e != LXW_NO_ERROR)
        fail(QStringLiteral("cell %1,%2").arg(row + 1).arg(column + 1), e);
}

void SheetWriter::writeBlank(int row, int column)
{
    if (!sheet)
        return;
    const lxw_error e = worksheet_write_blank(sheet, lxw_row_t(row), lxw_col_t(column), centredText);
    if (e != LXW_NO_ERROR)
        fail(QStringLiteral("cell %1,%2").arg(row + 1).arg(column + 1), e);
}

bool SheetWriter::insertPicture(const QByteArray &png, double left, double top, double width, double height)
{
    if (!sheet || png.isEmpty())
        return false;
    PngHeader image;
    if (!readPngHeader(png, image))
        return false;
    // The library sizes a picture by its pixels at the resolution the PNG states (96 per inch when
    // it states none), then scales it.
    const double dpiX = image.dpiX;
    const double dpiY = image.dpiY;
    lxw_image_options options = {};
    options.x_offset = int32_t(pixels(left) + 0.5);
    options.y_offset = int32_t(pixels(top) + 0.5);
    options.x_scale = pixels(width) / (image.width * 96.0 / dpiX);
    options.y_scale = pixels(height) / (image.height * 96.0 / dpiY);
    const lxw_error e = worksheet_insert_image_buffer_opt(
        sheet, 0, 0, reinterpret_cast<const unsigned char *>(png.constData()), size_t(png.size()), &options);
    if (e != LXW_NO_ERROR) {
        fail(QStringLiteral("picture"), e);
        return false;
    }
    return true;
}

bool SheetWriter::save()
{
    if (!book)
        return false;
    const lxw_error e = workbook_close(book);
    book = nullptr;
    sheet = nullptr;
    if (e != LXW_NO_ERROR)
        fail(QStringLiteral("saving %1").arg(target), e);
    // A cell the library refused is a lost value: such a workbook is not handed out either.
    if (!lastError.isEmpty()) {
        QFile::remove(temporary);
        return false;
    }
    // rename() replaces an existing target in one step.
    if (std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(target).constData()) != 0) {
        lastError = QStringLiteral("cannot replace %1").arg(target);
        qWarning().noquote() << "spreadsheet:" << lastError;
        QFile::remove(temporary);
        return false;
    }
    return true;
}
