#pragma once

#include <QJsonObject>

#include <optional>

// The current cloud result (g_parsedObj): the `parsed` object of the last cloud read result, or
// nothing. The cloud clients publish the objects they receive; the card JSON record copies it once
// per record. All three functions are thread-safe (one process-wide lock).

// Makes `parsed`, received by `owner`, the current cloud result.
void publishCloudResult(const void *owner, const QJsonObject &parsed);

// Empties the slot when it shows `owner`'s object (the owner is going away); another owner's
// object stays.
void withdrawCloudResult(const void *owner);

// A copy of the current cloud result; nothing when no cloud read result has carried one.
std::optional<QJsonObject> currentCloudResult();
