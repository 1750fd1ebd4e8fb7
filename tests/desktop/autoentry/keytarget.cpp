// The window that the typing test types into: a plain text edit that takes the keyboard focus and
// writes to stdout, one line each, "ready" once it has the focus, "key <key> <modifiers> <text>"
// for each key press, and "text <its whole text>" after each change (texts percent-encoded UTF-8).

#include <QApplication>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QTimer>

#include <cstdio>

namespace {

void say(const QByteArray &line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

class Edit : public QPlainTextEdit {
protected:
    void keyPressEvent(QKeyEvent *e) override
    {
        say("key " + QByteArray::number(e->key(), 16) + ' ' + QByteArray::number(int(e->modifiers()), 16) + ' '
            + e->text().toUtf8().toPercentEncoding());
        QPlainTextEdit::keyPressEvent(e);
    }
};

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    Edit edit;
    edit.setWindowTitle(QStringLiteral("keytarget"));
    edit.resize(320, 200);
    QObject::connect(&edit, &QPlainTextEdit::textChanged, [&edit] {
        say("text " + edit.toPlainText().toUtf8().toPercentEncoding());
    });
    edit.show();
    edit.activateWindow();
    edit.setFocus();
    // Without a window manager the focus comes with the window's mapping; wait for it.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (edit.isActiveWindow() && edit.hasFocus()) {
            poll.stop();
            say("ready");
        } else {
            edit.activateWindow();
        }
    });
    poll.start(50);
    return app.exec();
}
