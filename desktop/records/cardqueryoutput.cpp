// The history dialog's export and page painters. Stand-ins: the export writes nothing and the
// previews stay empty until the printing and export part provides them.

#include "cardquerydialog.h"

void CardQueryDialog::on_pushButton_saveFile_clicked() {}
void CardQueryDialog::printCard(QPrinter *) {}
void CardQueryDialog::printCard4(QPrinter *) {}
void CardQueryDialog::printCard9(QPrinter *) {}
void CardQueryDialog::passportPrint(QPrinter *) {}
