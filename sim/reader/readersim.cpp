/*
 * Simulates the reader's side of the link: bytes the host writes are cut into frames, each valid
 * frame is offered for an answer, and the answer waits in a queue of timed reports until the host
 * takes it. hostWrite drives parse, handle and queueAnswer; takeReport and takeStream empty the
 * queue from its front. A request goes first to the installed handler, then to the SAM box when
 * that is on, then to the built-in answers, and scripted faults change the result last. One
 * recursive mutex guards the state shared by these steps.
 */
#include "readersim.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

namespace readersim {

namespace {

// The two SAM preambles differ only from the fourth byte on, so input that ends after AA AA AA can
// still become either kind of frame.
constexpr uint8_t kModulePreamble[5] = {0xAA, 0xAA, 0xAA, 0x96, 0x69};
constexpr uint8_t kCardPreamble[5] = {0xAA, 0xAA, 0xAA, 0x5A, 0xA5};
constexpr uint8_t kBb = 0xBB;
// Bounds the request history and the write history separately; the oldest entry goes first.
constexpr size_t kHistoryLimit = 4096;
// Reports nobody takes are dropped oldest first beyond this many (4 MiB).
constexpr size_t kOutputLimit = 65536;

// A command number is the first two data bytes of a module frame, high byte first: 0x3001 is 30 01
// on the wire. The switch in answerModule and the faults both compare this form.
constexpr uint32_t kVersion = 0x0901;
constexpr uint32_t kPhyId = 0x0601;
constexpr uint32_t kApdu = 0x0810;
constexpr uint32_t kStatusQuery = 0x11FF;
constexpr uint32_t kModuleId = 0x12FF;
constexpr uint32_t kSetModuleId = 0x0912;
constexpr uint32_t kFindCard = 0x2001;
constexpr uint32_t kSelectCard = 0x2002;
constexpr uint32_t kReadCard = 0x3001;
constexpr uint32_t kReadCardFp = 0x3010;
constexpr uint32_t kScanStart = 0x093C;
constexpr uint32_t kRecorder = 0x093B;
constexpr uint32_t kWriteImsi = 0x0862;
constexpr uint32_t kWriteSmsc = 0x0863;

// Status bytes of the answers. "No card" has a different value for finding, selecting and reading,
// so the three must not be merged.
constexpr uint8_t kOk = 0x90;
constexpr uint8_t kCardFound = 0x9F;
constexpr uint8_t kNoCardFind = 0x80;
constexpr uint8_t kNoCardSelect = 0x81;
constexpr uint8_t kNoCardRead = 0x41;

template <size_t N>
bool startsWith(const Bytes &b, size_t at, const uint8_t (&p)[N])
{
    return b.size() >= at + N && std::equal(p, p + N, b.begin() + at);
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Any other character counts as F instead of failing, so callers have no error to check.
    return 0xF;
}

// The digits as the host shows them, read back from the bytes the SIM holds (swappedDigits'
// inverse).
std::string digitsOf(const uint8_t *bytes, size_t size)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out.push_back(hex[bytes[i] & 0x0F]);
        out.push_back(hex[bytes[i] >> 4]);
    }
    return out;
}

// The host swaps each pair of hexadecimal digits it reads, so the digits go out swapped.
Bytes swappedDigits(const std::string &digits)
{
    Bytes out;
    // "8986" becomes 98 68: the second digit of a pair goes to the high half. A last digit without
    // a partner is left out, so an odd count loses one.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(uint8_t(hexValue(digits[i + 1]) << 4 | hexValue(digits[i])));
    return out;
}

void appendBe16(Bytes &b, size_t v)
{
    b.push_back(uint8_t((v >> 8) & 0xFF));
    b.push_back(uint8_t(v & 0xFF));
}

bool readFile(const std::string &path, Bytes &out)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    // Replaces what the caller had in out. When the file does not open, out is left unchanged, so
    // optional files can be tried without harm.
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return !f.bad();
}

bool contains(const Bytes &hay, const Bytes &needle)
{
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

}  // namespace

// The simulator's whole state, reached through d. The public methods take the mutex before they
// touch it; the methods in here expect it to be held already.
struct ReaderSimulator::Private {
    struct Pending {
        Report report;
        // takeStream hands out only this many bytes, while takeReport hands out the whole report
        // with its filler.
        size_t meaningful = 0;  // bytes of the report that belong to frames (not filler)
        Clock::time_point due;
        bool repeat = false;    // the SAM box asking its question again
    };
    // One answer being built for a request: its frames, then faults turn them into reports.
    struct Answer {
        // An empty entry is not skipped: queueFrameBytes turns it into one report of zeros.
        std::vector<Bytes> frames;
        // Tells the Status fault which framing to use when it builds its own answer.
        bool bbAnswer = false;
    };

    // Recursive because a handler runs while hostWrite holds the lock and calls back into methods
    // such as emitFrame or pushFrame on the same thread.
    mutable std::recursive_mutex mutex;
    // The "any" variant is needed because std::condition_variable works only with a lock on
    // std::mutex.
    mutable std::condition_variable_any outputChanged;

    Mode mode = Mode::Sam;
    std::string version = "ZVSIM V1.0.0";
    Bytes phyId = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    PhyIdLayout phyIdLayout = PhyIdLayout::Echo;
    std::string iccid = "89860012345678901234";
    std::string imsi = "460001234567890123";
    Bytes writtenImsi;
    Bytes writtenSmsc;
    Bytes moduleId = {0x05, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00,
                      0x39, 0x30, 0x00, 0x00, 0xD2, 0x04, 0x00, 0x00};
    Bytes random;
    CloudDialogue cloud;
    // By command: the complete data part of the answer, including the command bytes or zeros in
    // front of the status. It is framed but not changed.
    std::map<uint32_t, Bytes> answers;
    // By the complete APDU; a request that differs in one byte goes to the built-in SIM.
    std::map<Bytes, Bytes> apduAnswers;
    Handler handler;
    Card card;
    bool cardPresent = false;

    // SIM card: the selected file.
    uint16_t simFile = 0x3F00;
    // Cloud dialogue progress: 0 idle, 1 selected, 2 read started; key frames seen since.
    int cloudPhase = 0;
    int keyFrames = 0;

    // SAM box: the step it waits at (0 none), its question, the card's answers by step.
    bool samBox = false;
    int samStep = 0;
    bool samWithFp = false;
    Bytes samQuestion;
    std::map<int, Bytes> samAnswers;
    std::chrono::milliseconds samRepeat{60};
    // Counts down from 50 for each question, so a host that stops answering is not asked without
    // end.
    int samRepeatsLeft = 0;

    // Bytes of a frame that has not arrived completely; parse goes on from its first byte at the
    // next write.
    Bytes input;
    // The current run of bytes that start no frame, gathered so that it is recorded as one Raw
    // request and not byte by byte.
    Bytes garbage;
    std::deque<Pending> output;
    // The latest due time given out by nextDue, the floor for the following ones.
    Clock::time_point lastDue{};
    std::function<void()> listener;
    // Set when a report is queued. hostWrite turns it into one listener call after its lock ends,
    // however many reports the write caused.
    bool notifyPending = false;

