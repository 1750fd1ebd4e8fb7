// inkpad-host LIBDIR SCENARIO [ARG]: a stand-in for the signing program. It runs under the hidraw
// testbed with the simulated pads a scenario asks for, loads LIBDIR/libVontra_Sign.so by its
// entry-point names, drives it and prints what it saw as "key=value" lines (tst_inkpad reads
// them, with the library's log files). One process per scenario, since the library's state is
// process-wide.

#include "hidtestbed.h"
#include "padsim.h"
#include "pads/signpad.h"

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The library's entry points, filled in by bind(). The cast there checks nothing, so each
// signature must match the library's own.
struct Api {
    int32_t (*OpenDevice)();
    int32_t (*GetDeviceInfo)(DeviceInfo *);
    int32_t (*CloseDevice)();
    int32_t (*GetErrorMessage)(int32_t, char *);
    int32_t (*GetDeviceStatus)();
    int32_t (*RegisterDeviceStatusCallBack)(DeviceStatusCallBack);
    int32_t (*UnregisterDeviceStatusCallBack)(DeviceStatusCallBack);
    int32_t (*RegisterTouchInfoCallBack)(TouchInfoCallBack);
    int32_t (*UnregisterTouchInfoCallBack)(TouchInfoCallBack);
    int32_t (*SetCmdToDevice)(int32_t);
    int32_t (*SetStringToDevice)(int32_t);
    int32_t (*SetButtonPosition)(int32_t);
};

Api g_api;
// Guards g_samples and the "inflight" flags below, which the callbacks share with the main thread.
std::mutex g_mutex;
std::vector<TouchInfo> g_samples;
bool g_statusCalled = false;

int32_t onTouch(TouchInfo t)
{
    std::lock_guard<std::mutex> l(g_mutex);
    g_samples.push_back(t);
    return 1;
}

// "inflight": the first sample's callback is held until the host lets it go, and notes whether the
// unregistration (or the unloading) it raced with had already returned by then; every later call
// after that return is counted.
std::condition_variable g_heldChanged;
// g_entered and g_released are the two halves of the handshake with the held callback.
// g_stopReturned is set by the stopping thread, and g_returnedWhileHeld is what the callback found
// of it on waking.
bool g_entered = false, g_released = false, g_stopReturned = false, g_returnedWhileHeld = false;
int g_lateCalls = 0;

// Waiting on the condition gives up g_mutex, so the stopping thread can set g_stopReturned while
// this callback is still held. A library that waits for its callback leaves that flag false until
// this returns, so g_returnedWhileHeld stays false. Only the first call is held; later ones pass
// straight through and are counted if the stop had already returned.
int32_t onHeld(TouchInfo)
{
    std::unique_lock<std::mutex> l(g_mutex);
    if (g_stopReturned)
        ++g_lateCalls;
    if (!g_entered) {
        g_entered = true;
        g_heldChanged.notify_all();
        g_heldChanged.wait(l, [] { return g_released; });
        g_returnedWhileHeld = g_stopReturned;
    }
    return 1;
}

int32_t onStatus(int32_t)
{
    g_statusCalled = true;
    return 0;
}

// F is deduced from the Api member, which gives the cast its type. A missing name ends the process
// with 3, so no scenario runs with a null entry point.
template <typename F>
void bind(void *lib, const char *name, F &f)
{
    f = reinterpret_cast<F>(dlsym(lib, name));
    if (!f) {
        std::fprintf(stderr, "inkpad-host: no entry point %s\n", name);
        std::exit(3);
    }
}

size_t sampleCount()
{
    std::lock_guard<std::mutex> l(g_mutex);
    return g_samples.size();
}

// Polls for up to 2000 x 10 ms, about 20 s. The count is read once more at the end, so a sample
// that comes in during the last sleep still counts.
bool waitSamples(size_t n)
{
    for (int i = 0; i < 2000 && sampleCount() < n; ++i)
        std::this_thread::sleep_for(10ms);
    return sampleCount() >= n;
}

