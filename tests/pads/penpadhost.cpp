// penpad-host LIBRARY SCENARIO [MODEL]: a stand-in for the signing program. It runs under the
// hidraw testbed with the simulated pen pad a scenario asks for (under with-pad's for "exit"),
// loads penpad's libVontra_Sign.so by its entry-point names, drives it with the library's own
// delays and prints what it saw as "key=value" lines for tst_penpad. One process per scenario,
// since the library's state is process-wide.

#include "hidtestbed.h"
#include "padsim.h"
#include "pads/signpad.h"
#include "workerthreads.h"

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Holds the library's entry points, resolved at run time. main fills the table through bind()
// before it picks a scenario, so the scenarios call through it without null checks. dlsym yields
// an untyped address, so each signature here has to match the library's function exactly; neither
// compiler nor linker would notice a difference.
struct Api {
    int32_t (*GetDeviceStatus)();
    int32_t (*GetDeviceInfo)(DeviceInfo *);
    int32_t (*GetScreenDeviceInfo)(int32_t);
    int32_t (*RegisterDeviceStatusCallBack)(DeviceStatusCallBack);
    int32_t (*UnregisterDeviceStatusCallBack)(DeviceStatusCallBack);
    int32_t (*RegisterTouchInfoCallBack)(TouchInfoCallBack);
    int32_t (*UnregisterTouchInfoCallBack)(TouchInfoCallBack);
    int32_t (*GetErrorMessage)(int32_t, char *);
    int32_t (*SetCmdToDevice)(int32_t);
    int32_t (*SetStringToDevice)(int32_t, int32_t, int32_t, int32_t, int32_t);
    int32_t (*SetButtonPosition)(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t);
};

Api g_api;
// Guards g_samples, which onTouch() fills from the library's thread while main polls it through
// sampleCount().
std::mutex g_mutex;
std::vector<TouchInfo> g_samples;

// Copies the sample under the lock and returns at once, so the library's thread is held up no
// longer than a push_back takes.
int32_t onTouch(TouchInfo t)
{
    std::lock_guard<std::mutex> l(g_mutex);
    g_samples.push_back(t);
    return 1;
}

// F is deduced from the table member, so the cast always gives that member's own pointer type. A
// missing name ends the process with 3, the code a failed dlopen also gives; wrong arguments give
// 2.
template <typename F>
void bind(void *lib, const char *name, F &f)
{
    f = reinterpret_cast<F>(dlsym(lib, name));
    if (!f) {
        std::fprintf(stderr, "penpad-host: no entry point %s\n", name);
        std::exit(3);
    }
}

size_t sampleCount()
{
    std::lock_guard<std::mutex> l(g_mutex);
    return g_samples.size();
}


// Two lower-case digits per byte, so 0x0a 0xff becomes "0aff"; b has room for them and the NUL.
std::string hex(const void *data, size_t n)
{
    std::string out;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", static_cast<const uint8_t *>(data)[i]);
        out += b;
    }
    return out;
}

// Whether every byte of the field behind its text's NUL still holds the caller's filler.
bool keptBehind(const char *field, size_t size)
{
    // Bounded by size, so a field without a NUL gives n == size: the loop is skipped and the last
    // line returns false.
    const size_t n = strnlen(field, size);
    // Byte n is the NUL itself. With "ab" in an 8-byte field n is 2 and bytes 3 to 7 must be 0xAB;
    // the cast matters because a signed char would hold that value as a negative number.
    for (size_t i = n + 1; i < size; ++i)
        if (uint8_t(field[i]) != 0xAB)
            return false;
    return n < size;
}

void printInfo(const char *prefix, const DeviceInfo &i)
{
    // Fixed byte counts instead of text lengths: a field the call left alone shows up as a run of
    // "ab".
    std::printf("%s.texts=%s|%s|%s\n", prefix, hex(i.vendor, 7).c_str(), hex(i.model, 6).c_str(), hex(i.version, 8).c_str());
    std::printf("%s.kept=%d%d%d\n", prefix, int(keptBehind(i.vendor, sizeof i.vendor)),
                int(keptBehind(i.model, sizeof i.model)), int(keptBehind(i.version, sizeof i.version)));
    std::printf("%s.range=%d,%d,%d,%d\n%s.pressure=%d\n%s.reserved=%d\n", prefix, i.minX, i.minY, i.maxX, i.maxY, prefix,
                i.maxPressure, prefix, i.reserved);
    std::printf("%s.ids=%04x:%04x\n%s.serial=%s\n", prefix, i.VID, i.PID, prefix, hex(i.serial, sizeof i.serial).c_str());
}

}  // namespace

