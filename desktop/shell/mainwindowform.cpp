/*
 * Builds the main window's widgets in code, and the About box as a dialog of its own. setupUi
 * first makes the actions, then the display area at fixed coordinates, then the menus and the tool
 * bar that show those same actions, and last connects the window's slots by object name. The small
 * helpers give each action, label and line the name that this last step or a lookup goes by. The
 * widgets belong to their Qt parents; the form keeps plain pointers to them, which can be used
 * only once setupUi has run.
 */
#include "mainwindowform.h"

#include <QAction>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFrame>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTableView>
#include <QToolBar>

namespace {

// Looks texts up in the window's translation context, since MainWindowForm is no QObject and has
// no tr of its own. Inside AboutDialog the name tr means the dialog's own member, so its texts
// belong to a different context.
QString tr(const char *text)
{
    return QCoreApplication::translate("IDCardDemoMainWindow", text);
}

// The window is the parent, so it deletes the action and connectSlotsByName finds it among its
// children. A null icon leaves the action without one.
QAction *action(QMainWindow *w, const char *name, const char *text, const char *icon)
{
    auto *a = new QAction(w);
    a->setObjectName(QLatin1String(name));
    a->setText(tr(text));
    // The path is decoded as UTF-8 because a resource name may hold Chinese characters, as the
    // fingerprint icon's does.
    if (icon)
        a->setIcon(QIcon(QString::fromUtf8(icon)));
    return a;
}

// The text is shown as given, so a caller that wants a translation passes it through tr first. The
// label's own transparent background overrides the image that centralWidget's style sheet would
// otherwise hand down to it.
QLabel *label(QWidget *parent, const char *name, const QRect &geometry, const QString &text)
{
    auto *l = new QLabel(parent);
    l->setObjectName(QLatin1String(name));
    l->setGeometry(geometry);
    l->setStyleSheet(QStringLiteral("background:transparent"));
    l->setText(text);
    return l;
}

QFrame *line(QWidget *parent, const char *name, const QRect &geometry, QFrame::Shape shape)
{
    auto *f = new QFrame(parent);
    f->setObjectName(QLatin1String(name));
    f->setGeometry(geometry);
    f->setFrameShape(shape);
    f->setFrameShadow(QFrame::Sunken);
    return f;
}

} // namespace

// The index counts from 0: 0 gives label_1 and 9 gives label_10. The caller must keep i within 0
// to 9 and call this only after setupUi.
QLabel *MainWindowForm::numberedLabel(int i) const
{
    QLabel *const labels[] = {label_1, label_2, label_3, label_4, label_5,
                              label_6, label_7, label_8, label_9, label_10};
    return labels[i];
}

