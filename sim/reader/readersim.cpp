#include "readersim.h"

#include <mutex>

// First cut: the public interface compiles; the state machine follows.
namespace readersim {

struct ReaderSimulator::Private {
    std::mutex mutex;
    Mode mode = Mode::Sam;
    std::string version = "ZVSIM V1.0.0";
};

ReaderSimulator::ReaderSimulator() : d(new Private) {}
ReaderSimulator::~ReaderSimulator() = default;
void ReaderSimulator::setMode(Mode mode) { d->mode = mode; }
Mode ReaderSimulator::mode() const { return d->mode; }
void ReaderSimulator::setVersion(const std::string &text) { d->version = text; }
std::string ReaderSimulator::version() const { return d->version; }
void ReaderSimulator::setPhysicalId(const Bytes &) {}
void ReaderSimulator::setPhyIdLayout(PhyIdLayout) {}
void ReaderSimulator::setIccid(const std::string &) {}
void ReaderSimulator::setImsi(const std::string &) {}
void ReaderSimulator::setModuleId(const Bytes &) {}
void ReaderSimulator::setRandom(const Bytes &) {}
void ReaderSimulator::setCloudDialogue(const CloudDialogue &) {}
void ReaderSimulator::setAnswer(uint32_t, const Bytes &) {}
void ReaderSimulator::setApduAnswer(const Bytes &, const Bytes &) {}
void ReaderSimulator::setHandler(Handler) {}
bool ReaderSimulator::loadCard(const std::string &, std::string *) { return false; }
void ReaderSimulator::setCard(const Card &) {}
void ReaderSimulator::removeCard() {}
bool ReaderSimulator::hasCard() const { return false; }
void ReaderSimulator::hostWrite(const uint8_t *, size_t) {}
bool ReaderSimulator::takeReport(Report &) { return false; }
Bytes ReaderSimulator::takeStream() { return {}; }
bool ReaderSimulator::reportDue() const { return false; }
bool ReaderSimulator::nextReportTime(Clock::time_point &) const { return false; }
size_t ReaderSimulator::pendingReports() const { return 0; }
bool ReaderSimulator::waitForReport(std::chrono::milliseconds) const { return false; }
void ReaderSimulator::setOutputListener(std::function<void()>) {}
void ReaderSimulator::pushFrame(const Bytes &, int, std::chrono::milliseconds) {}
void ReaderSimulator::pushBbFrame(uint8_t, const Bytes &, std::chrono::milliseconds) {}
void ReaderSimulator::pushRaw(const Bytes &, std::chrono::milliseconds) {}
void ReaderSimulator::pushReport(const Bytes &, std::chrono::milliseconds) {}
void ReaderSimulator::clearOutput() {}
void ReaderSimulator::addFault(const Fault &) {}
void ReaderSimulator::clearFaults() {}
void ReaderSimulator::setAnswerDelay(std::chrono::milliseconds) {}
void ReaderSimulator::setResponsive(bool) {}
std::vector<Request> ReaderSimulator::requests() const { return {}; }
std::vector<Bytes> ReaderSimulator::hostWrites() const { return {}; }
size_t ReaderSimulator::discardedBytes() const { return 0; }
void ReaderSimulator::clearHistory() {}
Bytes ReaderSimulator::encodeSam(const Bytes &, int) { return {}; }
Bytes ReaderSimulator::encodeBb(uint8_t, const Bytes &) { return {}; }
uint8_t ReaderSimulator::xorOf(const uint8_t *data, size_t size)
{
    uint8_t x = 0;
    for (size_t i = 0; i < size; ++i)
        x ^= data[i];
    return x;
}
void ReaderSimulator::emitFrame(const Bytes &, int) {}
void ReaderSimulator::emitBbFrame(uint8_t, const Bytes &) {}

}  // namespace readersim
