#pragma once

#include <QDialog>

// The export column settings dialog. Stand-in: an empty dialog; the settings come with the export.
class OutSet : public QDialog {
    Q_OBJECT
public:
    explicit OutSet(QWidget *parent = nullptr);
};
