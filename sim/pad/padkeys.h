#pragma once

// Matching key files for a pad deployment, made fresh with OpenSSL:
//
//   inkpad.key (beside the library, 1546 bytes): first RSA key modulus (256), its public
//     exponent (256), the key container (1024: four blocks, each 255 content bytes raised to the
//     first key's private exponent), the pad family's identification tag (10)
//   container content (1020): second RSA key's host exponent (256), its modulus (256), SM2 user
//     id (16), the certificate's message (16), SM2 public key (65), SM2 private key (32), filler
//   pad.key (the simulator's side, 875 bytes; see PadKeys::load): second modulus, the pad's
//     exponent, SM2 public key, user id, message, tag, the 256-byte point key block
//
// All numbers least significant byte first, as the library stores them.

#include <string>

namespace padsim {

bool generateKeys(const std::string &dir, std::string *error = nullptr);

}  // namespace padsim
