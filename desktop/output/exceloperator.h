#pragma once

#include <QObject>
#include <QString>

#include <memory>

class SheetWriter;

// A workbook held until the object goes: on deletion it is saved to its target. The main window
// keeps one that is never given a workbook, so its deletion only logs.
class ExcelOperator : public QObject {
    Q_OBJECT
public:
    explicit ExcelOperator(QObject *parent = nullptr);
    ~ExcelOperator() override;

    // Takes the workbook; it is saved to the target it was started with when this object goes.
    void hold(std::unique_ptr<SheetWriter> workbook);

private:
    std::unique_ptr<SheetWriter> workbook;
};
