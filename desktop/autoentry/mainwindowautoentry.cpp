// The main window's auto-entry: the members that the engine in entryengine.cpp stands behind.

#include "desktop/autoentry/entryengine.h"
#include "desktop/shell/idcarddemomainwindow.h"

void IDCardDemoMainWindow::ontoXls()
{
    startAutoEntry(*settings, pendingOutputList);
}

void IDCardDemoMainWindow::onTimer()
{
    autoEntryTick(pendingOutputList, passPortMessageList, docType, *cardInfo, *settings, clipboard);
}

void IDCardDemoMainWindow::ontoRight()
{
    pasteKeystroke(entryInjector());
}