// Reads the whole log anew on each call, since the library goes on writing to it. A log that
// doesn't exist yet gives an empty text, so the callers that poll simply go on waiting.
std::string apiLog()
{
    const char *state = std::getenv("XDG_STATE_HOME");
    std::ifstream in(std::string(state ? state : "") + "/vonsignlog/marvok.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits (bounded) for a line of the API log.
bool waitLog(const std::string &text)
{
    // The scenarios ignore the result: after a timeout they go on, and the lines they print then
    // show what did not happen.
    for (int i = 0; i < 2000; ++i) {
        if (apiLog().find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

void printSamples()
{
    std::lock_guard<std::mutex> l(g_mutex);
    // Samples are printed in the order they arrived, which lets the reader check order as well as
    // values; the count follows them.
    for (const TouchInfo &t : g_samples)
        std::printf("sample=%d,%d,%d,%d\n", t.x, t.y, t.pressure, t.state);
    std::printf("samples=%zu\n", g_samples.size());
}

void printInfo(const DeviceInfo &i)
{
    // The precisions bound each text, so printing stops at that length even where a field has no
    // terminator.
    std::printf("info.vendor=%.56s\ninfo.model=%.32s\ninfo.version=%.12s\n", i.vendor, i.model, i.version);
    std::printf("info.range=%d,%d,%d,%d\ninfo.pressure=%d\ninfo.reserved=%d\n", i.minX, i.minY, i.maxX, i.maxY,
                i.maxPressure, i.reserved);
    std::printf("info.ids=%04x:%04x\ninfo.serial=%.20s\n", i.VID, i.PID, i.serial);
}

std::shared_ptr<padsim::PadSimulator> makePad(const std::string &model, const std::string &keysDir)
{
    padsim::PadModel m;
    if (!padsim::findModel(model, m)) {
        std::fprintf(stderr, "inkpad-host: no model %s\n", model.c_str());
        std::exit(3);
    }
    auto pad = std::make_shared<padsim::PadSimulator>(m);
    padsim::PadKeys keys;
    // Without a key folder, or when the key can't be loaded, the pad is still returned but has no
    // keys set.
    if (!keysDir.empty() && keys.load(keysDir + "/pad.key"))
        pad->setKeys(keys);
    return pad;
}

// A pad whose feature reports fail, or answer every command with the same reply.
class FeaturePad : public hidsim::ScriptedHidDevice {
public:
    explicit FeaturePad(bool fail)
        : ScriptedHidDevice(hidsim::buildDescriptor({{0xFF00, 1, {{1, 33, 0, 0}, {2, 0, 0, 7}}}})), fail_(fail)
    {
        setFeatureReply({2, 0, 'V'});  // type 0, but a 'V'
    }
    int getFeature(uint8_t *data, size_t size) override
    {
        // A result of -1 stands for a failed request; otherwise the reply set in the constructor
        // is given, whatever was asked.
        return fail_ ? -1 : ScriptedHidDevice::getFeature(data, size);
    }

private:
    bool fail_;
};

// The second point lies beyond 16 bits on both axes: cut to 16 bits, 70000 would show as 4464 and
// 131077 as 5. The pressures include 0 and 1023. The "read" and "channel" wait counts to 5, the
// number of points here, so the two must change together.
const padsim::Point kStroke[] = {{100, 200, 300}, {70000, 131072 + 5, 1}, {4000, 3000, 0}, {1, 2, 1023}, {5, 6, 7}};

}  // namespace

int main(int argc, char **argv)
{
    hidsim::HidTestbed::reexecUnderWrapper(argc, argv);
    if (argc < 3) {
        std::fputs("usage: inkpad-host LIBDIR SCENARIO [ARG]\n", stderr);
        return 2;
    }
    const std::string dir = argv[1], scenario = argv[2], arg = argc > 3 ? argv[3] : "";
    const std::string keysDir = dir + "/padside";
    // "external", "exit", "unload": the pad is with-pad's; a testbed of our own would hide it.
    std::unique_ptr<hidsim::HidTestbed> testbed;
    // "inflight" belongs to this group as well. For these four bed stays null, so their branches
    // must not use it.
    if (scenario != "external" && scenario != "exit" && scenario != "unload" && scenario != "inflight")
        testbed.reset(new hidsim::HidTestbed);
    hidsim::HidTestbed *bed = testbed.get();
    // Stays null in the scenarios whose pads are not driven further, so code shared between
    // scenarios has to test it first.
    std::shared_ptr<padsim::PadSimulator> pad;
    int padHandle = -1;

    // Pads first: the library only sees what is there when it enumerates.
    if (scenario == "discover" || scenario == "read" || scenario == "stop" || scenario == "unplug") {
        pad = makePad(arg, keysDir);
        padHandle = bed->addDevice(pad->model().vendorId, pad->model().productId, pad);
    } else if (scenario == "channel") {
        // The model is a local copy, because a "chunk" argument changes it before the simulator is
        // built from it.
        padsim::PadModel m;
        padsim::findModel("sm4", m);
        const std::string fault = arg;
        // rfind at position 0 is a prefix test: "chunk16" passes, and the digits after the five
        // letters give a chunk of 16.
        if (fault.rfind("chunk", 0) == 0)
            m.chunk = std::atoi(fault.c_str() + 5);
        pad = std::make_shared<padsim::PadSimulator>(m);
        padsim::PadKeys keys;
        if (keys.load(keysDir + "/pad.key"))
            pad->setKeys(keys);
        // An argument that matches none of these names sets no fault, so the channel then runs
        // undisturbed.
        if (fault == "early") pad->setChannelFault(padsim::ChannelFault::EarlyCertified);
        if (fault == "never") pad->setChannelFault(padsim::ChannelFault::NeverCertified);
        if (fault == "dataerror") pad->setChannelFault(padsim::ChannelFault::DataError);
        if (fault == "badstart") pad->setChannelFault(padsim::ChannelFault::BadStartAck);
        if (fault == "badkeystart") pad->setChannelFault(padsim::ChannelFault::BadKeyStartAck);
        if (fault == "stall" || fault == "stallstop") pad->setChannelFault(padsim::ChannelFault::Stall, 3);
        padHandle = bed->addDevice(m.vendorId, m.productId, pad);
    } else if (scenario == "choice") {
        // a matching pad with a foreign usage page, one without features, then two good ones
        auto wrongPage = std::make_shared<hidsim::ScriptedHidDevice>(
            hidsim::buildDescriptor({{0x0001, 1, {{1, 33, 0, 0}, {2, 0, 0, 7}}}}));
        auto noFeature = std::make_shared<hidsim::ScriptedHidDevice>(
            hidsim::buildDescriptor({{0xFF00, 1, {{1, 33, 0, 0}}}}));
        // The two unsuitable pads are added ahead of the good ones, and the good ones differ in
        // model, so the printed info tells which pad was chosen.
        bed->addDevice(0x0543, 0xE034, wrongPage);
        bed->addDevice(0x0543, 0xE034, noFeature);
        bed->addDevice(0x0543, 0xE010, makePad("ink10", ""));
        bed->addDevice(0x0543, 0xE034, makePad("ink34", ""));
    } else if (scenario == "features") {
        bed->addDevice(0x0543, 0xE034, std::make_shared<FeaturePad>(arg == "fail"));
    } else if (scenario == "hugereport") {
        // The same layout as the other scripted pads, but with 300 where they have 33.
        auto huge = std::make_shared<hidsim::ScriptedHidDevice>(
            hidsim::buildDescriptor({{0xFF00, 1, {{1, 300, 0, 0}, {2, 0, 0, 7}}}}));
        bed->addDevice(0x0543, 0xE034, huge);
    }

    // RTLD_NOW resolves the library's functions at once, so one that is missing fails here with a
    // message and not in the middle of a scenario. RTLD_LOCAL keeps its symbols out of the global
    // scope; they are reached through the handle alone.
    void *lib = dlopen((dir + "/libVontra_Sign.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "inkpad-host: %s\n", dlerror());
        return 3;
    }
    bind(lib, "OpenDevice", g_api.OpenDevice);
    bind(lib, "GetDeviceInfo", g_api.GetDeviceInfo);
    bind(lib, "CloseDevice", g_api.CloseDevice);
    bind(lib, "GetErrorMessage", g_api.GetErrorMessage);
    bind(lib, "GetDeviceStatus", g_api.GetDeviceStatus);
    bind(lib, "RegisterDeviceStatusCallBack", g_api.RegisterDeviceStatusCallBack);
    bind(lib, "UnregisterDeviceStatusCallBack", g_api.UnregisterDeviceStatusCallBack);
    bind(lib, "RegisterTouchInfoCallBack", g_api.RegisterTouchInfoCallBack);
    bind(lib, "UnregisterTouchInfoCallBack", g_api.UnregisterTouchInfoCallBack);
    bind(lib, "SetCmdToDevice", g_api.SetCmdToDevice);
    bind(lib, "SetStringToDevice", g_api.SetStringToDevice);
    bind(lib, "SetButtonPosition", g_api.SetButtonPosition);

    if (scenario == "nopad") {
        std::printf("status=%d\n", g_api.GetDeviceStatus());
        DeviceInfo info;
        // A known pattern in each byte lets the loop below show whether a call without a pad wrote
        // anything into the caller's structure.
        std::memset(&info, 0xAB, sizeof info);
        std::printf("info=%d\n", g_api.GetDeviceInfo(&info));
        bool untouched = true;
        for (size_t i = 0; i < sizeof info; ++i)
            untouched = untouched && reinterpret_cast<uint8_t *>(&info)[i] == 0xAB;
        std::printf("untouched=%d\n", untouched);
        std::printf("nullinfo=%d\n", g_api.GetDeviceInfo(nullptr));
        for (int code : {0, 1, 2, 3, 7, -2}) {
            char text[256];
            std::memset(text, 'x', sizeof text);
            // Arguments are evaluated before printf runs, so the text printed is the one
            // GetErrorMessage has just written into the buffer.
            std::printf("error%d=%d:%s\n", code, g_api.GetErrorMessage(code, text), text);
        }
        std::printf("errornull=%d\n", g_api.GetErrorMessage(1, nullptr));
        std::printf("statuscb=%d,%d\n", g_api.RegisterDeviceStatusCallBack(onStatus),
                    g_api.UnregisterDeviceStatusCallBack(onStatus));
        std::printf("noops=%d,%d,%d\n", g_api.SetCmdToDevice(1), g_api.SetStringToDevice(2), g_api.SetButtonPosition(3));
        std::printf("close=%d\n", g_api.CloseDevice());
        std::printf("open=%d\n", g_api.OpenDevice());
        std::printf("register=%d\n", g_api.RegisterTouchInfoCallBack(onTouch));
        // Lets the reading thread run into its error first; unregistering at once might stop it
        // before it had tried to open a pad.
        waitLog("  DataThread, ERROR");
        std::printf("unregister=%d\n", g_api.UnregisterTouchInfoCallBack(onTouch));
        std::printf("statuscalled=%d\n", int(g_statusCalled));
    } else if (scenario == "discover" || scenario == "choice" || scenario == "hugereport") {
        std::printf("status=%d\n", g_api.GetDeviceStatus());
        DeviceInfo info;
        // Filled with a pattern so that a field the library leaves unset shows up in the printed
        // info and does not pass for a zero.
        std::memset(&info, 0xAB, sizeof info);
        std::printf("info=%d\n", g_api.GetDeviceInfo(&info));
        printInfo(info);
        if (pad)
            std::printf("features=%zu\n", pad->featureRequests().size());
        std::printf("open=%d\nopen=%d\n", g_api.OpenDevice(), g_api.OpenDevice());
        std::printf("close=%d\nclose=%d\n", g_api.CloseDevice(), g_api.CloseDevice());
    } else if (scenario == "channel" && arg == "stallstop") {
        // unregister while the thread waits for the stalled pad
        std::printf("register=%d\n", g_api.RegisterTouchInfoCallBack(onTouch));
        // Goes on until the pad has seen more than 3 channel writes. That is the 3 given to the
        // Stall fault above, so the two numbers must be kept in step.
        for (int i = 0; i < 2000 && pad->channelWrites() <= 3; ++i)
            std::this_thread::sleep_for(10ms);
        std::printf("unregister=%d\n", g_api.UnregisterTouchInfoCallBack(onTouch));
        printSamples();
    } else if (scenario == "read" || scenario == "channel") {
        std::printf("status=%d\n", g_api.GetDeviceStatus());
        std::printf("register=%d\n", g_api.RegisterTouchInfoCallBack(onTouch));
        // The points are queued straight after registering, without waiting for the channel, so
        // they have to be delivered once reading begins.
        for (const padsim::Point &p : kStroke)
            pad->queuePoint(p);
        // until the stroke arrived or the thread gave up
        for (int i = 0; i < 2000 && sampleCount() < 5 && apiLog().find("FAIL!!!") == std::string::npos; ++i)
            std::this_thread::sleep_for(10ms);
        std::printf("certified=%d\n", int(pad->certified()));
        std::printf("unregister=%d\n", g_api.UnregisterTouchInfoCallBack(onTouch));
        printSamples();
        std::string acks;
        for (int a : pad->hostAcks())
            acks += (acks.empty() ? "" : ",") + std::to_string(a);
        std::printf("acks=%s\n", acks.c_str());
    } else if (scenario == "features") {
        std::printf("status=%d\nstatus=%d\n", g_api.GetDeviceStatus(), g_api.GetDeviceStatus());
        DeviceInfo info;
        std::printf("info=%d\n", g_api.GetDeviceInfo(&info));
        printInfo(info);
        std::printf("register=%d\n", g_api.RegisterTouchInfoCallBack(onTouch));
        // The text matches any line of the reading thread, as its outcome depends on the argument.
        // The short sleep after it leaves time for lines that follow the first.
        waitLog("  DataThread, ");
        std::this_thread::sleep_for(100ms);
        std::printf("unregister=%d\n", g_api.UnregisterTouchInfoCallBack(onTouch));
    } else if (scenario == "stop") {
        std::printf("register=%d\n", g_api.RegisterTouchInfoCallBack(onTouch));
        // The second registration is meant to meet a thread that is already reading, so the loop
        // must have started before it is tried.
        waitLog("  DataThread, loop start");
        std::printf("second=%d\n", g_api.RegisterTouchInfoCallBack(onTouch));
        std::printf("unregister=%d\n", g_api.UnregisterTouchInfoCallBack(onTouch));
        // a new cycle reads again
        std::printf("register=%d\n", g_api.RegisterTouchInfoCallBack(onTouch));
        pad->queuePoint({9, 8, 7});
        std::printf("got=%d\n", int(waitSamples(1)));
        std::printf("unregister=%d\n", g_api.UnregisterTouchInfoCallBack(onTouch));
        std::printf("close=%d\n", g_api.CloseDevice());
    } else if (scenario == "unplug") {
        std::printf("register=%d\n", g_api.RegisterTouchInfoCallBack(onTouch));
        pad->queuePoint({1, 1, 1});
        // One sample received proves that the thread is reading, so pulling the pad out now hits
        // the read and not the opening.
        waitSamples(1);
        bed->unplug(padHandle);
        waitLog("  DataThread, read failed");
        std::printf("unregister=%d\n", g_api.UnregisterTouchInfoCallBack(onTouch));
        std::printf("status=%d\n", g_api.GetDeviceStatus());
    } else if (scenario == "external") {
        std::printf("status=%d\n", g_api.GetDeviceStatus());
        std::printf("register=%d\n", g_api.RegisterTouchInfoCallBack(onTouch));
        // The argument is the number of samples to expect. Any that come beyond it are printed as
        // well, so a duplicate shows in the list and in the count.
        const size_t want = size_t(std::atoi(arg.c_str()));
        waitSamples(want);
        std::this_thread::sleep_for(200ms);  // nothing more should come
        std::printf("unregister=%d\n", g_api.UnregisterTouchInfoCallBack(onTouch));
        printSamples();
    } else if (scenario == "exit" || scenario == "unload") {
        // The host ends with its registration in place while the pad streams, or after the thread
        // ended on its own (a refused certificate): by returning from main with the library
        // loaded, or by unloading it first.
        std::printf("register=%d\n", g_api.RegisterTouchInfoCallBack(onTouch));
        // A refused certificate brings no sample, only the failure line; the wait then ends on
        // that, and got=0 is printed.
        for (int i = 0; i < 2000 && sampleCount() < 1 && apiLog().find("FAIL!!!") == std::string::npos; ++i)
            std::this_thread::sleep_for(10ms);
        std::printf("got=%d\n", int(sampleCount() > 0));
        // Output to a pipe is buffered. Written out now, this line still reaches the test if the
        // process dies while the library is being torn down.
        std::fflush(stdout);
        // Leaves without the dlclose at the end of main, so the library is torn down by the
        // process exit with the callback still registered.
        if (scenario == "exit")
            return 0;
        dlclose(lib);
        lib = nullptr;
        // a reading thread left running would call into the unloaded code by now
        std::this_thread::sleep_for(300ms);
        std::printf("unloaded=1\n");
    } else if (scenario == "inflight") {
        // The host unregisters (or unloads the library) from another thread while its callback
        // runs, and lets the callback return only once the library waits for it, or once the
        // unregistration returned without waiting.
        std::printf("register=%d\n", g_api.RegisterTouchInfoCallBack(onHeld));
        {
            std::unique_lock<std::mutex> l(g_mutex);
            // wait_for gives up the lock while it waits, which the callback needs in order to set
            // g_entered. If no callback comes within 20 s, entered=0 is printed and the run goes
            // on.
            std::printf("entered=%d\n", int(g_heldChanged.wait_for(l, 20s, [] { return g_entered; })));
        }
        // The mutex is taken only after the stop has returned. Held during it, it would keep the
        // callback from waking, and a library that waits for its callback would never finish.
        std::thread stopper([&] {
            if (arg == "unload")
                dlclose(lib);
            else
                std::printf("unregister=%d\n", g_api.UnregisterTouchInfoCallBack(onHeld));
            std::lock_guard<std::mutex> l(g_mutex);
            g_stopReturned = true;
        });
        const auto stopReturned = [] {
            std::lock_guard<std::mutex> l(g_mutex);
            return g_stopReturned;
        };
        // Two ways lead out early: the log says that the library is waiting, which is the result
        // hoped for, or the stop has returned while the callback is still held, which
        // g_returnedWhileHeld then records. Otherwise it ends after about 4000 x 10 ms = 40 s.
        for (int i = 0; i < 4000 && !stopReturned() && apiLog().find("waiting for the touch callback") == std::string::npos; ++i)
            std::this_thread::sleep_for(10ms);
        {
            std::lock_guard<std::mutex> l(g_mutex);
            // Set under the mutex, so the change can't slip in between the callback's check of
            // g_released and its going to sleep, where the notification would be lost.
            g_released = true;
        }
        g_heldChanged.notify_all();
        // Joined before lib is cleared, since the stopper reads it by reference, and before the
        // results are printed, so that its own line comes first.
        stopper.join();
        if (arg == "unload")
            lib = nullptr;
        std::printf("returnedwhileheld=%d\nlatecalls=%d\nstopped=1\n", int(g_returnedWhileHeld), g_lateCalls);
    } else {
        std::fprintf(stderr, "inkpad-host: unknown scenario %s\n", scenario.c_str());
        return 2;
    }
    // Written out before the unloading, so the results survive a crash in it. lib is null where a
    // scenario has already unloaded the library, which keeps it from being closed twice.
    std::fflush(stdout);
    if (lib)
        dlclose(lib);
    return 0;
}
