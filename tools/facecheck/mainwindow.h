#pragma once

// facecheck's one window: loading the face library is the whole test. A failure is shown as one
// line in the text box; success shows nothing. No entry point is resolved or called.

#include <QLibrary>
#include <QMainWindow>

namespace Ui {
class MainWindow;
}

// The process-wide handle on the face library; loaded at most once and never unloaded.
extern QLibrary hwFaceJudgeLibrary;

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // True when the library is loaded afterwards.
    bool resolveHWFaceJudge();

private:
    Ui::MainWindow *ui;
};
