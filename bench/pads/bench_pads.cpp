// bench_pads: two ratios measured in one run.
//  1. Points from enciphered reports (inkpad's PointDecoder, SM4 pad, four points a report)
//     against the bare EVP SM4-CBC deciphering of the same payloads.
//  2. Pen latency: a point queued on the simulated SM4 pad until the library's touch callback
//     runs (libVontra_Sign.so on the hidraw testbed) against a bare HidHandle read of the same
//     kind of report.
//  3. The same for penpad's library and a kind-4 pen pad.

#include "../median.h"
#include "hidtestbed.h"
#include "os/hid/hidraw.h"
#include "padkeys.h"
#include "padsim.h"
#include "pads/inkpad/inkreader.h"
#include "simcrypto.h"

#include <openssl/evp.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Guards g_samples and g_lastCallback, which onTouch writes and callbackLatencies reads. onTouch
// has to run on another thread than callbackLatencies, which holds this mutex while it queues a
// point.
std::mutex g_mutex;
std::condition_variable g_cv;
int g_samples = 0;
Clock::time_point g_lastCallback;

// Takes the time stamp itself, under the lock, so the time the waiting thread needs to wake up is
// not part of the measured latency.
int32_t onTouch(TouchInfo)
{
    std::lock_guard<std::mutex> l(g_mutex);
    ++g_samples;
    g_lastCallback = Clock::now();
    g_cv.notify_all();
    return 1;
}

void decodeRatio()
{
    padsim::PadModel model;
    padsim::findModel("sm4", model);
    padsim::PadSimulator pad(model);
    padsim::PadKeys keys;
    keys.keyBlock = padsim::randomBytes(256);
    pad.setKeys(keys);
    inkpad::ChannelKeys ck{};
    // The key is bytes 48 to 63 of the pad's key block and the IV bytes 64 to 79. Both the decoder
    // and the bare loop take them from ck, so they decipher with the same material.
    std::copy(keys.keyBlock.begin() + 48, keys.keyBlock.begin() + 64, ck.sm4Key);
    std::copy(keys.keyBlock.begin() + 64, keys.keyBlock.begin() + 80, ck.sm4Iv);

    const int kReports = 200000;
    std::vector<padsim::Bytes> reports;
    // The reports are enciphered before the clock starts. The timed loops pick them with i & 255,
    // so report 300 is number 44 again; the mask needs the count to stay a power of two.
    for (int i = 0; i < 256; ++i)
        reports.push_back(pad.encodeReport({{i, i + 1, 100}, {i, i + 2, 200}, {i, i + 3, 300}, {i, i + 4, 400}}, 4, -1));
    inkpad::PadSelection sel;
    sel.valid = true;
    sel.row.vid = 0x0543;
    sel.row.encrypted = 1;
    sel.inputLength = 34;
    inkpad::PointDecoder decoder(sel, ck);
    TouchInfo out[4];
    long sum = 0;
    auto t0 = Clock::now();
    for (int i = 0; i < kReports; ++i) {
        const int n = decoder.decode(reports[size_t(i & 255)].data(), 34, out);
        // Feeding results into sum, printed as the checksum, keeps the compiler from dropping the
        // work as unused.
        sum += n + out[n - 1].x;
    }
    const double library = seconds(Clock::now() - t0);

    uint8_t plain[32];
    t0 = Clock::now();
    for (int i = 0; i < kReports; ++i) {
        // A fresh context and the same IV for each report: every report is deciphered on its own,
        // and the bare time includes setting up the cipher.
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        int n = 0, m = 0;
        EVP_DecryptInit_ex(ctx, EVP_sm4_cbc(), nullptr, ck.sm4Key, ck.sm4Iv);
        // The 32 bytes after the two leading ones are exactly two cipher blocks. With padding left
        // on, OpenSSL would hold back the last block and check it for padding bytes.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_DecryptUpdate(ctx, plain, &n, reports[size_t(i & 255)].data() + 2, 32);
        EVP_DecryptFinal_ex(ctx, plain + n, &m);
        EVP_CIPHER_CTX_free(ctx);
        sum += plain[0];
    }
    const double bare = seconds(Clock::now() - t0);
    std::printf("decode: %d enciphered reports (%d points): library %.3f s (%.0f points/s), bare EVP SM4-CBC "
                "%.3f s; ratio %.2f (checksum %ld)\n",
                kReports, 4 * kReports, library, 4 * kReports / library, bare, library / bare, sum);
}

constexpr int kPoints = 300;

// Queued-to-callback times of kPoints points through a library whose touch callback is onTouch.
std::vector<double> callbackLatencies(padsim::PadSimulator &pad)
{
    std::vector<double> out;
    for (int i = 0; i < kPoints; ++i) {
        // Locked before the point is queued, so a callback that comes at once blocks in onTouch
        // until wait_for releases the mutex, and its signal cannot be missed.
        std::unique_lock<std::mutex> l(g_mutex);
        // The count is compared, not reset, so it may carry on from one library's run to the next.
        const int before = g_samples;
        const auto t0 = Clock::now();
        pad.queuePoint({i, i, 100});
        if (!g_cv.wait_for(l, std::chrono::seconds(10), [&] { return g_samples > before; })) {
            std::fprintf(stderr, "bench_pads: no callback (pad not found, or channel set-up failed?)\n");
            std::exit(1);
        }
        out.push_back(seconds(g_lastCallback - t0));
    }
    return out;
}