void MainWindowForm::setupUi(QMainWindow *w)
{
    w->setObjectName(QStringLiteral("IDCardDemoMainWindow"));
    w->resize(892, 552);
    w->setWindowIcon(QIcon(QStringLiteral(":/res/read.png")));
    w->setIconSize(QSize(24, 24));
    w->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);

    actionReadCard = action(w, "actionReadCard", "读身份证", ":/res/id_card.png");
    // Without a tool tip of its own an action shows its text there.
    actionReadCard->setToolTip(tr("读卡"));
    actionReadCard->setShortcut(QKeySequence(QStringLiteral("Alt+R")));
    // Always offered: a scanner that does not start is reported when the dialog opens.
    actionCardFP = action(w, "actionCardFP", "指纹比对", ":/res/指纹.png");
    actionPrint = action(w, "actionPrint", "证件打印", ":/res/print.png");
    actionPrint->setShortcut(QKeySequence(QStringLiteral("Alt+P")));
    actionSearch = action(w, "actionSearch", "数据查询", ":/res/query.png");
    actionAutoRead = action(w, "actionAutoRead", "自动读卡", ":/res/id_card.png");
    actionAutoRead->setToolTip(tr("自动读卡"));
    actionSetting = action(w, "actionSetting", "设置", ":/res/tool.png");
    actionSetting->setToolTip(tr("设置"));
    actionSetting->setCheckable(false);
    actionAbout = action(w, "actionAbout", "关于读卡程序", nullptr);
    actionSaveCard = action(w, "actionSaveCard", "保存图片", ":/res/save.png");
    actionSaveCard->setToolTip(tr("保存"));
    // The document actions stand in the menu without a shortcut: sharing the read's Alt+R would
    // make Qt drop it for all of them, so Alt+R stays the card read's alone.
    actionReadPassPort = action(w, "actionReadPassPort", "读护照", ":/res/id_card.png");
    actionReadPassPort->setToolTip(tr("读卡"));
    actionReadGAPass = action(w, "actionReadGAPass", "港澳通行证", ":/res/id_card.png");
    actionReadGAPass->setToolTip(tr("读卡"));

    // The widgets in this area have fixed coordinates and no layout, so resizing the window
    // neither moves nor stretches them.
    centralWidget = new QWidget(w);
    centralWidget->setObjectName(QStringLiteral("centralWidget"));
    centralWidget->setAutoFillBackground(false);
    // A style sheet without a selector also applies to the child widgets, so a child that should
    // not repeat this picture needs a background of its own.
    centralWidget->setStyleSheet(QStringLiteral(
        "background-image:url(:/res/empty2.jpg);\nbackground-repeat:none;\nbackground-attachment: fixed;"));

    // Created in the stacking order, bottom to top.
    labelIDCard = label(centralWidget, "labelIDCard", QRect(0, 0, 681, 431), QStringLiteral("IDCardBack"));
    labelIDCard->setFrameShape(QFrame::NoFrame);
    QFont small;
    small.setPointSize(11);
    // The rows follow the stacking order, not the numbers, and sorting them would change what
    // covers what. For example label_5 fills y 190 to 230 and label_6 starts at y 227; label_5 is
    // made later, so it lies on top in the four rows they share.
    const struct {
        QLabel **label;
        const char *name;
        QRect geometry;
        const char *text;
    } numbered[] = {
        {&label_7, "label_7", QRect(50, 270, 341, 17), "7"},
        {&label_6, "label_6", QRect(61, 227, 361, 17), "6"},
        {&label_8, "label_8", QRect(61, 297, 391, 17), "8"},
        {&label_9, "label_9", QRect(61, 323, 361, 17), "9"},
        {&label_10, "label_10", QRect(61, 350, 301, 17), "10"},
        {&label_5, "label_5", QRect(61, 190, 321, 41), "5"},
        {&label_1, "label_1", QRect(61, 71, 291, 17), "1"},
        {&label_2, "label_2", QRect(61, 98, 261, 17), "2"},
        {&label_3, "label_3", QRect(61, 124, 341, 17), "3"},
        {&label_4, "label_4", QRect(61, 151, 321, 17), "4"},
    };
    // Each new label is stored through the row's pointer into its form field, so the fields are
    // set only after this loop. The digits are placeholder texts and are not translated.
    for (const auto &n : numbered) {
        *n.label = label(centralWidget, n.name, n.geometry, QString::fromLatin1(n.text));
        (*n.label)->setFont(small);
    }
    // Made after the numbered labels, so it covers them where they meet: label_1 runs from x 61 to
    // 351, and the picture starts at x 220.
    labelPicture = label(centralWidget, "labelPicture", QRect(220, 20, 131, 171), QString());
    labelPicture->setAutoFillBackground(false);
    label_show = label(centralWidget, "label_show", QRect(700, 50, 211, 21), tr("读取时间"));
    QFont song(QStringLiteral("宋体"));
    song.setPointSize(11);
    label_show->setFont(song);
    label_show->setLayoutDirection(Qt::LeftToRight);
    label_show->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
    tableView_show = new QTableView(centralWidget);
    tableView_show->setObjectName(QStringLiteral("tableView_show"));
    tableView_show->setGeometry(700, 80, 211, 361);
    tableView_show->setFrameShape(QFrame::NoFrame);
    tableView_show->setStyleSheet(QStringLiteral("background:transparent"));
    tableView_show->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tableView_show->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tableView_show->setShowGrid(true);
    // The grid is switched on, but without a pen no lines are seen.
    tableView_show->setGridStyle(Qt::NoPen);
    // Inside this method the plain name line means the form's field, so the helper has to be
    // called as ::line. Being made after the table, the frame is drawn over the table's top edge
    // at y 80.
    this->line = ::line(centralWidget, "line", QRect(700, 80, 166, 3), QFrame::HLine);
    // labelIDCard ends at x 680 and y 430 as created, so this line and the next lie along its
    // right and bottom edges.
    line_2 = ::line(centralWidget, "line_2", QRect(680, 0, 3, 431), QFrame::VLine);
    line_3 = ::line(centralWidget, "line_3", QRect(0, 430, 681, 3), QFrame::HLine);
    pushButton = new QPushButton(centralWidget);
    pushButton->setObjectName(QStringLiteral("pushButton"));
    pushButton->setGeometry(700, 7, 171, 41);
    QFont hei(QStringLiteral("黑体"));
    hei.setPointSize(10);
    hei.setBold(true);
    pushButton->setFont(hei);
    // Sets its own background image, which replaces the one inherited from centralWidget.
    pushButton->setStyleSheet(QStringLiteral("color: rgb(255, 255, 255);\nbackground-color: rgb(7, 201, 255);\n"
                                             "background-image: url(:/res/remark.png);"));
    pushButton->setIconSize(QSize(42, 42));
    // The leading spaces are part of the text that translations are looked up by, so changing them
    // loses the translation.
    pushButton->setText(tr("   信息备注"));
    w->setCentralWidget(centralWidget);

    menuBar = new QMenuBar(w);
    menuBar->setObjectName(QStringLiteral("menuBar"));
    menuBar->setGeometry(0, 0, 892, 23);
    menu_2 = new QMenu(menuBar);
    menu_2->setObjectName(QStringLiteral("menu_2"));
    menu_2->setTitle(tr("功能"));
    menu_about = new QMenu(menuBar);
    menu_about->setObjectName(QStringLiteral("menu_about"));
    menu_about->setTitle(tr("关于"));
    w->setMenuBar(menuBar);
    menuBar->addAction(menu_2->menuAction());
    menuBar->addAction(menu_about->menuAction());
    // Menus and tool bar share the same action objects, so disabling or renaming an action shows
    // in both places.
    menu_2->addAction(actionReadCard);
    menu_2->addAction(actionReadPassPort);
    menu_2->addAction(actionReadGAPass);
    menu_2->addAction(actionCardFP);
    menu_2->addAction(actionSearch);
    menu_2->addAction(actionSetting);
    menu_about->addAction(actionAbout);

    mainToolBar = new QToolBar(w);
    mainToolBar->setObjectName(QStringLiteral("mainToolBar"));
    mainToolBar->setWindowTitle(tr("二代证读卡演示程序"));
    mainToolBar->setMovable(false);
    mainToolBar->setOrientation(Qt::Horizontal);
    // Icon size and button style set here replace, for this bar, the 24 by 24 icons with text
    // beneath that the window was given.
    mainToolBar->setIconSize(QSize(55, 36));
    mainToolBar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    w->addToolBar(Qt::TopToolBarArea, mainToolBar);
    // Printing, automatic reading and image saving are in no menu, so this bar is where they are
    // offered. A shortcut also needs its action added to a widget, which for Alt+P happens here.
    for (QAction *a : {actionReadCard, actionPrint, actionSearch, actionCardFP, actionAutoRead,
                       actionSetting, actionSaveCard})
        mainToolBar->addAction(a);

    statusBar = new QStatusBar(w);
    statusBar->setObjectName(QStringLiteral("statusBar"));
    w->setStatusBar(statusBar);

    w->setWindowTitle(tr("二代证读卡演示程序"));
    // Has to come last: it searches the objects that exist now and matches their names to slots,
    // for example actionReadCard to on_actionReadCard_triggered. An object renamed or made later
    // stays unconnected, and running setupUi twice on one window would connect slots twice.
    QMetaObject::connectSlotsByName(w);
}

