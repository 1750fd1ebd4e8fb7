#pragma once

// The network identity service as the maker's reader forwards to it, behind the simulated
// reader. It checks every request with its own keys, as the real service does: the body must
// decrypt (AES-ECB) to a JSON object, and the signature in the head must open with the public
// key (raw PKCS#1 v1.5) to the MD5 of body, signing secret and timestamp. A request that passes
// gets the scripted answer, one that does not the refusal.
//
//   09 3C 02            -> 09 3C 90, then pushed 09 3F 90 <card data>  (09 3C 6F without card)
//   09 40 <14 digits> <signature>            -> 09 40 90
//   09 T n i <body bytes> (T 3D or 41)       -> 09 T 90; after chunk n of n, pushed:
//                                               09 T 90 <answer> (JSON, or base64 of its AES-ECB
//                                               encryption when `encryptAnswer`)
// The answers are pushed, so that they keep their order with the pushes that follow them.

#include "readersim.h"

#include <memory>
#include <mutex>
#include <string>

namespace readersim {

struct NetIdPeer {
    Bytes aesKey;               // 16, 24 or 32 bytes
    std::string signSecret;
    std::string keyPem;         // the public key (a private key serves as well)
    std::string answer = R"({"msgCd":"NX00000","pId":"peer-1"})";
    std::string refusal = R"({"msgCd":"NX40001"})";
    bool encryptAnswer = false;
    Bytes cardData;             // empty: no identity card on the reader
    int cardDelayMs = 20;       // from the card read's acknowledgement to the card data

    // What the peer saw (under `lock`).
    mutable std::mutex lock;
    int requests = 0;           // complete requests
    int accepted = 0;           // of which passed the checks
    std::string lastBody;       // the last request's decrypted body
    std::string lastProblem;    // why the last request was refused; empty when it passed

    // Request in progress.
    std::string timestamp;
    std::string signature;
    std::string body;
};

// The peer's answer to one request; false when the request is not one of its frames.
bool handleNetIdRequest(ReaderSimulator &sim, NetIdPeer &peer, const Request &request);

// Loads DIR/aes.hex (the key as hexadecimal text), DIR/secret.txt, DIR/key.pem and, when they
// exist, DIR/answer.json, DIR/card.bin, DIR/encrypt (a flag file: encrypt the answer) and
// DIR/carddelay.txt (cardDelayMs as decimal text, 0 to 50000: below the host's 60000 ms wait).
bool loadNetIdPeer(const std::string &dir, NetIdPeer &peer, std::string *error = nullptr);

// The checks alone (for tests and fuzzing): empty when the request passes, else the reason.
// `plain` receives the decrypted body.
std::string checkNetIdRequest(const NetIdPeer &peer, const std::string &timestamp, const std::string &signature,
                              const std::string &body, std::string *plain = nullptr);

}  // namespace readersim
