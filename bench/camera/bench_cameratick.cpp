// Times one tick of the document camera's 100 ms frame timer: the preview tick (photograph,
// read the file back, decode, re-encode as JPEG, Base64, push) at 640x480, 1280x720 and
// 1920x1080, and the liveness tick at 640x480 (the same, plus the face overlay and the grey frame
// handed to the face library). The reference is libjpeg-turbo decoding and re-encoding the same
// JPEG frame in memory, measured in the same run. The camera and face libraries are the
// simulators beside the program (the camera's part is a file copy).
//
//   bench_cameratick [ROUNDS]

#include "service/features/documentcamera.h"
#include "service/features/liveness.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QSettings>
#include <QTemporaryDir>
#include <QWebSocket>

#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include <jpeglib.h>

namespace {

// A frame with the texture of a photograph (smooth shading plus sensor noise), as JPEG.
QByteArray cameraFrame(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    std::mt19937 noise(7);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const int n = int(noise() % 17) - 8;
            line[x] = qRgb(qBound(0, (x * 255) / width + n, 255), qBound(0, (y * 255) / height + n, 255),
                           qBound(0, ((x + y) * 128) / (width + height) + 64 + n, 255));
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 90);
    return bytes;
}

// libjpeg-turbo: decode the JPEG to RGB and encode it again at quality 75 (Qt's default).
size_t turboRoundTrip(const QByteArray &jpeg, std::vector<unsigned char> &pixels)
{
    jpeg_decompress_struct d;
    jpeg_error_mgr de;
    d.err = jpeg_std_error(&de);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, reinterpret_cast<const unsigned char *>(jpeg.constData()), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d);
    const size_t stride = size_t(d.output_width) * 3;
    pixels.resize(stride * d.output_height);
    while (d.output_scanline < d.output_height) {
        unsigned char *row = pixels.data() + stride * d.output_scanline;
        jpeg_read_scanlines(&d, &row, 1);
    }
    const unsigned width = d.output_width;
    const unsigned height = d.output_height;
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);

    jpeg_compress_struct c;
    jpeg_error_mgr ce;
    c.err = jpeg_std_error(&ce);
    jpeg_create_compress(&c);
    unsigned char *out = nullptr;
    unsigned long outSize = 0;
    jpeg_mem_dest(&c, &out, &outSize);
    c.image_width = width;
    c.image_height = height;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 75, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        unsigned char *row = pixels.data() + stride * c.next_scanline;
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    free(out);
    return outSize;
}

double msPer(int rounds, const std::function<void()> &step)
{
    step(); // warm-up
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < rounds; ++i)
        step();
    return double(t.nsecsElapsed()) / 1e6 / rounds;
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(bytes);
}

void report(const char *tick, int width, int height, double ms, double reference)
{
    std::printf("%-8s %4dx%-4d  tick %7.2f ms   libjpeg-turbo %6.2f ms   ratio %5.2fx   share of 100 ms %5.1f%%\n",
                tick, width, height, ms, reference, ms / reference, ms);
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // The service's log lines of every tick would be part of the measure; they are dropped.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    QTemporaryDir dir;
    qputenv("XDG_DATA_HOME", dir.filePath("data").toUtf8());
    const QString script = dir.filePath("camera.script");
    qputenv("CARDHUB_CAMERA_SCRIPT", script.toUtf8());
    // The face stays not frontal: every liveness tick runs detection and both checks.
    writeFile(dir.filePath("face.script"), "verify0=0\n");
    qputenv("CARDHUB_FACE_SCRIPT", dir.filePath("face.script").toUtf8());

    DocumentCamera camera;
    QByteArray pushed;
    QObject::connect(&camera, &DocumentCamera::sendGphotoMsg, [&pushed](const QString &t) { pushed = t.toLatin1(); });
    QObject::connect(&camera, &DocumentCamera::sendLivenessPhoto, [&pushed](const QString &t) { pushed = t.toLatin1(); });
    std::vector<unsigned char> pixels;
    std::printf("rounds %d\n", rounds);

    const QSize sizes[] = {{640, 480}, {1280, 720}, {1920, 1080}};
    for (const QSize &size : sizes) {
        const QByteArray frame = cameraFrame(size.width(), size.height());
        writeFile(dir.filePath("frame.jpg"), frame);
        writeFile(script, "frames=" + dir.filePath("frame.jpg").toUtf8() + "\n");
        camera.setVideoCameraType(1);
        const double reference = msPer(rounds, [&] { turboRoundTrip(frame, pixels); });
        const double tick = msPer(rounds, [&] { camera.frameTick(); });
        if (pushed.isEmpty()) {
            std::fprintf(stderr, "no preview frame was pushed\n");
            return 1;
        }
        report("preview", size.width(), size.height(), tick, reference);
    }

    const QByteArray frame = cameraFrame(640, 480);
    writeFile(dir.filePath("frame.jpg"), frame);
    writeFile(script, "frames=" + dir.filePath("frame.jpg").toUtf8() + "\n");
    {
        QSettings w(dir.filePath("cardhub.ini"), QSettings::IniFormat);
        w.setValue("face/actSet", "SHAKE NOD EYE");
        w.setValue("face/actNum", 3);
    }
    LivenessDetection::Hooks hooks;
    int messages = 0;
    hooks.send = [&messages](QWebSocket *, const QString &) { ++messages; };
    LivenessDetection liveness(&camera, dir.filePath("cardhub.ini"), hooks);
    QWebSocket client;
    liveness.request(&client, QJsonObject{{"cmd", "liveness_detection"}});
    if (!liveness.running()) {
        std::fprintf(stderr, "liveness detection did not start\n");
        return 1;
    }
    // Past the pause after the prompt; then the ticks are driven here, not by the timer.
    QElapsedTimer pause;
    pause.start();
    while (pause.elapsed() < LivenessDetection::kPromptPauseMs + 300)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    camera.stopFrameTimer();
    const int before = messages;
    const double reference = msPer(rounds, [&] { turboRoundTrip(frame, pixels); });
    const double tick = msPer(rounds, [&] { camera.frameTick(); });
    if (messages - before < rounds) {
        std::fprintf(stderr, "the liveness ticks were not judged\n");
        return 1;
    }
    report("liveness", 640, 480, tick, reference);
    return 0;
}
