// with-pad: runs a command with a simulated signature pad on an emulated hidraw node.
//
//   with-pad --pad MODEL [--stroke FILE] [--keys DIR] -- COMMAND [ARGS...]
//
// MODEL is one of the simulator's catalogue (plain, ink10, ink14, ink34, sm4, aes for inkpad;
// pen1, pen2, pen3, pen3a, pen4 for penpad). The stroke file is the simulator's (padsim.h); DIR
// holds pad.key from make-pad-keys, whose inkpad.key belongs beside the library. The exit
// status is the command's.

#include "hidtestbed.h"
#include "padsim.h"
#include "runcommand.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

void usage(FILE *out)
{
    std::string models;
    for (const std::string &m : padsim::modelNames())
        models += (models.empty() ? "" : ", ") + m;
    std::fprintf(out,
                 "usage: with-pad --pad MODEL [--stroke FILE] [--keys DIR] -- COMMAND [ARGS...]\n"
                 "Runs COMMAND with a simulated signature pad on a hidraw node emulated by umockdev.\n"
                 "MODEL: %s. DIR holds pad.key (make-pad-keys DIR writes it with inkpad.key).\n",
                 models.c_str());
}

}  // namespace

int main(int argc, char **argv)
{
    hidsim::HidTestbed::reexecUnderWrapper(argc, argv);
    std::string model, stroke, keys;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "with-pad: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--") {
            ++i;
            break;
        } else if (a == "--pad") {
            model = value();
        } else if (a == "--stroke") {
            stroke = value();
        } else if (a == "--keys") {
            keys = value();
        } else if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "with-pad: unknown option '%s'\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    padsim::PadModel m;
    if (i >= argc || !padsim::findModel(model, m)) {
        usage(stderr);
        return 2;
    }
    auto pad = std::make_shared<padsim::PadSimulator>(m);
    std::string error;
    if (!keys.empty()) {
        padsim::PadKeys k;
        if (!k.load(keys + "/pad.key", &error)) {
            std::fprintf(stderr, "with-pad: %s\n", error.c_str());
            return 2;
        }
        pad->setKeys(k);
    }
    if (!stroke.empty() && !pad->loadStroke(stroke, &error)) {
        std::fprintf(stderr, "with-pad: %s\n", error.c_str());
        return 2;
    }
    hidsim::HidTestbed bed;
    const int h = bed.addDevice(m.vendorId, m.productId, pad);
    std::fprintf(stderr, "with-pad: %s pad %04x:%04x at %s\n", m.name.c_str(), m.vendorId, m.productId,
                 bed.node(h).c_str());

    return usbsim::runCommand("with-pad", argv + i);
}
