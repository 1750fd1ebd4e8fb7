#pragma once

// The history export: the checked records of the history table written to a workbook, one row
// each under a header row, the columns the `xls` settings switch on, packed from column A in a
// fixed order. The history dialog gathers the records; this writes them.

#include <QByteArray>
#include <QString>

#include <functional>

class IDCardInfo;
class QSettings;

struct ExportColumn {
    const char *key;    // settings key, boolean, default false
    const char *header; // text of row 1
    int width;          // column width in characters
    const char *field;  // the record's field ("" for the photo column)
};
// The sixteen columns in their order; the photo column first.
extern const ExportColumn kExportColumns[16];

// The history table as the export reads it; rows are the table's rows, 0 to rowCount - 1.
struct ExportSource {
    int rowCount = 0;
    std::function<bool(int row)> checked;
    std::function<QString(int row, const QString &field)> value;
    // The record's picture as PNG; empty when it has none.
    std::function<QByteArray(int row)> picture;
};

// Writes the sheet and saves it over `path`. On failure returns false with the reason in
// `error`; no file is then left under `path`, and one that was there is kept.
bool writeCardSheet(const QString &path, QSettings *settings, const ExportSource &source, QString *error);

// The record's photo through the vendor photo library (method 21) or, where none is bound,
// photodec (method 10), as PNG of the decoded pixels; empty when it does not decode.
QByteArray exportPicture(IDCardInfo &info, const QByteArray &photoRecord);
