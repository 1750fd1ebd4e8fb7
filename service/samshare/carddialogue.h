#pragma once

// The progress of one borrower's card dialogue with a SAM, as both the shared SAM device (for
// its relayed client) and a direct client follow it: the step counter (phase), the preread
// cache with which the borrower answers some of the SAM's questions in advance, and the SAM's
// last question with its repetitions.
//
// Phases: 0 and 1 after the card commands 20 01 and 20 02, 2 after the read command 30, then
// one more for every new question (card-channel frame) of the SAM. From phase 8 on the borrower
// has nothing more to say; its frames are dropped.

#include "service/samshare/samframes.h"

#include <QElapsedTimer>
#include <QMap>
#include <QString>
#include <QVariantMap>

namespace samshare {

class CardDialogue {
public:
    // A SAM that asks again within this time still waits for the answer the cache holds.
    static constexpr qint64 kPrereadWindowMs = 85;

    int phase() const { return m_phase; }
    int repeatCount() const { return m_repeat; }
    void reset();

    // A frame from the borrower: moves the phase on its command. True when it may be written
    // to the SAM: card dialogue only (0x20, 0x30, card-channel frames), before phase 8.
    // `readStarted` is set for the read command 0x30.
    bool fromBorrower(const SamFrame &frame, bool *readStarted = nullptr);

    // What to do with a question (card-channel frame) from the SAM.
    enum class Step {
        Forward,  // new question: hand it to the borrower
        Repeat,   // asked before: the borrower has it already
        Answer,   // write *answer to the SAM (the fixed answer to a repeated 00 82, or the cache)
    };
    Step fromSam(const SamFrame &frame, QByteArray *answer);

    // Adds preread values (keys "3".."6"; a key given again takes the newest value).
    void addPreread(const QVariantMap &map);
    bool hasPreread(const QString &key) const { return m_preread.contains(key); }
    void removePreread(std::initializer_list<const char *> keys);
    void clearPreread() { m_preread.clear(); }
    QStringList prereadKeys() const { return m_preread.keys(); }
    // The cached answer to the current phase's question when it is due now: the SAM asked it
    // less than 85 ms ago or has repeated it; never before the SAM's first question.
    QByteArray prereadDueNow() const;

private:
    int m_phase = 0;
    int m_repeat = 0;
    QString m_lastSamFrame;
    QElapsedTimer m_samClock;
    QMap<QString, QString> m_preread;
};

}  // namespace samshare
