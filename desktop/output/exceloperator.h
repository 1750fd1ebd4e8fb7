#pragma once

#include <QObject>

// The spreadsheet helper. Stand-in: holds no workbook.
class ExcelOperator : public QObject {
    Q_OBJECT
public:
    explicit ExcelOperator(QObject *parent = nullptr);
    ~ExcelOperator() override;
};