    std::vector<Fault> faults;
    std::chrono::milliseconds answerDelay{0};
    bool responsive = true;

    std::deque<Request> requests;
    std::deque<Bytes> hostWrites;
    // Counts stray bytes as well as the full length of frames with a wrong checksum.
    size_t discarded = 0;

    // The request being answered (for emitFrame from a handler).
    const Request *current = nullptr;
    // Set only while the handler runs. It decides whether emitFrame adds to the answer in progress
    // or pushes a frame of its own.
    Answer *currentAnswer = nullptr;

    // Fixed patterns instead of real random data, so that each new simulator starts with the same
    // bytes.
    Private()
    {
        for (int i = 0; i < 24; ++i)
            random.push_back(uint8_t(0x11 * (i % 15) + i));
        for (int i = 0; i < 16; ++i)
            cloud.dn.push_back(uint8_t(0xD0 + i));
    }

    void record(Request r)
    {
        requests.push_back(std::move(r));
        if (requests.size() > kHistoryLimit)
            requests.pop_front();
    }

    void flushGarbage()
    {
        // Nothing gathered means nothing recorded, so parse can call this before each frame
        // without making empty entries.
        if (garbage.empty())
            return;
        discarded += garbage.size();
        Request r;
        r.kind = Request::Kind::Raw;
        r.frame = std::move(garbage);
        // A moved-from vector has no promised content; clearing it makes the next run start empty.
        garbage.clear();
        record(std::move(r));
    }

    void parse(ReaderSimulator &q);
    void handle(ReaderSimulator &q, const Request &r);
    void answerModule(const Request &r, const Bytes &data, Answer &a);
    void answerCardChannel(const Bytes &data, Answer &a);
    Bytes apduResponse(const Bytes &apdu);
    Bytes cardBlock(bool withFp) const;
    Bytes chunk(size_t index, size_t size) const;
    Bytes cardSlice(size_t index, size_t slices) const;
    bool samBoxHandle(const Request &r, Answer &a);
    Bytes samBoxResult() const;
    void dropRepeats();
    void queueRepeat();
    void queueAnswer(const Request &r, Answer &a);
    void queueFrameBytes(const std::vector<Bytes> &frames, Clock::time_point due);
    void queueReport(const uint8_t *data, size_t length, size_t meaningful, Clock::time_point due);
    // Keeps due times from running backwards, since readers look only at the front of the queue.
    // If the last report is due at 100 ms and a push without delay comes at 50 ms, the push is due
    // at 100 ms as well and stays behind it.
    Clock::time_point nextDue(std::chrono::milliseconds delay)
    {
        Clock::time_point due = Clock::now() + delay;
        if (due < lastDue)
            due = lastDue;
        lastDue = due;
        return due;
    }
};

// Builds preamble, length, data and checksum. The length counts the data and the checksum byte,
// and the checksum is the XOR from the length on. Data 09 01 90 gives length 00 04 and checksum
// 00^04^09^01^90 = 9C. Kind 2 takes the card-channel preamble, other values the module's.
Bytes ReaderSimulator::encodeSam(const Bytes &data, int kind)
{
    Bytes f(kind == 2 ? std::begin(kCardPreamble) : std::begin(kModulePreamble),
            kind == 2 ? std::end(kCardPreamble) : std::end(kModulePreamble));
    // Longer data is cut, so that n + 1 still fits the two length bytes.
    const size_t n = std::min<size_t>(data.size(), 0xFFFE);
    appendBe16(f, n + 1);
    f.insert(f.end(), data.begin(), data.begin() + n);
    f.push_back(xorOf(f.data() + 5, f.size() - 5));
    return f;
}

// The same scheme with BB and a one-byte command in front; here the checksum starts at the
// command. Command 01 with data 41 gives BB 01 00 02 41 42.
Bytes ReaderSimulator::encodeBb(uint8_t command, const Bytes &data)
{
    const size_t n = std::min<size_t>(data.size(), 0xFFFE);
    Bytes f{kBb, command};
    appendBe16(f, n + 1);
    f.insert(f.end(), data.begin(), data.begin() + n);
    f.push_back(xorOf(f.data() + 1, f.size() - 1));
    return f;
}

uint8_t ReaderSimulator::xorOf(const uint8_t *data, size_t size)
{
    uint8_t x = 0;
    for (size_t i = 0; i < size; ++i)
        x ^= data[i];
    return x;
}

// Splits the host's bytes into frames. Zero bytes between frames are report filler; any other
// byte that starts no frame is discarded. An incomplete frame waits for the next write.
void ReaderSimulator::Private::parse(ReaderSimulator &q)
{
    size_t pos = 0;
    // Each branch either consumes bytes by moving pos or breaks to wait for more, so that the loop
    // ends and an incomplete frame stays in input.
    while (pos < input.size()) {
        const uint8_t b = input[pos];
        if (b == 0x00) {
            // A zero also closes a run of stray bytes: two runs with filler between them are
            // recorded as two entries.
            flushGarbage();
            ++pos;
            continue;
        }
        const size_t avail = input.size() - pos;
        if (b == 0xAA) {
            // Is it (the start of) a SAM preamble?
            const size_t n = std::min<size_t>(avail, 5);
            // Compares only as many bytes as have arrived. A lone AA or AA AA therefore matches
            // both preambles and waits for the next write instead of being thrown away.
            const bool module = std::equal(input.begin() + pos, input.begin() + pos + n, kModulePreamble);
            const bool cardCh = std::equal(input.begin() + pos, input.begin() + pos + n, kCardPreamble);
            if (!module && !cardCh) {
                // Only one byte is given up, because the preamble may start at the next one: in AA
                // AA AA AA 96 69 the first AA fails and the second begins a module frame.
                garbage.push_back(b);
                ++pos;
                continue;
            }
            // Preamble and length take 7 bytes; the length cannot be read before they are all
            // there.
            if (avail < 7)
                break;
            const size_t len = size_t(input[pos + 5]) << 8 | input[pos + 6];
            // A real length is at least 1, since it counts the checksum. Zero is no frame, so the
            // 7 bytes are discarded and the search goes on behind them.
            if (len == 0) {
                garbage.insert(garbage.end(), input.begin() + pos, input.begin() + pos + 7);
                pos += 7;
                continue;
            }
            if (avail < 7 + len)
                break;
            // Stray bytes in front of the frame are recorded first, which keeps the history in the
            // order of arrival.
            flushGarbage();
            Request r;
            const bool isModule = std::equal(kModulePreamble, kModulePreamble + 5, input.begin() + pos);
            r.kind = isModule ? Request::Kind::SamModule : Request::Kind::SamCardChannel;
            r.frame.assign(input.begin() + pos, input.begin() + pos + 7 + len);
            pos += 7 + len;
            // Starts behind the preamble and leaves out the last byte: 5 + 1 bytes of the frame
            // are not summed.
            const uint8_t sum = xorOf(r.frame.data() + 5, r.frame.size() - 6);
            if (sum != r.frame.back()) {
                // A frame the reader cannot trust is not answered.
                r.kind = Request::Kind::Raw;
                discarded += r.frame.size();
                record(r);
                continue;
            }
            // With a single data byte the low half is 0, not the checksum that follows: data 1D
            // alone gives command 1D00. A frame without data keeps the default command.
            if (r.frame.size() > 8)
                r.command = uint32_t(r.frame[7]) << 8 | (r.frame.size() > 9 ? r.frame[8] : 0);
            // Recorded before it is handled, so the history also shows requests that get no
            // answer.
            record(r);
            handle(q, r);
            continue;
        }
        // In the other modes BB has no meaning as a frame start and falls through to the stray
        // bytes.
        if (b == kBb && mode == Mode::EncryptingBb) {
            if (avail < 4)
                break;
            const size_t len = size_t(input[pos + 2]) << 8 | input[pos + 3];
            if (len == 0) {
                garbage.insert(garbage.end(), input.begin() + pos, input.begin() + pos + 4);
                pos += 4;
                continue;
            }
            if (avail < 4 + len)
                break;
            flushGarbage();
            Request r;
            r.kind = Request::Kind::Bb;
            r.frame.assign(input.begin() + pos, input.begin() + pos + 4 + len);
            pos += 4 + len;
            r.command = r.frame[1];
            // The leading BB and the checksum itself are not part of the sum. On a mismatch the
            // request is kept as Raw and gets no answer, as for SAM frames.
            if (xorOf(r.frame.data() + 1, r.frame.size() - 2) != r.frame.back()) {
                r.kind = Request::Kind::Raw;
                discarded += r.frame.size();
                record(r);
                continue;
            }
            record(r);
            handle(q, r);
            continue;
        }
        garbage.push_back(b);
        ++pos;
    }
    // Only consumed bytes go. Stray bytes at the end of a write are recorded now, so they do not
    // join with those of the next write.
    input.erase(input.begin(), input.begin() + pos);
    flushGarbage();
}