// Every widget gets the dialog as its parent and is deleted with it. Positions are fixed, so
// longer translations have to fit the given widths.
AboutDialog::AboutDialog(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("AboutDialog"));
    resize(541, 268);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowCloseButtonHint);
    setWindowTitle(tr("关于读卡程序"));
    QFont bold;
    bold.setPointSize(10);
    bold.setBold(true);
    auto *logo = new QLabel(this);
    logo->setObjectName(QStringLiteral("label"));
    logo->setGeometry(20, 30, 240, 130);
    logo->setPixmap(QPixmap(QStringLiteral(":/res/Quildo.jpg")));
    // The logo is stretched to the label's 240 by 130, whatever the picture's own proportions.
    logo->setScaledContents(true);
    auto *name = new QLabel(tr("读卡程序"), this);
    name->setObjectName(QStringLiteral("label_2"));
    name->setGeometry(280, 40, 91, 16);
    name->setFont(bold);
    auto *version = new QLabel(QStringLiteral("V3.0.9.6"), this);
    version->setObjectName(QStringLiteral("label_Version"));
    version->setGeometry(390, 40, 141, 16);
    version->setFont(bold);
    auto *notice1 = new QLabel(tr("本程序用于读取二代身份证信息。"), this);
    notice1->setObjectName(QStringLiteral("label_3"));
    notice1->setGeometry(280, 80, 261, 16);
    auto *notice2 = new QLabel(tr("版权所有，保留一切权利。"), this);
    notice2->setObjectName(QStringLiteral("label_4"));
    notice2->setGeometry(280, 100, 211, 16);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, Qt::Horizontal, this);
    buttons->setObjectName(QStringLiteral("buttonBox"));
    buttons->setGeometry(10, 220, 511, 32);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    // The Close button has the reject role, so this is the connection that closes the dialog.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}
