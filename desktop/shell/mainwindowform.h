#pragma once

// The main window's form: actions, menus, tool bar, status bar, the card display area and the
// read-time list, with the object names the window's slots are connected by.

class QAction;
class QFrame;
class QLabel;
class QMainWindow;
class QMenu;
class QMenuBar;
class QPushButton;
class QStatusBar;
class QTableView;
class QToolBar;
class QWidget;

struct MainWindowForm {
    QAction *actionReadCard, *actionCardFP, *actionPrint, *actionSearch, *actionAutoRead,
        *actionSetting, *actionAbout, *actionSaveCard, *actionReadPassPort, *actionReadGAPass;
    QWidget *centralWidget;
    QLabel *labelIDCard, *labelPicture, *label_1, *label_2, *label_3, *label_4, *label_5, *label_6,
        *label_7, *label_8, *label_9, *label_10, *label_show;
    QTableView *tableView_show;
    QFrame *line, *line_2, *line_3;
    QPushButton *pushButton;
    QMenuBar *menuBar;
    QMenu *menu_2, *menu_about;
    QToolBar *mainToolBar;
    QStatusBar *statusBar;

    QLabel *numberedLabel(int i) const;
    // Builds the form on the window and connects the window's on_<object>_<signal> slots.
    void setupUi(QMainWindow *window);
};

// The About box.
#include <QDialog>

class AboutDialog : public QDialog {
    Q_OBJECT
public:
    explicit AboutDialog(QWidget *parent = nullptr);
};
