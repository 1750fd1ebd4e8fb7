/*
 * Plays a passport chip on top of the simulator: a request handler compares the host's seed with
 * the chip's and, once they agree, sends the files piece by piece. loadPassportChip fills the chip
 * from a directory and installPassportChip hooks it in; after that the simulator calls the handler
 * for the requests it parses. The outcome of the last seed request is kept in the chip, so a right
 * seed has to come before the first SELECT.
 */
#include "passportchip.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace readersim {

namespace {

bool readFile(const std::string &path, Bytes &out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// A start beyond the end gives the head alone, so an empty file still gets one answer frame.
Bytes withHead(std::initializer_list<uint8_t> head, const Bytes &rest, size_t from, size_t count)
{
    Bytes out(head);
    if (from < rest.size())
        out.insert(out.end(), rest.begin() + from, rest.begin() + std::min(rest.size(), from + count));
    return out;
}

}  // namespace

bool handlePassportRequest(ReaderSimulator &s, PassportChip &chip, const Request &r)
{
    // Ten bytes are the smallest frame with a whole command: preamble 5, length 2, command 2,
    // checksum 1. Below that the reads from data would run outside it.
    if (r.kind != Request::Kind::SamModule || r.frame.size() < 10)
        return false;
    const Bytes data(r.frame.begin() + 7, r.frame.end() - 1);
    if (r.command == 0x060A) {
        const Bytes seed(data.begin() + 2, data.end());
        chip.opened = seed == chip.seed;
        s.emitFrame(chip.opened ? Bytes{0x06, 0x0A, 0x90, 0x01} : Bytes{0x06, 0x0A, chip.refusal});
        return true;
    }
    if (r.command != 0x060C)
        return false;
    ++chip.selects;
    const auto file = chip.files.find(data.back());
    if (!chip.opened || data.size() != 9 || file == chip.files.end()) {
        s.emitFrame(Bytes{0x06, 0x0C, 0x6A});
        return true;
    }
    const Bytes &content = file->second;
    // At least 1, or the loop over the pieces would not advance.
    const size_t piece = std::max<size_t>(1, chip.pieceSize);
    // The first piece goes out as a push too, so that it keeps its place before the others.
    s.pushFrame(withHead({0x06, 0x0C, 0x90}, content, 0, piece));
    int sent = 1;
    std::chrono::milliseconds delay(chip.pieceGapMs);
    for (int i = 0; i < chip.badPieces && piece < content.size(); ++i, delay += std::chrono::milliseconds(chip.pieceGapMs))
        s.pushFrame(Bytes{0x06, 0x0C, 0x6F}, 1, delay);
    // With 500 bytes, pieces of 224 and a gap of 10 ms, 224, 224 and 52 bytes leave at about 0, 10
    // and 20 ms; one refused piece shifts the last two by another 10.
    for (size_t from = piece; from < content.size(); from += piece, delay += std::chrono::milliseconds(chip.pieceGapMs)) {
        if (chip.stopAfterPieces > 0 && sent >= chip.stopAfterPieces)
            break;
        s.pushFrame(withHead({0x06, 0x0C, 0x90}, content, from, piece), 1, delay);
        ++sent;
    }
    return true;
}

void installPassportChip(ReaderSimulator &sim, std::shared_ptr<PassportChip> chip)
{
    // The lambda shares ownership, so the chip lives at least as long as the handler.
    sim.setHandler([chip](ReaderSimulator &s, const Request &r) { return handlePassportRequest(s, *chip, r); });
}

bool loadPassportChip(const std::string &dir, PassportChip &chip, std::string *error)
{
    static const std::pair<uint8_t, const char *> names[] = {{0x01, "dg1.bin"}, {0x02, "dg2.bin"}, {0x0B, "dg11.bin"}};
    for (const auto &n : names) {
        Bytes content;
        if (!readFile(dir + "/" + n.second, content)) {
            if (error)
                *error = std::string("cannot read ") + n.second;
            return false;
        }
        chip.files[n.first] = content;
    }
    Bytes refusal;
    if (readFile(dir + "/refusal.bin", refusal) && refusal.size() == 1)
        chip.refusal = refusal[0];
    Bytes gap;
    if (readFile(dir + "/piecegap.txt", gap)) {
        const std::string text(gap.begin(), gap.end());
        char *end = nullptr;
        const long ms = std::strtol(text.c_str(), &end, 10);
        // Below the host's 2000 ms wait for a piece.
        if (text.empty() || !end || (*end && *end != '\n') || ms < 0 || ms > 1900) {
            if (error)
                *error = "piecegap.txt must hold 0 to 1900 (ms)";
            return false;
        }
        chip.pieceGapMs = int(ms);
    }
    // Without a seed file the chip's seed is the one its own DG1 gives (see the caller).
    chip.seed.clear();
    // readFile leaves its target alone when the file does not open, hence the clear before it.
    if (readFile(dir + "/seed.bin", chip.seed) && chip.seed.size() != 16) {
        if (error)
            *error = "seed.bin must hold 16 bytes";
        return false;
    }
    return true;
}

}  // namespace readersim