void ReaderSimulator::Private::handle(ReaderSimulator &q, const Request &r)
{
    // An unresponsive reader stays silent here, but parse has already recorded the request.
    if (!responsive)
        return;
    Answer a;
    a.bbAnswer = r.kind == Request::Kind::Bb;
    current = &r;
    currentAnswer = &a;
    bool handled = false;
    if (handler) {
        Handler h = handler;  // the handler may replace itself
        handled = h(q, r);
    }
    current = nullptr;
    // The answer is a local variable, so the pointer has to be reset before it could be used
    // outside the handler call.
    currentAnswer = nullptr;
    if (!handled && samBox) {
        // A waiting repeat carries a later due time and would stand in front of the new answer in
        // the queue, so it is removed before anything is added.
        dropRepeats();
        handled = samBoxHandle(r, a);
    }
    if (!handled) {
        if (r.kind == Request::Kind::SamModule) {
            // The data lies between the 7 bytes of preamble and length and the checksum. parse
            // lets no frame shorter than 8 bytes through, so the range is valid but may be empty.
            Bytes data(r.frame.begin() + 7, r.frame.end() - 1);
            answerModule(r, data, a);
        } else if (r.kind == Request::Kind::SamCardChannel) {
            Bytes data(r.frame.begin() + 7, r.frame.end() - 1);
            answerCardChannel(data, a);
        } else if (r.kind == Request::Kind::Bb) {
            Bytes data(r.frame.begin() + 4, r.frame.end() - 1);
            if (r.command == 0x01) {
                a.frames.push_back(encodeBb(0x01, Bytes(version.begin(), version.end())));
            } else if (r.command == 0x02) {
                a.frames.push_back(encodeBb(0x02, random));
            } else if (r.command == 0x03 && data.size() >= 8 && startsWith(data, 0, kCardPreamble)) {
                // Command 03 carries a complete card-channel frame as its data, so its length
                // stands behind the inner preamble.
                const size_t len = size_t(data[5]) << 8 | data[6];
                if (len > 0 && data.size() >= 7 + len) {
                    Answer inner;
                    // The inner frame ends at 7 + len with its checksum, so its data ends at 6 +
                    // len. Each answer frame is then wrapped in a 03 frame of its own.
                    answerCardChannel(Bytes(data.begin() + 7, data.begin() + 6 + len), inner);
                    for (const Bytes &f : inner.frames)
                        a.frames.push_back(encodeBb(0x03, f));
                }
            }
        }
    }
    // Runs for handled requests too, so faults and the answer delay also reach frames that a
    // handler emitted.
    queueAnswer(r, a);
    // Comes after the answer, so that the repeat stands behind the question it repeats.
    if (samBox && samStep > 0)
        queueRepeat();
}

// The module's side of a card dialogue; false for requests the module answers as usual.
bool ReaderSimulator::Private::samBoxHandle(const Request &r, Answer &a)
{
    // Moves to a step and sends its question on the card channel. Most questions name the step in
    // their third byte (step 3 is 80 B0 03 00); steps 5 and 7 use the key command and name it at
    // the end.
    auto ask = [&](int step) {
        samStep = step;
        samRepeatsLeft = 50;
        if (step == 5 || step == 7)
            samQuestion = {0x80, 0x52, 0x0A, 0xF0, uint8_t(step)};
        else
            samQuestion = {0x80, 0xB0, uint8_t(step), 0x00};
        a.frames.push_back(encodeSam(samQuestion, 2));
    };
    if (r.kind == Request::Kind::SamModule && (r.command == kReadCard || r.command == kReadCardFp)) {
        // A new read starts over at step 3, even when an earlier dialogue has not ended; answers
        // from that one must not mix with the new ones.
        samAnswers.clear();
        samWithFp = r.command == kReadCardFp;
        ask(3);
        return true;
    }
    if (r.kind != Request::Kind::SamCardChannel)
        return false;
    if (samStep == 0)
        return true;  // no dialogue under way: nothing to answer
    // An answer carries no step number that is checked here. It counts for the step being waited
    // for, and its content is judged only in samBoxResult.
    samAnswers[samStep] = Bytes(r.frame.begin() + 7, r.frame.end() - 1);
    // The questions run from 3 to 31. The answer to 31 ends the dialogue, and the result leaves as
    // a module frame.
    if (samStep < 31) {
        ask(samStep + 1);
        return true;
    }
    samStep = 0;
    a.frames.push_back(encodeSam(samBoxResult(), 1));
    return true;
}

