/*
 * Keeps a handed-over workbook alive and saves it in the destructor, where a failure can only be
 * logged.
 */
#include "exceloperator.h"

#include "sheetwriter.h"

#include <QDebug>

ExcelOperator::ExcelOperator(QObject *parent) : QObject(parent) {}

ExcelOperator::~ExcelOperator()
{
    qDebug() << "ExcelOperator::~ExcelOperator";
    if (workbook && !workbook->save())
        qWarning().noquote() << "ExcelOperator: workbook not saved:" << workbook->error();
}

void ExcelOperator::hold(std::unique_ptr<SheetWriter> book)
{
    // A workbook held earlier is destroyed here without being saved.
    workbook = std::move(book);
}
