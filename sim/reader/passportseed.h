#pragma once

// The Basic Access Control key seed of ICAO 9303, for a simulated chip made from a data group 1.

#include "readersim.h"

#include <string>

namespace readersim {

// From a TD3 machine-readable zone (both lines, 88 characters, or the second line alone): the
// first 16 bytes of SHA-1 over document number, birth date and expiry date, each with the check
// digit the zone carries. Empty when the text is shorter than a second line.
Bytes passportSeedFromMrz(const std::string &mrz);

// The zone inside a DG1 file (61 L 5F 1F L zone); empty when the file is not of that form.
std::string mrzOfDg1(const Bytes &dg1);

}  // namespace readersim