Bytes ReaderSimulator::Private::samBoxResult() const
{
    constexpr size_t kText = 256, kPhoto = 1024;
    Bytes block;
    // Puts the card together from the answers to steps 7 to 31, which must be slices 0 to 24 in
    // that order.
    for (int step = 7; step <= 31; ++step) {
        const auto it = samAnswers.find(step);
        // Seven bytes are an empty slice: 5C and the index in front, then A5 5A from cardSlice and
        // 90 00 00 from the card channel. A missing, short or misnumbered slice makes the whole
        // read fail with status 41.
        if (it == samAnswers.end() || it->second.size() < 7 || it->second[0] != 0x5C
            || it->second[1] != uint8_t(step - 7))
            return {0x00, 0x00, 0x41};
        block.insert(block.end(), it->second.begin() + 2, it->second.end() - 5);
    }
    // More bytes than text and photo need are allowed and cut below; fewer are a failed read.
    if (block.size() < kText + kPhoto)
        return {0x00, 0x00, 0x41};
    // For 256 and 1024 bytes the head is 00 00 90 01 00 04 00. A read with fingerprint adds a
    // length of zero, because the dialogue brings no fingerprint.
    Bytes d{0x00, 0x00, kOk};
    appendBe16(d, kText);
    appendBe16(d, kPhoto);
    if (samWithFp)
        appendBe16(d, 0);
    d.insert(d.end(), block.begin(), block.begin() + kText + kPhoto);
    return d;
}

void ReaderSimulator::Private::dropRepeats()
{
    output.erase(std::remove_if(output.begin(), output.end(), [](const Pending &p) { return p.repeat; }),
                 output.end());
}

// The question again after the repeat interval, at the end of the queue; any request from the
// host takes it away (handle), so it never holds back an answer.
void ReaderSimulator::Private::queueRepeat()
{
    // A finished dialogue, a used-up count or a missing question ends the repeating. takeReport
    // and takeStream come here after each repeat they hand out, so one repeat schedules the next.
    if (samStep == 0 || samRepeatsLeft <= 0 || samQuestion.empty())
        return;
    --samRepeatsLeft;
    const Bytes f = encodeSam(samQuestion, 2);
    Pending p;
    std::copy(f.begin(), f.end(), p.report.data.begin());
    p.meaningful = f.size();
    // Does not go through nextDue: raising lastDue would make the next real answer wait for the
    // repeat's time even after the repeat has been dropped.
    p.due = Clock::now() + samRepeat;
    p.repeat = true;
    output.push_back(p);
    notifyPending = true;
}

// Slice `index` of `slices` of the card's text and photo, framed so that the SAM box can put
// the card together again.
Bytes ReaderSimulator::Private::cardSlice(size_t index, size_t slices) const
{
    Bytes block = card.text;
    block.insert(block.end(), card.photo.begin(), card.photo.end());
    // Rounds up so that the slices cover the whole block: 1280 bytes in 25 slices give 52 each,
    // with 32 left for the last. The only caller passes at least 1 for slices.
    const size_t per = (block.size() + slices - 1) / slices;
    // Both ends are limited to the block, so slices beyond its end are empty and not out of range.
    const size_t from = std::min(block.size(), index * per);
    const size_t to = std::min(block.size(), from + per);
    Bytes d{0x5C, uint8_t(index)};
    d.insert(d.end(), block.begin() + long(from), block.begin() + long(to));
    d.push_back(0xA5);
    d.push_back(0x5A);
    return d;
}

// Lengths first, two bytes each, then the blocks in the same order. The fingerprint's length
// appears only when it was asked for, which moves the start of the text from byte 4 to byte 6.
Bytes ReaderSimulator::Private::cardBlock(bool withFp) const
{
    Bytes b;
    appendBe16(b, card.text.size());
    appendBe16(b, card.photo.size());
    if (withFp)
        appendBe16(b, card.fingerprint.size());
    b.insert(b.end(), card.text.begin(), card.text.end());
    b.insert(b.end(), card.photo.begin(), card.photo.end());
    if (withFp)
        b.insert(b.end(), card.fingerprint.begin(), card.fingerprint.end());
    return b;
}

// Deterministic filler for the card-channel frames, taken from the card's blocks.
Bytes ReaderSimulator::Private::chunk(size_t index, size_t size) const
{
    Bytes src = card.text;
    src.insert(src.end(), card.photo.begin(), card.photo.end());
    Bytes out;
    for (size_t i = 0; i < size; ++i)
        out.push_back(src.empty() ? uint8_t(index * 31 + i) : src[(index * size + i) % src.size()]);
    return out;
}

Bytes ReaderSimulator::Private::apduResponse(const Bytes &apdu)
{
    // Scripted answers come first and do not change the selected file, not even for a SELECT.
    auto it = apduAnswers.find(apdu);
    if (it != apduAnswers.end())
        return it->second;
    // A GSM SIM: SELECT (A0 A4 00 00 02 fid) and READ BINARY (A0 B0 00 00 len).
    if (apdu.size() >= 7 && apdu[0] == 0xA0 && apdu[1] == 0xA4) {
        const uint16_t fid = uint16_t(apdu[5] << 8 | apdu[6]);
        // Only these files can be selected. A refused SELECT leaves the earlier selection in
        // force.
        if (fid == 0x3F00 || fid == 0x2FE2 || fid == 0x7F20 || fid == 0x6F07) {
            simFile = fid;
            return {0x9F, 0x17};
        }
        return {0x94, 0x04};
    }
    if (apdu.size() >= 5 && apdu[0] == 0xA0 && apdu[1] == 0xB0) {
        Bytes content;
        if (simFile == 0x2FE2)
            content = swappedDigits(iccid);
        else if (simFile == 0x6F07)
            content = swappedDigits(imsi);
        else
            return {0x94, 0x00};
        // The answer has the length the host asked for: longer content is cut, shorter is filled
        // with FF. The 20 ICCID digits are 10 bytes, so a read of 12 ends in FF FF before 90 00.
        content.resize(apdu[4], 0xFF);
        content.push_back(0x90);
        content.push_back(0x00);
        return content;
    }
    return {0x6D, 0x00};
}

