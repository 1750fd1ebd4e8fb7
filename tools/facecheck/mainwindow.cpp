#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "os/module.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>

QLibrary hwFaceJudgeLibrary(QStringLiteral("HWFaceJudge"));

namespace {

// The library where the program's libraries are (beside it, where Windows' loader looks first,
// then the package's library directory); otherwise the bare name,
// which the dynamic loader searches for in its own places. Never the working directory.
QString faceLibraryFile()
{
    const QString found = os::findLibrary(QStringLiteral("libHWFaceJudge.so"));
    return found.isEmpty() ? QStringLiteral("HWFaceJudge") : found;
}

} // namespace

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent), ui(new Ui::MainWindow)
{
    ui->setupUi(this);
    resolveHWFaceJudge();
}

MainWindow::~MainWindow()
{
    delete ui;
}

bool MainWindow::resolveHWFaceJudge()
{
    qDebug() << "resolveHWFaceJudge" << QDir::currentPath();
    if (hwFaceJudgeLibrary.isLoaded()) {
        qWarning() << "resolveHWFaceJudge already resolved";
        return true;
    }
    qDebug() << "resolveHWFaceJudge1";
    hwFaceJudgeLibrary.setFileName(faceLibraryFile());
    if (hwFaceJudgeLibrary.load())
        return true;
    const QString error = hwFaceJudgeLibrary.errorString();
    qWarning().noquote().nospace() << "LoadLibrary failed - " << error;
    ui->textEdit->append(QStringLiteral("LoadLibrary failed %1").arg(error));
    return false;
}
