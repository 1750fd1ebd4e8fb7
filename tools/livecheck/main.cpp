#include "mainwindow.h"
#include "tools/windowprogram.h"

int main(int argc, char *argv[])
{
    return runWindowProgram<MainWindow>(argc, argv);
}