void ReaderSimulator::Private::answerModule(const Request &r, const Bytes &data, Answer &a)
{
    const uint32_t cmd = r.command;
    const uint8_t hi = uint8_t(cmd >> 8), lo = uint8_t(cmd);
    // Two answer layouts exist: echo repeats the command in front of the status, cardAnswer puts
    // 00 00 there. The Status fault in queueAnswer makes the same choice, so a command moved from
    // one to the other has to change there too.
    auto echo = [&](uint8_t status, const Bytes &payload) {
        Bytes d{hi, lo, status};
        d.insert(d.end(), payload.begin(), payload.end());
        a.frames.push_back(encodeSam(d));
    };
    auto cardAnswer = [&](uint8_t status, const Bytes &payload) {
        Bytes d{0x00, 0x00, status};
        d.insert(d.end(), payload.begin(), payload.end());
        a.frames.push_back(encodeSam(d));
    };
    // A scripted answer replaces the whole case below, including what it would store: a scripted
    // 09 12 does not change the module id.
    auto fixed = answers.find(cmd);
    if (fixed != answers.end()) {
        a.frames.push_back(encodeSam(fixed->second));
        return;
    }
    switch (cmd) {
    case kVersion:
        echo(kOk, Bytes(version.begin(), version.end()));
        return;
    // With a card the id follows a length byte of 08; without one only the status goes out. The
    // same content fits both layouts, which differ in the two leading bytes.
    case kPhyId: {
        Bytes payload;
        if (cardPresent) {
            payload.push_back(0x08);
            payload.insert(payload.end(), phyId.begin(), phyId.end());
        }
        const uint8_t status = cardPresent ? kOk : kNoCardFind;
        if (phyIdLayout == PhyIdLayout::Echo)
            echo(status, payload);
        else
            cardAnswer(status, payload);
        return;
    }
    case kApdu:
        // The outer status only says that the module passed the APDU on. A refusal by the SIM
        // stands at the end of the payload: 08 10 90 94 04 for an unknown file.
        echo(kOk, apduResponse(Bytes(data.begin() + std::min<size_t>(2, data.size()), data.end())));
        return;
    case kStatusQuery:
        echo(kOk, {});
        return;
    case kModuleId:
        echo(kOk, moduleId);
        return;
    case kSetModuleId:
        // Any other length gets no answer at all and keeps the old id.
        if (data.size() == 2 + 16) {
            moduleId.assign(data.begin() + 2, data.end());
            echo(kOk, {});
        }
        return;
    case kFindCard:
        cardAnswer(cardPresent ? kCardFound : kNoCardFind, {});
        return;
    case kSelectCard:
        cardAnswer(cardPresent ? kOk : kNoCardSelect, {});
        return;
    case kReadCard:
    case kReadCardFp:
        if (cardPresent)
            cardAnswer(kOk, cardBlock(cmd == kReadCardFp));
        else
            cardAnswer(kNoCardRead, {});
        return;
    case kScanStart:
        if (data.size() >= 3 && data[2] == 0x01)
            echo(kOk, {});
        return;
    case kRecorder:
        // Accepts exactly one parameter byte, 00 or 01; anything else is met with silence.
        if (data.size() == 3 && data[2] <= 0x01)
            echo(kOk, {});
        return;
    case kWriteImsi:
        // Two EF IMSI contents of 9 bytes; the SIM takes the first, so a later read shows it.
        if (data.size() == 2 + 18) {
            writtenImsi.assign(data.begin() + 2, data.end());
            // Nine bytes give 18 digits, the form in which imsi is kept for swappedDigits. Both
            // contents stay readable through writtenImsi.
            imsi = digitsOf(data.data() + 2, 9);
            echo(kOk, {});
        } else {
            echo(0x6F, {});
        }
        return;
    case kWriteSmsc:
        // A refused write is answered with 6F and leaves the stored bytes as they were.
        if (data.size() == 2 + 13 && data[2] == 0x01) {
            writtenSmsc.assign(data.begin() + 2, data.end());
            echo(kOk, {});
        } else {
            echo(0x6F, {});
        }
        return;
    default:
        return;  // notices (09 10, 09 0E, 09 1D), raw card pieces and unknown commands
    }
}

// The card dialogue of readers without their own security module.
void ReaderSimulator::Private::answerCardChannel(const Bytes &data, Answer &a)
{
    // Adds the card's 90 00 and one more 00 to each successful answer; samBoxResult counts on
    // these three bytes when it cuts the tail off.
    auto frame = [&](Bytes d) {
        d.push_back(0x90);
        d.push_back(0x00);
        d.push_back(0x00);
        a.frames.push_back(encodeSam(d, 2));
    };
    if (!data.empty() && data[0] == 0x1D) {  // ATTRIB: select the card
        if (!cardPresent) {
            a.frames.push_back(encodeSam({0x00, 0x00, kNoCardSelect}, 2));
            // Without a card the dialogue falls back to idle, so later key frames are ignored
            // until a new read starts.
            cloudPhase = 0;
            return;
        }
        cloudPhase = 1;
        frame({0x08, 0x00});
        return;
    }
    if (data.size() >= 2 && data[0] == 0x00 && data[1] == 0xA4) {  // SELECT 60 02: the read
        if (!cardPresent) {
            a.frames.push_back(encodeSam({0x6A, 0x82}, 2));
            return;
        }
        // Starts the read from any phase and counts the key frames anew, so a repeated SELECT
        // begins the dialogue again. Two frames answer it: the status alone, then 16 bytes of
        // cloud.dn with 8 filler bytes.
        cloudPhase = 2;
        keyFrames = 0;
        frame({0x90, 0x00});
        Bytes dn = cloud.dn;
        // Shorter values are filled with zeros and longer ones cut, so the second frame has a
        // fixed size.
        dn.resize(16, 0x00);
        Bytes more = chunk(1, 8);
        dn.insert(dn.end(), more.begin(), more.end());
        frame(dn);
        return;
    }
    // The key command is looked for anywhere in the data, since other bytes may stand before it.
    // It counts only with a card present and a read under way.
    if (contains(data, {0x52, 0x0A, 0xF0})) {
        if (!cardPresent || cloudPhase < 2)
            return;
        ++keyFrames;
        // The number of key frames since the SELECT chooses the answer: two frames for the first,
        // the card's content for the second, one short filler frame for each later one.
        if (keyFrames == 1) {
            frame(chunk(2, 16));
            frame(chunk(3, 24));
        } else if (keyFrames == 2) {
            // At least one frame goes out. With n frames the first n - 1 are slices of the card
            // and the last is 40 filler bytes that begin with six zeros; n = 26 gives the 25
            // slices samBoxResult expects.
            const int n = std::max(1, cloud.prereadFrames);
            for (int i = 0; i < n; ++i) {
                Bytes d;
                if (i == n - 1) {
                    d = chunk(size_t(4 + i), 40);
                    std::fill(d.begin(), d.begin() + 6, 0x00);
                } else {
                    d = cardSlice(size_t(i), size_t(n - 1));
                }
                frame(d);
            }
        } else {
            frame(chunk(size_t(100 + keyFrames), 16));
        }
    }
}

void ReaderSimulator::Private::queueReport(const uint8_t *data, size_t length, size_t meaningful,
                                           Clock::time_point due)
{
    Pending p;
    // Anything beyond one report is cut here, so longer data has to be divided by the caller.
    length = std::min(length, kReportSize);
    std::copy(data, data + length, p.report.data.begin());
    p.report.length = length;
    p.meaningful = std::min(meaningful, length);
    p.due = due;
    // Makes room before adding, so the queue stays within its limit.
    if (output.size() >= kOutputLimit)
        output.pop_front();
    output.push_back(p);
    notifyPending = true;
}

