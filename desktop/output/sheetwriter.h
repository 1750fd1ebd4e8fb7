#pragma once

// One worksheet written through libxlsxwriter into an Office Open XML workbook: text cells,
// column widths, row heights, one cell format (centred, text "@") and pictures.
//
// Rows are streamed: every cell of a row is written before any cell of a later row, and a row's
// height is set before its first cell. In streaming mode the library keeps no row in memory, so a
// formatted blank cell costs nothing once its row is done; the library then also forgets row
// heights, which placing a picture needs, so a sheet that will hold pictures keeps its rows
// (`keepRows`).
//
// Every value is written as a string cell, never as a formula or number. The file is written
// under a temporary name beside the target and renamed over it only when the library reports
// success: a failed save leaves no partial file and keeps an old one.

#include <QByteArray>
#include <QString>

struct lxw_workbook;
struct lxw_worksheet;
struct lxw_format;

class SheetWriter {
public:
    // Starts a workbook that will be saved to `target`. Nothing is written to disk under the
    // target's name before save().
    SheetWriter(const QString &target, bool keepRows);
    ~SheetWriter();
    SheetWriter(const SheetWriter &) = delete;
    SheetWriter &operator=(const SheetWriter &) = delete;

    // False when the workbook could not be started (temporary file beside the target not
    // creatable); error() says why.
    bool isOpen() const { return sheet != nullptr; }
    QString error() const { return lastError; }

    void setColumnWidth(int column, double width);
    void setRowHeight(int row, double points);
    // A text cell; `formatted` gives it the centred text format. The text is made safe for the
    // file first (cellText).
    void writeText(int row, int column, const QString &text, bool formatted);
    // An empty cell that carries the centred text format.
    void writeBlank(int row, int column);
    // A PNG picture at (left, top) points from the sheet's top-left corner, sized width x height
    // points. The heights of the rows above `top` must be set already (or be the default).
    bool insertPicture(const QByteArray &png, double left, double top, double width, double height);
    // Writes the workbook and renames it over the target. After save() the writer is closed.
    bool save();

    // Row heights the writer assumes for rows whose height was not set.
    static constexpr double kDefaultRowHeight = 15;

    // The text as the file can hold it: control characters other than tab and line breaks, and
    // the non-characters U+FFFE and U+FFFF, dropped (XML cannot carry them); cut to 32,767
    // UTF-16 units, a spreadsheet cell's limit, without splitting a surrogate pair. `cut` tells
    // whether the length cut applied.
    static QString cellText(const QString &text, bool *cut = nullptr);
    static constexpr int kMaxCellLength = 32767;

private:
    void fail(const QString &what, int code);

    QString target;
    QString temporary;
    lxw_workbook *book = nullptr;
    lxw_worksheet *sheet = nullptr;
    lxw_format *centredText = nullptr;
    QString lastError;
};
