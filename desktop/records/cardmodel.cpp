/*
 * Turns the rows of an SQL query into what the history views display: sex and nation codes become
 * words, and column 0 becomes a check box where flags are supplied. Whether a cell is a check cell
 * is decided in one place, which reading, flags and writing all ask, so they cannot disagree.
 */
#include "cardmodel.h"

#include "carddata/cardcodes.h"

#include <QDebug>
#include <QTextCodec>

CardModel::CardModel(QObject *parent) : QSqlQueryModel(parent) {}

bool CardModel::isCheckCell(const QModelIndex &index) const
{
    // Rows without a flag yet count as plain cells, so the list may be shorter than the model
    // while rows load.
    return checks && index.isValid() && index.column() == 0 && index.row() < checks->size();
}

QVariant CardModel::data(const QModelIndex &index, int role) const
{
    if (isCheckCell(index)) {
        // EditRole on a check cell still gives the stored value.
        if (role == Qt::CheckStateRole)
            return checks->at(index.row()) ? Qt::Checked : Qt::Unchecked;
        if (role == Qt::DisplayRole)
            return QVariant();
    }
    QVariant value = QSqlQueryModel::data(index, role);
    if (!value.isValid() || (role != Qt::DisplayRole && role != Qt::EditRole))
        return value;
    if (index.column() == 3) {
        const QString sex = value.toString();
        // A missing sex stays blank; "1" gives 男 and anything else, such as "2", gives 女.
        if (sex.isEmpty())
            return sex;
        return sex == QLatin1String("1") ? QStringLiteral("男") : QStringLiteral("女");
    }
    if (index.column() == 4) {
        // Through the card texts' own 8-bit encoding, as the record hands its codes out.
        QTextCodec *codec = cardTextCodec();
        const QByteArray code = codec->fromUnicode(value.toString());
        return codec->toUnicode(QByteArray::fromStdString(codeToName(code.toStdString())));
    }
    return value;
}

QMap<int, QVariant> CardModel::itemData(const QModelIndex &index) const
{
    qDebug() << "item data " << index;
    return QSqlQueryModel::itemData(index);
}

Qt::ItemFlags CardModel::flags(const QModelIndex &index) const
{
    Qt::ItemFlags f = QSqlQueryModel::flags(index);
    if (isCheckCell(index))
        f |= Qt::ItemIsUserCheckable;
    return f;
}

bool CardModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (!isCheckCell(index) || role != Qt::CheckStateRole)
        return QSqlQueryModel::setData(index, value, role);
    (*checks)[index.row()] = value.toInt() == Qt::Checked;
    emit dataChanged(index, index, {Qt::CheckStateRole});
    return true;
}