// Divides each frame into full reports, and a new frame starts a new report. The rest of the last
// one is zeros, which n leaves out of the meaningful bytes. With reports of 64 bytes, a frame of
// 100 gives 64 bytes, then 36 and 28 zeros. All share one due time.
void ReaderSimulator::Private::queueFrameBytes(const std::vector<Bytes> &frames, Clock::time_point due)
{
    for (const Bytes &f : frames) {
        if (f.empty()) {
            uint8_t zero[kReportSize] = {};
            queueReport(zero, kReportSize, 0, due);
            continue;
        }
        for (size_t off = 0; off < f.size(); off += kReportSize) {
            const size_t n = std::min(kReportSize, f.size() - off);
            uint8_t buf[kReportSize] = {};
            std::copy(f.begin() + off, f.begin() + off + n, buf);
            queueReport(buf, kReportSize, n, due);
        }
    }
}

void ReaderSimulator::Private::queueAnswer(const Request &r, Answer &a)
{
    // Find the faults that apply to this request.
    std::vector<Fault> apply;
    for (auto it = faults.begin(); it != faults.end();) {
        if (it->command == kAnyCommand || it->command == r.command) {
            // A copy, because the line below may erase the original while the split and
            // short-report pointers are still needed.
            apply.push_back(*it);
            // A positive count is used up by each matching request and the fault goes at zero; a
            // negative count is left alone and the fault stays until clearFaults.
            if (it->count > 0 && --it->count == 0) {
                it = faults.erase(it);
                continue;
            }
        }
        ++it;
    }
    // A silent command stays silent unless a fault matches: Replace and Status can create an
    // answer where there was none.
    if (a.frames.empty() && apply.empty())
        return;

    std::chrono::milliseconds delay = answerDelay;
    const Fault *split = nullptr;
    const Fault *shortReport = nullptr;
    // Faults work one after another in the order they were added. Replace and then Garble damages
    // the replacement, while Garble and then Replace leaves the replacement whole.
    for (const Fault &f : apply) {
        switch (f.kind) {
        case Fault::Kind::Delay:
            delay += f.delay;
            break;
        case Fault::Kind::Drop:
            // Ends at once, but the counts of all matching faults were already reduced above.
            return;
        case Fault::Kind::Replace:
            a.frames = {f.bytes};
            break;
        case Fault::Kind::Status:
            if (a.bbAnswer) {
                a.frames = {encodeBb(uint8_t(r.command), {f.status})};
            } else {
                // These commands answer with 00 00 instead of their own number, so the forced
                // status has to use that layout as well.
                const bool card = r.command == kFindCard || r.command == kSelectCard
                                  || r.command == kReadCard || r.command == kReadCardFp
                                  || (r.command == kPhyId && phyIdLayout == PhyIdLayout::Status);
                Bytes d{card ? uint8_t(0) : uint8_t(r.command >> 8),
                        card ? uint8_t(0) : uint8_t(r.command), f.status};
                a.frames = {encodeSam(d, r.kind == Request::Kind::SamCardChannel ? 2 : 1)};
            }
            break;
        case Fault::Kind::Garble:
            // Inverts one byte after the checksum was made and does not make a new one. Frames too
            // short for the offset stay as they are.
            for (Bytes &fr : a.frames)
                if (f.offset < fr.size())
                    fr[f.offset] = uint8_t(~fr[f.offset]);
            break;
        case Fault::Kind::BadPreamble:
            for (Bytes &fr : a.frames)
                if (!fr.empty())
                    fr[0] = 0x55;
            break;
        case Fault::Kind::BadChecksum:
            for (Bytes &fr : a.frames)
                if (!fr.empty())
                    fr.back() = uint8_t(fr.back() ^ 0xFF);
            break;
        case Fault::Kind::Oversize:
            for (Bytes &fr : a.frames) {
                const bool bb = !fr.empty() && fr[0] == kBb;
                // The length stands behind BB and the command at 2, or behind the SAM preamble at
                // 5.
                const size_t at = bb ? 2 : 5;
                if (fr.size() > at + 1) {
                    // Claims 200 bytes more than are sent, so a host that trusts the length waits
                    // for them: 00 04 becomes 00 CC. The sum is limited to FFFF so that it does
                    // not wrap to a small value.
                    const size_t len = (size_t(fr[at]) << 8 | fr[at + 1]) + 200;
                    fr[at] = uint8_t(std::min<size_t>(len, 0xFFFF) >> 8);
                    fr[at + 1] = uint8_t(std::min<size_t>(len, 0xFFFF));
                }
            }
            break;
        case Fault::Kind::Split:
            split = &f;
            break;
        case Fault::Kind::ShortReport:
            shortReport = &f;
            break;
        }
    }

    // Taken after the loop, when all delay faults have been added to the general delay.
    Clock::time_point due = nextDue(delay);
    if (shortReport) {
        Bytes all;
        for (const Bytes &fr : a.frames)
            all.insert(all.end(), fr.begin(), fr.end());
        // Only the start of the joined frames goes out and the rest is lost: 8 bytes when the
        // fault names no size. This fault wins when a Split applies as well.
        const size_t n = std::min({shortReport->pieces.empty() ? size_t(8) : shortReport->pieces[0],
                                   all.size(), kReportSize});
        queueReport(all.data(), n, n, due);
        return;
    }
    if (split) {
        Bytes all;
        for (const Bytes &fr : a.frames)
            all.insert(all.end(), fr.begin(), fr.end());
        size_t off = 0, i = 0;
        while (off < all.size()) {
            // The last size repeats until the data ends: pieces 3 and 10 divide 30 bytes into 3,
            // 10, 10 and 7. Without sizes full reports are used.
            size_t n = split->pieces.empty() ? kReportSize : split->pieces[std::min(i, split->pieces.size() - 1)];
            // At least 1, so that a size of zero cannot keep the loop from advancing.
            n = std::max<size_t>(1, std::min({n, kReportSize, all.size() - off}));
            if (i > 0)
                due = nextDue(split->delay);
            queueReport(all.data() + off, n, n, due);
            off += n;
            ++i;
        }
        return;
    }
    queueFrameBytes(a.frames, due);
}

ReaderSimulator::ReaderSimulator() : d(new Private) {}

ReaderSimulator::~ReaderSimulator() = default;

void ReaderSimulator::setMode(Mode mode)
{
    std::lock_guard<std::recursive_mutex> l(d->mutex);
    d->mode = mode;
}

Mode ReaderSimulator::mode() const
{
    std::lock_guard<std::recursive_mutex> l(d->mutex);
    return d->mode;
}

void ReaderSimulator::setVersion(const std::string &text)
{
    std::lock_guard<std::recursive_mutex> l(d->mutex);
    d->version = text;
}

std::string ReaderSimulator::version() const
{
    std::lock_guard<std::recursive_mutex> l(d->mutex);
    return d->version;
}

void ReaderSimulator::setPhysicalId(const Bytes &id)
{
    std::lock_guard<std::recursive_mutex> l(d->mutex);
    d->phyId = id;
}

void ReaderSimulator::setPhyIdLayout(PhyIdLayout layout)
{
    std::lock_guard<std::recursive_mutex> l(d->mutex);
    d->phyIdLayout = layout;
}

