#pragma once

// A passport chip behind the simulated reader, as the maker's reader presents it: the reader does
// Basic Access Control itself, so the host only hands it the access key seed and then selects
// files with plain SELECT APDUs.
//
//   06 0A <16-byte seed>   -> 06 0A 90 01 for the chip's seed, 06 0A <refusal> otherwise (the
//                             refusal byte is scripted)
//   06 0C 00 A4 02 0C 02 01 <fid>
//                          -> 06 0C 90 <first piece of the file>; the further pieces are pushed
//                             as 06 0C 90 <piece> frames; 06 0C 6A for an unknown file or before
//                             the access
//
// Files: DG1 (fid 01), DG2 (02), DG11 (0B). `badPieces` pushes that many refused pieces
// (06 0C 6F) before the second piece of every file; `stopAfterPieces` > 0 ends each file after
// that many pieces (a chip that goes silent).

#include "readersim.h"

#include <map>
#include <memory>
#include <string>

namespace readersim {

struct PassportChip {
    Bytes seed;                       // 16 bytes
    std::map<uint8_t, Bytes> files;   // by file id
    size_t pieceSize = 224;
    int pieceGapMs = 10;              // between two pushed frames, as the chip link paces them
    uint8_t refusal = 0x6F;
    int badPieces = 0;
    int stopAfterPieces = 0;
    bool opened = false;              // the right seed was given
    int selects = 0;                  // SELECTs seen
};

// The chip's answer to one request; false when the request is not one of its commands (it then
// goes to the built-in answers).
bool handlePassportRequest(ReaderSimulator &sim, PassportChip &chip, const Request &request);
// Installs the chip as the simulator's handler.
void installPassportChip(ReaderSimulator &sim, std::shared_ptr<PassportChip> chip);

// Loads DIR/dg1.bin, DIR/dg2.bin, DIR/dg11.bin and, when it exists, DIR/seed.bin (16 bytes;
// without it the seed stays empty and the caller derives it from DG1's zone, passportseed.h),
// DIR/refusal.bin (one byte: the answer to a wrong seed) and DIR/piecegap.txt (the time between
// two pushed pieces in ms, 0 to 1900, as decimal text);
// false with a reason when a data group is missing or the seed has another size.
bool loadPassportChip(const std::string &dir, PassportChip &chip, std::string *error = nullptr);

}  // namespace readersim
