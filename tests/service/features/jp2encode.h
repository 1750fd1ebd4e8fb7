/*
 * Feeds pixels to the OpenJPEG compressor and gathers its output in memory. encode() splits the
 * picture into three colour planes, and the codec then writes through the three sink functions,
 * which share one Sink by way of the stream's user pointer. The result is the bare codestream
 * without a JP2 container, or an empty array if a compression step fails.
 */
#pragma once

// Encodes a test picture as a JPEG 2000 codestream with OpenJPEG, so the passport tests make
// their own portrait instead of carrying a sample file.

#include <openjpeg.h>

#include <QByteArray>
#include <QImage>

#include <cstring>

namespace jp2test {

// pos may lie before the end after a seek. With 10 bytes held, seeking to 4 and writing 2 replaces
// bytes 4 and 5 and the size stays 10.
struct Sink {
    QByteArray bytes;
    qint64 pos = 0;
};

inline OPJ_SIZE_T sinkWrite(void *buffer, OPJ_SIZE_T size, void *user)
{
    auto *s = static_cast<Sink *>(user);
    if (s->bytes.size() < s->pos + qint64(size))
        s->bytes.resize(int(s->pos + qint64(size)));
    std::memcpy(s->bytes.data() + s->pos, buffer, size);
    s->pos += qint64(size);
    return size;
}
inline OPJ_OFF_T sinkSkip(OPJ_OFF_T n, void *user)
{
    auto *s = static_cast<Sink *>(user);
    s->pos += n;
    if (s->bytes.size() < s->pos)
        s->bytes.resize(int(s->pos));
    return n;
}
inline OPJ_BOOL sinkSeek(OPJ_OFF_T to, void *user)
{
    static_cast<Sink *>(user)->pos = to;
    return OPJ_TRUE;
}

// A colour picture as a J2K codestream (lossless, so the tests can compare colours).
inline QByteArray encode(const QImage &source)
{
    const QImage img = source.convertToFormat(QImage::Format_RGB888);
    opj_image_cmptparm_t parms[3];
    std::memset(parms, 0, sizeof parms);
    for (auto &p : parms) {
        p.dx = p.dy = 1;
        p.w = OPJ_UINT32(img.width());
        p.h = OPJ_UINT32(img.height());
        p.prec = 8;
        p.sgnd = 0;
    }
    opj_image_t *image = opj_image_create(3, parms, OPJ_CLRSPC_SRGB);
    image->x1 = OPJ_UINT32(img.width());
    image->y1 = OPJ_UINT32(img.height());
    for (int y = 0; y < img.height(); ++y) {
        // QImage pads its rows to 4 bytes (3 pixels take 12 bytes, not 9), so each row is fetched
        // by itself, while the planes are packed without gaps.
        const uchar *line = img.constScanLine(y);
        for (int x = 0; x < img.width(); ++x)
            for (int c = 0; c < 3; ++c)
                image->comps[c].data[y * img.width() + x] = line[3 * x + c];
    }
    opj_cparameters_t params;
    opj_set_default_encoder_parameters(&params);
    params.tcp_numlayers = 1;
    // A rate of 0 asks for no loss, and cp_disto_alloc makes the encoder go by this rate.
    params.tcp_rates[0] = 0;
    params.cp_disto_alloc = 1;
    params.numresolution = 3;
    opj_codec_t *codec = opj_create_compress(OPJ_CODEC_J2K);
    opj_setup_encoder(codec, &params, image);
    Sink sink;
    opj_stream_t *stream = opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_FALSE);
    // There is no free function, because the Sink is a local variable that the stream must not
    // release.
    opj_stream_set_user_data(stream, &sink, nullptr);
    opj_stream_set_write_function(stream, sinkWrite);
    opj_stream_set_skip_function(stream, sinkSkip);
    opj_stream_set_seek_function(stream, sinkSeek);
    // The order is fixed by the library, and a failed step skips the rest; the cleanup below runs
    // either way.
    const bool ok = opj_start_compress(codec, image, stream) && opj_encode(codec, stream) && opj_end_compress(codec, stream);
    opj_stream_destroy(stream);
    opj_destroy_codec(codec);
    opj_image_destroy(image);
    return ok ? sink.bytes : QByteArray();
}

} // namespace jp2test