void ReaderSimulator::setIccid(const std::string &digits)
{
    std::lock_guard<std::recursive_mutex> l(d->mutex);
    d->iccid = digits;
}

void ReaderSimulator::setImsi(const std::string &digits)
{
    std::lock_guard<std::recursive_mutex> l(d->mutex);
    d->imsi = digits;
}

Bytes ReaderSimulator::writtenImsi() const
{
    std::lock_guard<std::recursive_mutex> l(d->mutex);
    return d->writtenImsi;
}

Bytes ReaderSimulator::writtenSmsc() const
{
    std::lock_guard<std::recursive_mutex> l(d->mutex);
    return d->writtenSmsc;
}

void ReaderSimulator::setModuleId(const Bytes &sixteenBytes)
{
    std::lock_guard<std::recursive_mutex> l(d->mutex);
    d->moduleId = sixteenBytes;
}

Bytes ReaderSimulator::moduleId() const
{
    std::lock_guard<std::recursive_mutex> l(d->mutex);
    return d->moduleId;
}

void ReaderSimulator::setRandom(const Bytes &bytes)
{
    std::lock_guard<std::recursive_mutex> l(d->mutex);
    d->random = bytes;
}

void ReaderSimulator::setCloudDialogue(const CloudDialogue &dialogue)
{
    std::lock_guard<std::recursive_mutex> l(d->mutex);
    d->cloud = dialogue;
}

void ReaderSimulator::setSamBox(bool on)
{
    std::lock_guard<std::recursive_mutex> l(d->mutex);
    d->samBox = on;
    // Ends any dialogue. A repeat still in the queue is handed out, but at step 0 it schedules no
    // other.
    d->samStep = 0;
    // The box builds its result from the host's answers, not from the card set here, so that one
    // is taken off.
    if (on)
        d->cardPresent = false;
}

bool ReaderSimulator::samBox() const
{
    std::lock_guard<std::recursive_mutex> l(d->mutex);
    return d->samBox;
}

void ReaderSimulator::setSamBoxRepeat(std::chrono::milliseconds interval)
{
    std::lock_guard<std::recursive_mutex> l(d->mutex);
    d->samRepeat = interval;
}

int ReaderSimulator::samBoxStep() const
{
    std::lock_guard<std::recursive_mutex> l(d->mutex);
    return d->samStep;
}

void ReaderSimulator::setAnswer(uint32_t command, const Bytes &answerData)
{
    std::lock_guard<std::recursive_mutex> l(d->mutex);
    // Empty data removes the script and brings the built-in answer back, so an empty answer cannot
    // be scripted this way.
    if (answerData.empty())
        d->answers.erase(command);
    else
        d->answers[command] = answerData;
}

void ReaderSimulator::setApduAnswer(const Bytes &apdu, const Bytes &response)
{
    std::lock_guard<std::recursive_mutex> l(d->mutex);
    if (response.empty())
        d->apduAnswers.erase(apdu);
    else
        d->apduAnswers[apdu] = response;
}

// The handler is called with the simulator's lock held. An empty one leaves the requests to the
// SAM box and the built-in answers.
void ReaderSimulator::setHandler(Handler handler)
{
    std::lock_guard<std::recursive_mutex> l(d->mutex);
    d->handler = std::move(handler);
}

bool ReaderSimulator::loadCard(const std::string &dir, std::string *error)
{
    // Filled apart from the current card and set only when all checks have passed, so a failed
    // load leaves the reader as it was.
    Card c;
    auto fail = [&](const std::string &why) {
        if (error)
            *error = why;
        return false;
    };
    if (!readFile(dir + "/text.bin", c.text))
        return fail("cannot read " + dir + "/text.bin");
    if (c.text.size() != 256)
        return fail(dir + "/text.bin: expected 256 bytes, found " + std::to_string(c.text.size()));
    if (!readFile(dir + "/photo.bin", c.photo))
        return fail("cannot read " + dir + "/photo.bin");
    if (c.photo.size() != 1024)
        return fail(dir + "/photo.bin: expected 1024 bytes, found " + std::to_string(c.photo.size()));
    Bytes fp;
    // The fingerprint is optional; a file that cannot be opened means a card without one.
    if (readFile(dir + "/fp.bin", fp)) {
        if (fp.size() > 0xF000)
            return fail(dir + "/fp.bin: too large");
        c.fingerprint = fp;
    }
    setCard(c);
    return true;
}

void ReaderSimulator::setCard(const Card &card)
{
    std::lock_guard<std::recursive_mutex> l(d->mutex);
    d->card = card;
    // One frame carries at most 0xFFFE data bytes; keep the block within one frame.
    const size_t limit = 0xF000;
    if (d->card.text.size() > limit)
        d->card.text.resize(limit);
    // The order matters: text has been cut to the limit already, so the subtraction cannot go
    // below zero. The fingerprint gets what the others leave: 61440 - 1280 = 60160 bytes beside a
    // full text and photo.
    if (d->card.photo.size() > limit - d->card.text.size())
        d->card.photo.resize(limit - d->card.text.size());
    if (d->card.fingerprint.size() > limit - d->card.text.size() - d->card.photo.size())
        d->card.fingerprint.resize(limit - d->card.text.size() - d->card.photo.size());
    d->cardPresent = true;
}

void ReaderSimulator::removeCard()
{
    std::lock_guard<std::recursive_mutex> l(d->mutex);
    d->cardPresent = false;
    // A card put on later must not continue the read of the one taken away.
    d->cloudPhase = 0;
}

bool ReaderSimulator::hasCard() const
{
    std::lock_guard<std::recursive_mutex> l(d->mutex);
    return d->cardPresent;
}

void ReaderSimulator::hostWrite(const uint8_t *data, size_t size)
{
    std::function<void()> notify;
    {
        std::lock_guard<std::recursive_mutex> l(d->mutex);
        d->hostWrites.emplace_back(data, data + size);
        if (d->hostWrites.size() > kHistoryLimit)
            d->hostWrites.pop_front();
        d->input.insert(d->input.end(), data, data + size);
        d->parse(*this);
        if (d->notifyPending) {
            d->notifyPending = false;
            // Copied under the lock and called after it, so the listener can take reports or wait
            // for another thread without this call holding the mutex.
            notify = d->listener;
        }
    }
    d->outputChanged.notify_all();
    if (notify)
        notify();
}

bool ReaderSimulator::takeReport(Report &report)
{
    std::function<void()> notify;
    {
        std::lock_guard<std::recursive_mutex> l(d->mutex);
        // Only the front counts: a report behind it is not handed out early, even when its own
        // time has come.
        if (d->output.empty() || d->output.front().due > Clock::now())
            return false;
        report = d->output.front().report;
        const bool repeat = d->output.front().repeat;
        d->output.pop_front();
        if (repeat) {
            // Queues the next repeat and tells the listener, so that a host which sleeps until the
            // next due time learns of it.
            d->queueRepeat();
            d->notifyPending = false;
            notify = d->listener;
        }
    }
    if (notify)
        notify();
    return true;
}

