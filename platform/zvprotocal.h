#pragma once

#include <QByteArray>

// A frame codec: the reader devices send a request and wait for its answer through it without
// knowing the framing. Besides building and splitting one frame, the codec holds the rules the
// devices share for a stream of received bytes: where a frame ends and the next one starts,
// and whether a frame answers a request. Those rules read only the bytes they are given, so one
// codec value serves any number of buffers.
class ZVProtocal {
public:
    // Bytes the frame at the start of `bytes` still needs: > 0 more, 0 complete, -1 invalid.
    virtual int check(const QByteArray &bytes) = 0;
    // Splits the frame at the start of `bytes` into the codec's fields.
    virtual bool decode(const QByteArray &bytes) = 0;
    // The frame built from the codec's fields; empty when they cannot be framed.
    virtual QByteArray encode() = 0;
    virtual int headerSize() = 0;
    virtual int command() = 0;

    // The size of the whole frame at the start of `bytes` as its header tells it: 0 while the
    // header is not all there yet, -1 when the bytes start no frame.
    virtual int frameSize(const QByteArray &bytes) const = 0;
    // Whether `bytes` begin like a frame: with the preamble, or with a beginning of it when
    // they are shorter.
    virtual bool mayStartFrame(const QByteArray &bytes) const = 0;
    // How many bytes to skip of `bytes`, which start no frame, to reach the first place where a
    // frame may start (at least 1). `reportSize` is the transport's packet (0 for a stream): a
    // codec whose preamble is too short to be looked for skips the packet instead.
    virtual int garbageLength(const QByteArray &bytes, int reportSize) const = 0;
    // Whether the whole frame `frame` is one the reader sends by itself, never as an answer.
    virtual bool isReaderPush(const QByteArray &frame) const = 0;
    // Whether the answers to the request `request` (a whole frame of this codec) do not name it,
    // so that they cannot be told from the answers of other such requests: a device lets only
    // one of these be outstanding at a time.
    virtual bool answerIsUnnamed(const QByteArray &request) const = 0;

    enum class Match {
        NeedMore, // more bytes are needed to tell
        Answer,   // the frame at the start answers the request
        Other,    // a frame that answers something else, or bytes that start no frame
    };
    // What the bytes at the start of `received` are to `request`, a frame of this codec. In
    // cardhub an answer must carry the request's command (the codec says how); idstation and
    // devsetup take the first frame that comes, whatever it carries.
    Match matchAnswer(const QByteArray &request, const QByteArray &received) const;
    // Where the next frame starts behind the whole frame at the start of `bytes`: right after
    // its last byte, or, when the transport filled the frame's last packet of `reportSize` bytes,
    // at the next packet; -1 when nothing there starts a frame (filler, or no bytes yet).
    int nextFrameStart(const QByteArray &bytes, int reportSize) const;

protected:
    ~ZVProtocal() = default;
    // The codec's part of matchAnswer in cardhub: `received` starts a frame of this codec.
    virtual Match answerOf(const QByteArray &request, const QByteArray &received) const = 0;
};

// What check answers once a frame's header (headerSize bytes, `length` = data + checksum) is
// in a buffer of `size` bytes: the bytes still missing, 0 when the frame is whole. The length
// counts the checksum, so 0 cannot start a frame (-1).
inline int frameBytesStillNeeded(int size, int headerSize, int length)
{
    if (length == 0)
        return -1;
    return length >= size - headerSize ? length - size + headerSize : 0;
}

// Upper-case hexadecimal with a blank between bytes, as frames are shown in log lines. Frames
// carry card data, so below verbose logging only a frame's header (the first ten bytes:
// preamble, length, command or status) is shown, followed by its length; bytes that do not
// start a frame show their length alone (personalHex decides, as for every other hex line).
QString frameHex(const QByteArray &bytes);

// The line a codec writes when it refuses bytes: the reason and the length at the given level;
// the bytes themselves only at debug level, as they are card data as often as not.
void logRefused(QtMsgType level, const char *reason, const QByteArray &bytes);
