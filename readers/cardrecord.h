#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

// The card JSON record that the service hands its local clients, inside the reply envelope
// {"cmd": "read_card_info", "message", "read_result", "result"}. The service shell calls these
// for its HTTP path "/readCard" and its reader command "read_card_info"; they keep no state.
//
// parseData builds the record from a reader reply JSON (the "wzInfo" text block cut by the layout
// of its card-type letter, the "zpWlt" photo record decoded into a JPEG) and from the cloud result
// of the same read (`cloudResult`, the `parsed` object of a cloud read; nothing for a local read).
// The cloud result is handed in rather than read from the process-wide slot, because builds for
// different reads may overlap and a record must show only its own card.
//
// parseDataHasPhycard builds the record from the card object that the cloud card cache returned.
//
// Both write the portrait of a record that has one to cardPhotoPath() (one writer at a time; a
// file of its owner's alone, in a folder of its owner's alone) and answer the envelope as indented JSON text; the record inside is compact JSON text.
namespace cardrecord {

QString parseData(const QString &reply, const QString &dn,
                  const std::optional<QJsonObject> &cloudResult = std::nullopt);

QString parseDataHasPhycard(const QString &reply, const QJsonObject &cachedCard);

// The card JSON record alone (compact JSON text) built from the card object that the cloud card
// cache returned, as parseDataHasPhycard puts it into its envelope; for the card paths whose
// answer is not the envelope.
QString cachedCardRecord(const QJsonObject &cachedCard);

// The file of the last record's portrait: "idcard/pic.jpg" below the program's directory, or,
// when that directory cannot be written, below the program's writable data location.
QString cardPhotoPath();

} // namespace cardrecord
