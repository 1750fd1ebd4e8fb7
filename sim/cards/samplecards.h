#pragma once

// The sample cards in sim/cards/: one of each card kind the readers hand out, with made-up
// persons. Each card is a 256-byte text block (128 UTF-16LE characters in the kind's layout) and a
// 1024-byte photo record from the test encoder, so the portrait the decoder must produce is known.
// makecards writes them into sim/cards/<folder>/text.bin and photo.bin; tests build the same cards
// here and compare.

#include "wltencoder.h"

#include <QByteArray>
#include <QString>
#include <QVector>

namespace samplecards {

struct Field {
    int start;
    int length;
    QString text;
};

struct SampleCard {
    QString folder;        // "resident", "J", "I", "Y"
    QVector<Field> fields; // the text block, blank where no field is
    QByteArray text;       // 256 bytes
    wltenc::Result photo;  // record and predicted picture
};

// The four cards, in the order resident, J, I, Y.
const QVector<SampleCard> &cards();
const SampleCard &card(const QString &folder);

// 128 characters: each field at its place (cut to its length), blanks elsewhere, as UTF-16LE.
QByteArray textBlock(const QVector<Field> &fields);

} // namespace samplecards
