#pragma once

#include "platform/zvdevice.h"

#include <QByteArray>
#include <QObject>

// The reader 0400:C35A driven through the vendor ID-card library sdtapi: every operation is a
// call into the library (bound process-wide by vendorlibraries.h when the first device is
// constructed), which does all the talking to the reader; no frame, transfer or codec of ours is
// involved. It opens the vendor's port and checks the security module, takes its version text
// from the module's id ("DA8001_" + id), and runs the card search, selection and read.
//
// Card operations answer 0 on success, 9 when the entry point they need is unbound, and
// otherwise the vendor's own result unchanged. Lengths the vendor reports beyond the 256-byte
// text and 1024-byte photo buffers are refused with 17 (length error), never copied; an id
// without a terminating NUL is cut at the 128-byte buffer. An exception raised inside the
// library never reaches the caller.
//
// The behaviour follows the program's profile: cardhub retries a card read up to five times and
// logs every port opening; devsetup opens in a single pass.
//
// No lock and no thread of its own: each call blocks its caller until the library returns, and
// one device is used from one thread at a time.
class SDTUSBDriverDevice : public ZVDevice {
    Q_OBJECT
public:
    // Results of our own, in the card readers' code table.
    static constexpr int kUnbound = 9;
    static constexpr int kLengthError = 17;
    static constexpr int kSearchFailed = 128;
    static constexpr int kSamIdBufferSize = 128;
    static constexpr int kTextBufferSize = 256;
    static constexpr int kPhotoBufferSize = 1024;

    explicit SDTUSBDriverDevice(int port, QObject *parent = nullptr);

    bool openDevice() override;
    bool closeDevice() override;
    bool sendAndRecvProtocal(ZVProtocal *protocal, int timeoutMs) override;
    bool recvProtocal(ZVProtocal *protocal, int timeoutMs) override;
    bool isOpen() override;
    int StartFindIDCard(unsigned char *buffer) override;
    int SelectIDCard(unsigned char *buffer) override;
    int ReadBaseMsg(QByteArray &text, QByteArray &photo) override;

    // The security module's id, as the text before the first NUL of the library's answer.
    int GetSAMIDToStr(QByteArray &samId);

public slots:
    void sendCommand(QByteArray data) override;

private:
    int readBaseMsgOnce(QByteArray &text, QByteArray &photo);

    int currentPort = -1;
    int configuredPort = -1;
    int ifOpen = 0;
};
