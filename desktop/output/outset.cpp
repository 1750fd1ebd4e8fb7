#include "outset.h"

OutSet::OutSet(QWidget *parent) : QDialog(parent) {}
