/*
 * Plays the stored sequence into the focused window, at most one item per call of autoEntryTick.
 * startAutoEntry fills the pending list; each tick then takes its first item and either sends a
 * key or puts text on the clipboard and pastes it. The keystrokes run on a worker thread, and the
 * shared outWatcher holds back the next item until they are done.
 */
#include "desktop/autoentry/entryengine.h"

#include "carddata/idcardinfo.h"
#include "platform/logsetup.h"

#include <QClipboard>
#include <QLoggingCategory>
#include <QSettings>
#include <QThread>
#include <QtConcurrent>

#include <atomic>

namespace {

Q_LOGGING_CATEGORY(lcEngine, "idstation.autoentry")

std::atomic<os::KeyInjector *> overrideKeys{nullptr};

} // namespace

QFutureWatcher<void> &outWatcher()
{
    static QFutureWatcher<void> watcher;
    return watcher;
}

os::KeyInjector &entryInjector()
{
    static os::XTestKeyInjector xtest;
    os::KeyInjector *k = overrideKeys.load();
    return k ? *k : xtest;
}

void setEntryInjector(os::KeyInjector *keys) { overrideKeys.store(keys); }

void waitForEntryKeys() { outWatcher().waitForFinished(); }

void startAutoEntry(QSettings &settings, QStringList &pending)
{
    qInfo() << "ontoXls0";
    qInfo() << "ontoXls1";
    qInfo() << "ontoXls2";
    if (settings.value(QStringLiteral("out/isout"), 0).toInt() == 0)
        return;
    qInfo() << "ontoXls3";
    // An empty or missing set/set still splits into one empty item.
    const QStringList list = settings.value(QStringLiteral("set/set"), QString()).toString().split(QStringLiteral("###"));
    qCDebug(lcEngine).noquote() << QStringLiteral("strList列表是:") << list;
    pending = list;
}

void pasteKeystroke(os::KeyInjector &keys)
{
    keys.sleepMs(50);
    // Control has to be down before V is pressed, or the window would receive a plain letter
    // instead of a paste.
    os::KeyHold ctrl(keys, os::VkControl);
    if (!ctrl.isDown())
        return;
    keys.sleepMs(10);
    const int v = keys.keyOfChar(QLatin1Char('V'));
    if (v < 0)
        return;
    os::pressKey(keys, v, 10, 10);
}

void typeEntryText(const QString &text, QClipboard *clipboard)
{
    if (text == kEntryKeyMarker)
        return;
    int attempts = 0;
    bool taken = false;
    while (attempts < 20) {
        ++attempts;
        clipboard->setText(text);
        if (clipboard->text() == text) {
            taken = true;
            break;
        }
        QThread::msleep(50);
    }
    if (attempts > 1) {
        // Reads 21 when all 20 attempts failed, which tells that case from success at the 20th.
        const int count = taken ? attempts : attempts + 1;
        qCDebug(lcEngine).noquote().nospace() << "clip,in,count=" << count << ",clip=" << personal(clipboard->text())
                                              << ",str=" << personal(text);
    }
    // Pasting a clipboard that never took the text would type what it held before: the previous
    // field, or the previous person's.
    if (!taken)
        return;
    os::KeyInjector *keys = &entryInjector();
    outWatcher().setFuture(QtConcurrent::run([keys] { pasteKeystroke(*keys); }));
}

void autoEntryTick(QStringList &pending, const QStringList &doc, int docType, IDCardInfo &card,
                   QSettings &settings, QClipboard *clipboard)
{
    if (pending.isEmpty())
        return;
    // Returning before removeFirst keeps the item for a later tick; going on would change the
    // clipboard while the previous paste may still need it.
    if (outWatcher().isRunning()) {
        qDebug() << "g_outWatcher is running 返回";
        return;
    }
    qDebug().noquote() << QStringLiteral("passPortMessageList的长度是:") << doc.size();
    // The card is the caller's object, so clearing it here lasts beyond this tick.
    if (doc.size() > 5)
        card.clear();
    const QString item = pending.first();
    if (const int vk = entryKeyOf(item)) {
        os::KeyInjector *keys = &entryInjector();
        outWatcher().setFuture(QtConcurrent::run([keys, vk] { runEntryKey(*keys, vk); }));
    } else {
        EntryInput in;
        in.card = EntryCard::fromRecord(card);
        in.doc = doc;
        in.docType = docType;
        in.opt = EntryOptions::fromSettings(settings);
        if (const std::optional<QString> text = entryItemText(item, in, entryInjector()))
            typeEntryText(*text, clipboard);
    }
    // Removed even when the item gave no text or the clipboard refused it, so one such item cannot
    // hold up the rest.
    pending.removeFirst();
}
