/*
 * Defines two process-wide atomics and looks up a USB id pair in the reader table, comparing each
 * as one 32-bit key.
 */
#include "platform/readerglobals.h"

std::atomic<int> usbCheckBusy{0};
std::atomic<qint64> lastSamFrameTime{0};

bool readerUsbIdTable(quint16 vendorId, quint16 productId)
{
    const quint32 wanted = (quint32(vendorId) << 16) | productId;
    for (const ReaderUsbId &row : kReaderUsbIds) {
        if (((quint32(row.vendorId) << 16) | row.productId) == wanted)
            return true;
    }
    return false;
}
