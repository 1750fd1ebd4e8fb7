#pragma once

// The auto-entry field formatters: each field item of a sequence becomes the text to type, taken
// from the card record or, after a passport or pass read, from the document list, and shaped by
// the options of the group "set". Options 5 and 6 of 性别 and 民族 press the down arrow instead
// and return the marker "key".

#include "os/keyinjector.h"

#include <QString>
#include <QStringList>

#include <optional>

class IDCardInfo;
class QSettings;

// The card record's texts, decoded from its local 8-bit encoding.
struct EntryCard {
    QString name, sex, sexCode, nationCode, nationName, cardType, birthDate, validStart, validEnd,
        address, number, issuer, passNum, issueCount, englishName, oldCardNum;
    static EntryCard fromRecord(IDCardInfo &info);
};

// The values of the "set" keys, read anew for each item (a missing key reads 0).
struct EntryOptions {
    int name = 0, sex = 0, nation = 0, date = 0, end = 0, time = 0, address = 0, num = 0, issue = 0;
    static EntryOptions fromSettings(QSettings &s);
};

struct EntryInput {
    EntryCard card;
    QStringList doc; // passPortMessageList
    int docType = -1;
    EntryOptions opt;
    // Document data: the list holds a passport or pass (or the form's entries).
    bool hasDoc() const { return doc.size() >= 5; }
};

// The marker of a formatter that pressed its keys and has nothing to type.
extern const QString kEntryKeyMarker; // "key"

QString formatDate(const QString &date, int format);

QString formatName(const EntryInput &in);
QString formatSex(const EntryInput &in, os::KeyInjector &keys);
QString formatNation(const EntryInput &in, os::KeyInjector &keys);
QString formatBirthDate(const EntryInput &in);
QString formatAddress(const EntryInput &in);
QString formatNumber(const EntryInput &in);
QString formatIssuer(const EntryInput &in);
QString formatValidStart(const EntryInput &in);
QString formatValidEnd(const EntryInput &in);
QString formatValidPeriod(const EntryInput &in);

// The virtual key of a key item ("TAB键", "Enter键", ...), or 0 for any other item.
int entryKeyOf(const QString &item);

// The text that an item types: a field's formatted value, a free text as it is; none for a key
// item and for "英文名" of a document whose type is neither passport nor pass.
std::optional<QString> entryItemText(const QString &item, const EntryInput &in, os::KeyInjector &keys);

// The steps of a key item's task: the key pressed with its waits.
void runEntryKey(os::KeyInjector &keys, int virtualKey);