// Queued-to-read times of kPoints points through a bare read of the layer.
std::vector<double> bareLatencies(padsim::PadSimulator &pad, const std::string &path)
{
    // Opened once, ahead of the loop, so that opening the device is not timed.
    auto handle = oshid::HidHandle::open(path, false);
    uint8_t buf[64];
    std::vector<double> out;
    for (int i = 0; i < kPoints; ++i) {
        const auto t0 = Clock::now();
        // The same points as in callbackLatencies, (0, 0) to (299, 299), so both sides are timed
        // on equal input.
        pad.queuePoint({i, i, 100});
        if (!handle || handle->read(buf, sizeof buf, 10000) <= 0) {
            std::fprintf(stderr, "bench_pads: bare read failed\n");
            std::exit(1);
        }
        out.push_back(seconds(Clock::now() - t0));
    }
    return out;
}

void printLatency(const char *name, const std::vector<double> &library, const std::vector<double> &bare)
{
    const double ml = median(library), mb = median(bare);
    std::printf("%s: %d points, median queued-to-callback %.3f ms through the library, %.3f ms to a bare "
                "layer read; ratio %.2f\n",
                name, kPoints, ml * 1000, mb * 1000, ml / mb);
}

void latencyRatio()
{
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dirTemplate[] = "/tmp/bench-pads-XXXXXX";
    const std::string dir = mkdtemp(dirTemplate);
    std::string error;
    if (!padsim::generateKeys(dir, &error)) {
        std::fprintf(stderr, "bench_pads: %s\n", error.c_str());
        std::exit(1);
    }
    std::ifstream src(INKPAD_LIBRARY, std::ios::binary);
    // Both temporary streams are destroyed at the end of their statement, which flushes and closes
    // the files before dlopen needs the copy.
    std::ofstream(dir + "/libVontra_Sign.so", std::ios::binary) << src.rdbuf();
    std::ofstream(dir + "/inkpad-models.txt") << "0x0543,0xE101,800,480,0,10000,0,6000,2048,Quildo,INK-SM4,1\n";
    // Set before dlopen, so the library finds this folder in its environment from the start.
    setenv("XDG_STATE_HOME", dir.c_str(), 1);

    padsim::PadModel model;
    padsim::findModel("sm4", model);
    auto pad = std::make_shared<padsim::PadSimulator>(model);
    padsim::PadKeys keys;
    keys.load(dir + "/pad.key");
    pad->setKeys(keys);
    hidsim::HidTestbed bed;
    bed.addDevice(model.vendorId, model.productId, pad);

    void *lib = dlopen((dir + "/libVontra_Sign.so").c_str(), RTLD_NOW);
    if (!lib) {
        std::fprintf(stderr, "bench_pads: %s\n", dlerror());
        std::exit(1);
    }
    auto reg = reinterpret_cast<int32_t (*)(TouchInfoCallBack)>(dlsym(lib, "RegisterTouchInfoCallBack"));
    auto unreg = reinterpret_cast<int32_t (*)(TouchInfoCallBack)>(dlsym(lib, "UnregisterTouchInfoCallBack"));
    auto status = reinterpret_cast<int32_t (*)()>(dlsym(lib, "GetDeviceStatus"));
    status();
    reg(onTouch);
    const std::vector<double> library = callbackLatencies(*pad);
    // Unregistered before the bare reads, which are evaluated as an argument of printLatency while
    // the library is still loaded.
    unreg(onTouch);
    printLatency("latency", library, bareLatencies(*pad, oshid::enumerateHid().at(0).path));
    dlclose(lib);
}

void penLatencyRatio()
{
    padsim::PadModel model;
    padsim::findModel("pen4", model);
    auto pad = std::make_shared<padsim::PadSimulator>(model);
    hidsim::HidTestbed bed;
    bed.addDevice(model.vendorId, model.productId, pad);

    // RTLD_LOCAL keeps this library's symbols out of the global scope; it exports a
    // RegisterTouchInfoCallBack too, and dlsym on the handle picks the right one.
    void *lib = dlopen(PENPAD_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "bench_pads: %s\n", dlerror());
        std::exit(1);
    }
    auto reg = reinterpret_cast<int32_t (*)(TouchInfoCallBack)>(dlsym(lib, "RegisterTouchInfoCallBack"));
    reg(onTouch);
    const std::vector<double> library = callbackLatencies(*pad);
    dlclose(lib);  // its worker stops reading

    std::string path;
    // Picks the entry whose device path contains "&col02"; if several match the last one wins, and
    // if none does the path stays empty.
    for (const oshid::HidDeviceEntry &e : oshid::enumerateHid())
        if (e.devicePath.find("&col02") != std::string::npos)
            path = e.devicePath;
    printLatency("penpad latency", library, bareLatencies(*pad, path));
}

}  // namespace

int main(int argc, char **argv)
{
    hidsim::HidTestbed::reexecUnderWrapper(argc, argv);
    // The decode ratio needs no testbed and is printed first, so it is still reported when a
    // latency run exits with 1. Each latency run has its own bed, gone before the next begins.
    decodeRatio();
    latencyRatio();
    penLatencyRatio();
    return 0;
}
