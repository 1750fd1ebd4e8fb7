/*
 * Keeps the step count of one card read in line with both sides: the borrower's commands set the
 * phase, and each new question of the SAM raises it by one. The phase is also the key into the
 * preread cache, so fromBorrower must see the read command before answers are looked up under the
 * right number. A read sets phase 2, so the SAM's first question becomes phase 3 and is answered
 * by key "3" if that is cached.
 */
#include "service/samshare/carddialogue.h"

#include "platform/logsetup.h"

#include <QtDebug>

namespace samshare {

namespace {
const QByteArray kRepeated0082Answer = QByteArray::fromHex("aaaaaa5aa5000490000094");
}

void CardDialogue::reset()
{
    m_phase = 0;
    m_repeat = 0;
    m_lastSamFrame.clear();
    m_preread.clear();
    m_samClock.invalidate();
}

bool CardDialogue::fromBorrower(const SamFrame &frame, bool *readStarted)
{
    if (readStarted)
        *readStarted = false;
    if (frame.isModule()) {
        const int command = frame.commandByte();
        if (command == 0x30) {
            m_phase = 2;
            // Forgotten so that the first question of this read counts as new even when it equals
            // the last one of the read before.
            m_lastSamFrame.clear();
            removePreread({"5", "6"});
            if (readStarted)
                *readStarted = true;
        } else if (command == 0x20) {
            const int parameter = frame.data.size() > 1 ? quint8(frame.data.at(1)) : -1;
            if (parameter == 1)
                m_phase = 0;
            else if (parameter == 2)
                m_phase = 1;
            else
                qWarning().noquote() << "card 0x20 parm error " << personalHex(frame.data, 10);
        } else {
            qWarning() << "not support cmd" << command;
            return false;
        }
    }
    // Tested after the command was applied, so a 20 01, 20 02 or 30 arriving in phase 8 sets the
    // phase back and passes.
    if (m_phase >= 8) {
        qWarning() << "client should not send this data";
        return false;
    }
    return isCardDialogue(frame);
}

CardDialogue::Step CardDialogue::fromSam(const SamFrame &frame, QByteArray *answer)
{
    m_samClock.start();
    const QString hex = hexOf(frame.data);
    if (hex != m_lastSamFrame) {
        m_repeat = 0;
        m_lastSamFrame = hex;
        ++m_phase;
        qDebug().noquote() << "read localB  " << m_phase << personal(hex);
    } else {
        ++m_repeat;
        qDebug() << " no send localB is equal last " << m_phase << " repeat " << m_repeat;
        // The count is 2 when the same question comes for the third time. The length is given
        // because the text starts with a null byte.
        if (m_repeat > 1 && frame.data.startsWith(QByteArray("\x00\x82", 2))) {
            qInfo() << "0082 set " << m_phase << " and return";
            *answer = kRepeated0082Answer;
            return Step::Answer;
        }
    }
    const QString key = QString::number(m_phase);
    // The value stays in the cache, so a repeated question gets it again.
    if (m_preread.contains(key)) {
        const QByteArray cached = prereadFrame(m_preread.value(key));
        if (!cached.isEmpty()) {
            qDebug().noquote() << "write preread date - " << personalHex(cached, 10) << m_phase;
            *answer = cached;
            return Step::Answer;
        }
        qWarning() << "preread value of phase" << m_phase << "is not one card frame, not written";
    }
    return m_repeat == 0 ? Step::Forward : Step::Repeat;
}

void CardDialogue::addPreread(const QVariantMap &map)
{
    for (auto it = map.begin(); it != map.end(); ++it)
        m_preread.insert(it.key(), it.value().toString());
    qDebug() << "uinte preread data" << map.keys();
}

void CardDialogue::removePreread(std::initializer_list<const char *> keys)
{
    for (const char *k : keys)
        m_preread.remove(QString::fromLatin1(k));
}

QByteArray CardDialogue::prereadDueNow() const
{
    const QString key = QString::number(m_phase);
    if (!m_preread.contains(key))
        return QByteArray();
    const bool recent = m_samClock.isValid() && m_samClock.elapsed() < kPrereadWindowMs;
    // Once the window has passed, the question is answered only from its second repetition on
    // (count 2).
    if (m_repeat <= 1 && !recent)
        return QByteArray();
    const QByteArray frame = prereadFrame(m_preread.value(key));
    if (frame.isEmpty())
        qWarning() << "preread value of phase" << m_phase << "is not one card frame, not written";
    return frame;
}

}  // namespace samshare
