#pragma once

#include <QByteArray>
#include <QList>
#include <QMetaObject>
#include <QPointer>

#include <memory>

class SAMProtocal;
class ZVDevice;

// Frames the reader sends by itself, after a request and without a further one (the pieces of a
// passport file, a network identity service's answer, a card laid on), reach the device's
// receiveCommand whenever no wait of the device stands for them: those that come in the same
// read as the request's answer, and those that come before the caller is back from the request.
// So a feature that expects them listens from before the request that provokes them, and waits
// here instead of in a wait of the device: nothing can slip between two waits. The device knows
// of the listener (ZVDevice::listenFor), so another caller's exchange that meets such a frame
// hands it on too.
//
// The frames whose data starts with `code` are kept in their order, at most `capacity` of them;
// further ones are dropped. The waiting thread may be the device's own (a nested event loop runs
// its events meanwhile) or any other.
class PushedFrames {
public:
    PushedFrames(ZVDevice *device, const QByteArray &code, int capacity);
    ~PushedFrames();
    PushedFrames(const PushedFrames &) = delete;
    PushedFrames &operator=(const PushedFrames &) = delete;

    // Decodes the next kept frame into `frame`, waiting up to timeoutMs for one. False when none
    // came in time, or when the device was closed or deleted and none is left.
    bool next(SAMProtocal &frame, int timeoutMs);

private:
    struct Shared;
    std::shared_ptr<Shared> shared;
    QPointer<ZVDevice> device;
    QList<QMetaObject::Connection> connections;
};
