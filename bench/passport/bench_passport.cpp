// Passport portrait work against OpenJPEG's decoding alone, measured in the same run: the DG2
// decoder with the photo conversion (JPEG 2000 to JPEG 80, portraitToJpeg) against a bare
// opj_decode of the same codestream from memory.
//
//   bench_passport [rounds, default 100] [calls per batch, default 10]
//
// Each round times a short batch of each side; the figure is the median over the rounds of the
// per-round time ratio, so the machine's load swings cancel out.

#include "../median.h"
#include "jp2encode.h"
#include "passportfixture.h"
#include "service/features/passport.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <openjpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Source {
    const QByteArray *bytes;
    qint64 pos = 0;
};

OPJ_SIZE_T readFn(void *buffer, OPJ_SIZE_T size, void *user)
{
    auto *s = static_cast<Source *>(user);
    const qint64 left = s->bytes->size() - s->pos;
    if (left <= 0)
        return OPJ_SIZE_T(-1);
    const OPJ_SIZE_T n = std::min<OPJ_SIZE_T>(size, OPJ_SIZE_T(left));
    std::memcpy(buffer, s->bytes->constData() + s->pos, n);
    s->pos += qint64(n);
    return n;
}
OPJ_OFF_T skipFn(OPJ_OFF_T n, void *user)
{
    static_cast<Source *>(user)->pos += n;
    return n;
}
OPJ_BOOL seekFn(OPJ_OFF_T to, void *user)
{
    static_cast<Source *>(user)->pos = to;
    return OPJ_TRUE;
}

// OpenJPEG alone: the codestream decoded to planes, nothing converted.
bool opjDecode(const QByteArray &j2k)
{
    Source src{&j2k};
    opj_stream_t *stream = opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_TRUE);
    opj_stream_set_user_data(stream, &src, nullptr);
    opj_stream_set_user_data_length(stream, OPJ_UINT64(j2k.size()));
    opj_stream_set_read_function(stream, readFn);
    opj_stream_set_skip_function(stream, skipFn);
    opj_stream_set_seek_function(stream, seekFn);
    opj_codec_t *codec = opj_create_decompress(OPJ_CODEC_J2K);
    opj_dparameters_t params;
    opj_set_default_decoder_parameters(&params);
    opj_setup_decoder(codec, &params);
    opj_image_t *image = nullptr;
    const bool ok = opj_read_header(stream, codec, &image) && opj_decode(codec, stream, image) && opj_end_decompress(codec, stream);
    opj_image_destroy(image);
    opj_destroy_codec(codec);
    opj_stream_destroy(stream);
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
    const int batch = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;

    // A passport-sized portrait (ICAO recommends about 420 x 525).
    QImage face(420, 525, QImage::Format_RGB888);
    face.fill(QColor(205, 180, 160));
    QPainter p(&face);
    for (int y = 0; y < face.height(); y += 7)
        p.fillRect(0, y, face.width(), 3, QColor((y * 3) % 256, 120, 200 - y % 150));
    p.end();
    const QByteArray j2k = jp2test::encode(face);
    const QByteArray dg2 = passportfixture::dg2(j2k);
    if (j2k.isEmpty() || portraitToJpeg(parseDg2Photo(dg2.mid(4))).isEmpty() || !opjDecode(j2k)) {
        std::fprintf(stderr, "bench_passport: the portrait does not decode\n");
        return 1;
    }

    std::vector<double> ratios, ours, bare;
    for (int r = 0; r < rounds; ++r) {
        auto t = Clock::now();
        for (int i = 0; i < batch; ++i)
            portraitToJpeg(parseDg2Photo(dg2.mid(4)));
        const double a = std::chrono::duration<double>(Clock::now() - t).count() / batch;
        t = Clock::now();
        for (int i = 0; i < batch; ++i)
            opjDecode(j2k);
        const double b = std::chrono::duration<double>(Clock::now() - t).count() / batch;
        ours.push_back(a);
        bare.push_back(b);
        ratios.push_back(a / b);
    }
    std::printf("portrait %dx%d, codestream %d bytes, DG2 %d bytes\n", face.width(), face.height(), j2k.size(), dg2.size());
    std::printf("DG2 decode + photo conversion: %.3f ms (median)\n", median(ours) * 1e3);
    std::printf("OpenJPEG decode alone:         %.3f ms (median)\n", median(bare) * 1e3);
    std::printf("ratio (same round, median):    %.2f\n", median(ratios));
    return 0;
}
