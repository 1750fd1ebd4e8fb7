#pragma once

// The session cipher of the direct binding: triple DES in the encrypt-decrypt-encrypt form,
// cipher-block chaining and PKCS#5 padding to the 8-byte block. Every call of run() chains on
// its own from the initialisation vector, so a message never depends on the one before it.
//
// The DES block itself comes from Crypto++ (FIPS 46-3; the key's parity bits are ignored);
// keys and blocks are 64-bit values read big-endian from 8 bytes, as the management servers
// write them.

#include <QByteArray>
#include <QtGlobal>

#include <memory>

class DesCipher {
public:
    DesCipher();
    ~DesCipher();
    DesCipher(const DesCipher &) = delete;
    DesCipher &operator=(const DesCipher &) = delete;

    void setKey(quint64 key);
    quint64 encryptBlock(quint64 block) const;
    quint64 decryptBlock(quint64 block) const;

private:
    struct Schedules;
    std::unique_ptr<Schedules> d;
};

class TripleDesCipher {
public:
    enum Direction { Decrypt = 0, Encrypt = 1 };

    TripleDesCipher(quint64 k1, quint64 k2, quint64 k3, quint64 iv);

    // E_K3(D_K2(E_K1(P))) and its inverse D_K1(E_K2(D_K3(Y))).
    quint64 encryptBlock(quint64 block) const;
    quint64 decryptBlock(quint64 block) const;

    // Encryption always yields 8 * (n / 8 + 1) bytes. Decryption of bytes that no encryption
    // produced (a length that is not a positive multiple of 8, a padding length above 8) yields
    // an empty array, which the callers drop as a frame that does not decode.
    QByteArray run(const QByteArray &bytes, int direction);

    static quint64 readBlock(const char *eightBytes);
    static void writeBlock(quint64 block, char *eightBytes);

private:
    DesCipher m_k1;
    DesCipher m_k2;
    DesCipher m_k3;
    quint64 m_iv;
    quint64 m_vector;
};
