#pragma once

#include <QList>
#include <QSqlQueryModel>

// The query model of the history lists (the main window's read-time list among them): the stored
// sex and nation codes are shown as text. When `checks` is set (the history dialog's check flags),
// column 0 carries the rows' check state instead of its stored text; the flags stay the one record
// of what is checked, the model only reads and writes them.
class CardModel : public QSqlQueryModel {
    Q_OBJECT
public:
    explicit CardModel(QObject *parent = nullptr);

    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QMap<int, QVariant> itemData(const QModelIndex &index) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;

    QList<bool> *checks = nullptr;

private:
    bool isCheckCell(const QModelIndex &index) const;
};