int main(int argc, char **argv)
{
    hidsim::HidTestbed::reexecUnderWrapper(argc, argv);
    if (argc < 3) {
        std::fputs("usage: penpad-host LIBRARY SCENARIO [MODEL]\n", stderr);
        return 2;
    }
    const std::string library = argv[1], scenario = argv[2], model = argc > 3 ? argv[3] : "";
    // "exit": the pad is with-pad's; a testbed of our own would hide it.
    std::unique_ptr<hidsim::HidTestbed> bed;
    if (scenario != "exit")
        bed.reset(new hidsim::HidTestbed);
    std::shared_ptr<padsim::PadSimulator> pad;
    // pad is set only with a testbed of our own and a MODEL argument. The samples and unload
    // scenarios queue points through it, so their command line has to name a model.
    if (bed && !model.empty()) {
        padsim::PadModel m;
        if (!padsim::findModel(model, m)) {
            std::fprintf(stderr, "penpad-host: no model %s\n", model.c_str());
            return 2;
        }
        pad = std::make_shared<padsim::PadSimulator>(m);
        bed->addDevice(m.vendorId, m.productId, pad);
    }

    // Taken before the library is loaded, so every later difference counts the worker threads that
    // came with it.
    const int threadsBefore = penpadWorkerThreads();
    // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a scenario;
    // RTLD_LOCAL keeps the library's symbols out of the lookup for others.
    void *lib = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "penpad-host: %s\n", dlerror());
        return 3;
    }
    // All names are bound whatever the scenario, so one missing export fails every scenario with
    // exit code 3.
    bind(lib, "GetDeviceStatus", g_api.GetDeviceStatus);
    bind(lib, "GetDeviceInfo", g_api.GetDeviceInfo);
    bind(lib, "GetScreenDeviceInfo", g_api.GetScreenDeviceInfo);
    bind(lib, "RegisterDeviceStatusCallBack", g_api.RegisterDeviceStatusCallBack);
    bind(lib, "UnregisterDeviceStatusCallBack", g_api.UnregisterDeviceStatusCallBack);
    bind(lib, "RegisterTouchInfoCallBack", g_api.RegisterTouchInfoCallBack);
    bind(lib, "UnregisterTouchInfoCallBack", g_api.UnregisterTouchInfoCallBack);
    bind(lib, "GetErrorMessage", g_api.GetErrorMessage);
    bind(lib, "SetCmdToDevice", g_api.SetCmdToDevice);
    bind(lib, "SetStringToDevice", g_api.SetStringToDevice);
    bind(lib, "SetButtonPosition", g_api.SetButtonPosition);

    if (scenario == "nopad") {
        // GetErrorMessage alone starts nothing
        for (int code : {-1, -2, -3, 431001, 431006, 431005, 0, 7}) {
            // Larger than the 512 bytes being checked, so a write beyond them shows in the filler.
            char text[600];
            std::memset(text, 0xAB, sizeof text);
            const int r = g_api.GetErrorMessage(code, text);
            const size_t n = strnlen(text, sizeof text);
            // untouched means all 600 bytes are still filler; zeroTo512 means the bytes from the
            // text's end up to 511 are zero.
            bool zeroTo512 = true, untouched = true;
            for (size_t i = 0; i < sizeof text; ++i) {
                untouched = untouched && uint8_t(text[i]) == 0xAB;
                if (i >= n && i < 512)
                    zeroTo512 = zeroTo512 && text[i] == 0;
            }
            // The last part reads "512" when zeros fill the buffer exactly to byte 511. After a
            // 12-byte text, bytes 12 to 511 must be 0 and byte 512 still 0xAB; anything else
            // prints "bad".
            std::printf("error%d=%d:%s:%s\n", code, r,
                        untouched ? "untouched" : hex(text, n).c_str(),
                        untouched ? "" : (zeroTo512 && uint8_t(text[512]) == 0xAB ? "512" : "bad"));
        }
        std::printf("errornull=%d\n", g_api.GetErrorMessage(-1, nullptr));
        // Has to come before GetDeviceStatus, so that the two thread counts tell apart what each
        // call started.
        std::printf("threadsaftererror=%d\n", penpadWorkerThreads() - threadsBefore);
        std::printf("status=%d\n", g_api.GetDeviceStatus());
        std::printf("threadsafterstatus=%d\n", penpadWorkerThreads() - threadsBefore);
        DeviceInfo info;
        std::memset(&info, 0xAB, sizeof info);
        std::printf("info=%d\n", g_api.GetDeviceInfo(&info));
        std::printf("untouched=%s\n", hex(&info, 8).c_str());
        std::printf("nullinfo=%d\n", g_api.GetDeviceInfo(nullptr));
        std::printf("unsupported=%d,%d,%d,%d\n", g_api.GetScreenDeviceInfo(1), g_api.SetCmdToDevice(1),
                    g_api.SetStringToDevice(1, 2, 3, 4, 5), g_api.SetButtonPosition(1, 2, 3, 4, 5, 6));
        std::printf("nullcallbacks=%d,%d,%d,%d\n", g_api.RegisterTouchInfoCallBack(nullptr),
                    g_api.UnregisterTouchInfoCallBack(nullptr), g_api.RegisterDeviceStatusCallBack(nullptr),
                    g_api.UnregisterDeviceStatusCallBack(nullptr));
    } else if (scenario == "info") {
        std::printf("status=%d\n", g_api.GetDeviceStatus());
        DeviceInfo info;
        std::memset(&info, 0xAB, sizeof info);
        std::printf("info=%d\n", g_api.GetDeviceInfo(&info));
        printInfo("full", info);
        std::memset(&info, 0xAB, sizeof info);
        // The same call again with this one field preset and filler elsewhere; comparing the
        // "part" lines with the "full" ones shows what the preset changes.
        info.maxPressure = 1056840;
        std::printf("pressureonly=%d\n", g_api.GetDeviceInfo(&info));
        printInfo("part", info);
    } else if (scenario == "samples") {
        std::printf("register=%d\n", g_api.RegisterTouchInfoCallBack(onTouch));
        const padsim::Point stroke[] = {{100, 200, 300}, {21000, 13000, 0}, {5, 6, 1023}, {7, 8, 5000}};
        for (const padsim::Point &p : stroke)
            pad->queuePoint(p);
        // Waits at most 1000 times 10 ms, about 10 s, and leaves early at the fourth sample. After
        // a timeout the scenario goes on and prints whatever came.
        for (int i = 0; i < 1000 && sampleCount() < 4; ++i)
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(100ms);  // nothing more should come
        std::printf("unregister=%d\n", g_api.UnregisterTouchInfoCallBack(onTouch));
        // Locked only after the unregistration, so main never holds the mutex onTouch() needs
        // while that call is under way.
        std::lock_guard<std::mutex> l(g_mutex);
        for (const TouchInfo &t : g_samples)
            std::printf("sample=%d,%d,%d,%d\n", t.x, t.y, t.pressure, t.state);
    } else if (scenario == "unload") {
        std::printf("register=%d\n", g_api.RegisterTouchInfoCallBack(onTouch));
        // One point is enough: once it has arrived, the worker is known to be running and reading.
        pad->queuePoint({1, 2, 3});
        for (int i = 0; i < 1000 && sampleCount() < 1; ++i)
            std::this_thread::sleep_for(10ms);
        std::printf("samples=%zu\n", sampleCount());
        std::printf("threadsloaded=%d\n", penpadWorkerThreads() - threadsBefore);
        // the worker is waiting in its read: unloading wakes and joins it
        const auto start = std::chrono::steady_clock::now();
        dlclose(lib);
        // Keeps the common end of main from closing the handle a second time. The pointers in
        // g_api are stale from here on.
        lib = nullptr;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        std::printf("unloadms=%lld\n", static_cast<long long>(ms.count()));
        std::printf("threadsunloaded=%d\n", penpadWorkerThreads() - threadsBefore);
        bool open = true;
        // The pad may be seen to close a little later, so it is polled for up to 2 s; open stays
        // true, and prints 1, if it never does.
        for (int i = 0; i < 200 && (open = bed->isOpen(0)); ++i)
            std::this_thread::sleep_for(10ms);
        std::printf("padopen=%d\n", int(open));
    } else if (scenario == "exit") {
        // The host returns from main with its registration in place while the pad sends points;
        // the library stays loaded until the process ends.
        std::printf("register=%d\n", g_api.RegisterTouchInfoCallBack(onTouch));
        for (int i = 0; i < 1000 && sampleCount() < 1; ++i)
            std::this_thread::sleep_for(10ms);
        std::printf("got=%d\n", int(sampleCount() > 0));
        // Written out before the exit handlers run, so the lines reach the test even if the
        // process dies while ending.
        std::fflush(stdout);
        return 0;
    } else {
        std::fprintf(stderr, "penpad-host: unknown scenario %s\n", scenario.c_str());
        return 2;
    }
    // Flushed before dlclose, so a crash while unloading does not lose the results.
    std::fflush(stdout);
    if (lib)
        dlclose(lib);
    return 0;
}