Bytes ReaderSimulator::takeStream()
{
    std::lock_guard<std::recursive_mutex> l(d->mutex);
    Bytes out;
    const auto now = Clock::now();
    while (!d->output.empty() && d->output.front().due <= now) {
        const auto &p = d->output.front();
        // Leaves the filler out, so the host sees the frames joined as on a serial line.
        out.insert(out.end(), p.report.data.begin(), p.report.data.begin() + p.meaningful);
        // Read before pop_front, which destroys the element that p refers to.
        const bool repeat = p.repeat;
        d->output.pop_front();
        if (repeat)
            d->queueRepeat();
    }
    return out;
}

bool ReaderSimulator::reportDue() const
{
    std::lock_guard<std::recursive_mutex> l(d->mutex);
    return !d->output.empty() && d->output.front().due <= Clock::now();
}

bool ReaderSimulator::nextReportTime(Clock::time_point &when) const
{
    std::lock_guard<std::recursive_mutex> l(d->mutex);
    if (d->output.empty())
        return false;
    // The time may lie in the past; the caller then need not wait.
    when = d->output.front().due;
    return true;
}

size_t ReaderSimulator::pendingReports() const
{
    std::lock_guard<std::recursive_mutex> l(d->mutex);
    return d->output.size();
}

bool ReaderSimulator::waitForReport(std::chrono::milliseconds timeout) const
{
    const auto deadline = Clock::now() + timeout;
    std::unique_lock<std::recursive_mutex> l(d->mutex);
    for (;;) {
        const auto now = Clock::now();
        // Tested before the deadline, so a timeout of zero still finds a report that is due.
        if (!d->output.empty() && d->output.front().due <= now)
            return true;
        if (now >= deadline)
            return false;
        auto until = deadline;
        // Sleeps until the front report is due or the deadline comes, whichever is earlier. A
        // wake-up proves nothing by itself, as a new report may carry a delay, so the loop tests
        // again.
        if (!d->output.empty() && d->output.front().due < until)
            until = d->output.front().due;
        d->outputChanged.wait_until(l, until);
    }
}

void ReaderSimulator::setOutputListener(std::function<void()> listener)
{
    std::lock_guard<std::recursive_mutex> l(d->mutex);
    d->listener = std::move(listener);
}

void ReaderSimulator::pushFrame(const Bytes &data, int kind, std::chrono::milliseconds delay)
{
    pushRaw(encodeSam(data, kind), delay);
}

void ReaderSimulator::pushBbFrame(uint8_t command, const Bytes &data, std::chrono::milliseconds delay)
{
    pushRaw(encodeBb(command, data), delay);
}

// The base of the frame pushes. It bypasses the faults and the answer delay but uses nextDue, so a
// push stays behind reports queued earlier.
void ReaderSimulator::pushRaw(const Bytes &bytes, std::chrono::milliseconds delay)
{
    std::function<void()> notify;
    {
        std::lock_guard<std::recursive_mutex> l(d->mutex);
        d->queueFrameBytes({bytes}, d->nextDue(delay));
        d->notifyPending = false;
        notify = d->listener;
    }
    d->outputChanged.notify_all();
    if (notify)
        notify();
}

void ReaderSimulator::pushReport(const Bytes &bytes, std::chrono::milliseconds delay)
{
    std::function<void()> notify;
    {
        std::lock_guard<std::recursive_mutex> l(d->mutex);
        const size_t n = std::min(bytes.size(), kReportSize);
        // Goes out as one report of its own length without filler; bytes beyond one report are
        // cut.
        d->queueReport(bytes.data(), n, n, d->nextDue(delay));
        d->notifyPending = false;
        notify = d->listener;
    }
    d->outputChanged.notify_all();
    if (notify)
        notify();
}

void ReaderSimulator::clearOutput()
{
    std::lock_guard<std::recursive_mutex> l(d->mutex);
    d->output.clear();
    // Without this, the next report would still wait for the due time of one that has just been
    // removed.
    d->lastDue = {};
}

void ReaderSimulator::addFault(const Fault &fault)
{
    std::lock_guard<std::recursive_mutex> l(d->mutex);
    // A count of zero would not be counted down in queueAnswer and would act without end, so such
    // a fault is not added.
    if (fault.count != 0)
        d->faults.push_back(fault);
}

void ReaderSimulator::clearFaults()
{
    std::lock_guard<std::recursive_mutex> l(d->mutex);
    d->faults.clear();
}

void ReaderSimulator::setAnswerDelay(std::chrono::milliseconds delay)
{
    std::lock_guard<std::recursive_mutex> l(d->mutex);
    d->answerDelay = delay;
}

void ReaderSimulator::setResponsive(bool on)
{
    std::lock_guard<std::recursive_mutex> l(d->mutex);
    d->responsive = on;
}

std::vector<Request> ReaderSimulator::requests() const
{
    std::lock_guard<std::recursive_mutex> l(d->mutex);
    return {d->requests.begin(), d->requests.end()};
}

std::vector<Bytes> ReaderSimulator::hostWrites() const
{
    std::lock_guard<std::recursive_mutex> l(d->mutex);
    return {d->hostWrites.begin(), d->hostWrites.end()};
}

size_t ReaderSimulator::discardedBytes() const
{
    std::lock_guard<std::recursive_mutex> l(d->mutex);
    return d->discarded;
}

// Forgets what was seen, but leaves waiting reports and a half-received frame in place.
void ReaderSimulator::clearHistory()
{
    std::lock_guard<std::recursive_mutex> l(d->mutex);
    d->requests.clear();
    d->hostWrites.clear();
    d->discarded = 0;
}

// Inside a handler the frame joins the answer, which is queued after the handler returns and
// passes through the faults. Anything pushed in the same handler call is therefore queued before
// it.
void ReaderSimulator::emitFrame(const Bytes &data, int kind)
{
    std::chrono::milliseconds delay;
    {
        std::lock_guard<std::recursive_mutex> l(d->mutex);
        // Other threads wait at the lock while a handler runs, so only the handler's own calls
        // find an answer here.
        if (d->currentAnswer) {
            d->currentAnswer->frames.push_back(encodeSam(data, kind));
            return;
        }
        // Outside a request there is no answer to join, so the frame becomes a push that still
        // keeps the general delay.
        delay = d->answerDelay;
    }
    pushRaw(encodeSam(data, kind), delay);
}

void ReaderSimulator::emitBbFrame(uint8_t command, const Bytes &data)
{
    std::chrono::milliseconds delay;
    {
        std::lock_guard<std::recursive_mutex> l(d->mutex);
        if (d->currentAnswer) {
            d->currentAnswer->frames.push_back(encodeBb(command, data));
            return;
        }
        delay = d->answerDelay;
    }
    pushRaw(encodeBb(command, data), delay);
}

}  // namespace readersim
