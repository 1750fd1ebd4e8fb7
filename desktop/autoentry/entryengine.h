#pragma once

// The auto-entry engine behind the main window's ontoXls, onTimer and ontoRight: the queue of
// items, one item a tick, texts typed through the clipboard and Ctrl+V, keys pressed as tasks on
// the global thread pool, at most one keyboard task at a time.

#include "desktop/autoentry/entryformat.h"

#include <QFutureWatcher>
#include <QStringList>

class IDCardInfo;
class QClipboard;
class QSettings;

// The process-wide watcher of the last keyboard task (GUI thread only).
QFutureWatcher<void> &outWatcher();
#define g_outWatcher (outWatcher())

// The injector that auto-entry presses keys with: XTest unless a test sets another (nullptr
// restores XTest).
os::KeyInjector &entryInjector();
void setEntryInjector(os::KeyInjector *keys);

// ontoXls: with out/isout set, the sequence of set/set becomes the pending list.
void startAutoEntry(QSettings &settings, QStringList &pending);

// onTimer: the next pending item, when the last keyboard task has finished.
void autoEntryTick(QStringList &pending, const QStringList &doc, int docType, IDCardInfo &card,
                   QSettings &settings, QClipboard *clipboard);

// typeText: the text onto the clipboard and a paste task, unless it is the marker "key" or the
// clipboard never took it.
void typeEntryText(const QString &text, QClipboard *clipboard);

// ontoRight: Ctrl+V with its waits; Ctrl is released on every way out.
void pasteKeystroke(os::KeyInjector &keys);

// Waits for the last keyboard task (before the window goes).
void waitForEntryKeys();
