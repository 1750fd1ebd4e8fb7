// The main window's print handlers. Stand-ins: the preview stays empty.

#include "desktop/shell/idcarddemomainwindow.h"

void IDCardDemoMainWindow::printCard(QPrinter *) {}
void IDCardDemoMainWindow::passportprint(QPrinter *) {}
