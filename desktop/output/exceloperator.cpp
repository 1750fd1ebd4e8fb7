#include "exceloperator.h"

#include <QDebug>

ExcelOperator::ExcelOperator(QObject *parent) : QObject(parent) {}

ExcelOperator::~ExcelOperator()
{
    qDebug() << "ExcelOperator::~ExcelOperator";
}
