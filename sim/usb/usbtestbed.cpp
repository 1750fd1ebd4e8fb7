#include "usbtestbed.h"

// First cut: the interface compiles; the usbdevfs emulation follows.
namespace usbsim {

struct UsbTestbed::Private {};

UsbTestbed::UsbTestbed() : d(new Private) {}
UsbTestbed::~UsbTestbed() = default;
bool UsbTestbed::inMockEnvironment() { return false; }
void UsbTestbed::reexecUnderWrapper(int, char **) {}
int UsbTestbed::addReader(uint16_t, uint16_t, uint8_t, uint8_t) { return -1; }
int UsbTestbed::addForeignDevice(uint16_t, uint16_t, uint8_t, uint8_t) { return -1; }
void UsbTestbed::unplug(int) {}
readersim::ReaderSimulator &UsbTestbed::simulator(int) { static readersim::ReaderSimulator s; return s; }
DeviceInfo UsbTestbed::info(int) const { return {}; }
std::vector<int> UsbTestbed::devices() const { return {}; }
void UsbTestbed::failNext(int, UsbOp, int, int) {}
void UsbTestbed::setKernelDriverBound(int, bool) {}
bool UsbTestbed::kernelDriverBound(int) const { return false; }
bool UsbTestbed::interfaceClaimed(int) const { return false; }
int UsbTestbed::resets(int) const { return 0; }
void UsbTestbed::setOutLimit(int, int) {}
std::vector<UrbRecord> UsbTestbed::urbs(int) const { return {}; }
int UsbTestbed::urbsInFlight(int) const { return 0; }
bool UsbTestbed::isOpen(int) const { return false; }
void UsbTestbed::clearUrbLog(int) {}

}  // namespace usbsim
