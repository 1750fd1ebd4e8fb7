/*
 * Turns whole messages into chained triple-DES blocks and back, with Crypto++ doing the single-DES
 * step. run() cuts the bytes into blocks, readBlock and writeBlock convert them to and from 64-bit
 * integers, and three DesCipher objects transform each integer in turn. The chaining value lives
 * in a member that run() overwrites, so one object must not process two messages at the same time.
 */
#include "service/samshare/tripledescipher.h"

#include <cryptopp/des.h>

#include <cstring>

struct DesCipher::Schedules {
    CryptoPP::DES::Encryption encryption;
    CryptoPP::DES::Decryption decryption;
};

DesCipher::DesCipher() : d(new Schedules)
{
    setKey(0);
}

// Defined here because unique_ptr can delete Schedules only where the struct is complete.
DesCipher::~DesCipher() = default;

void DesCipher::setKey(quint64 key)
{
    char bytes[8];
    TripleDesCipher::writeBlock(key, bytes);
    const auto *k = reinterpret_cast<const CryptoPP::byte *>(bytes);
    d->encryption.SetKey(k, 8);
    d->decryption.SetKey(k, 8);
}

quint64 DesCipher::encryptBlock(quint64 block) const
{
    char in[8], out[8];
    TripleDesCipher::writeBlock(block, in);
    d->encryption.ProcessBlock(reinterpret_cast<const CryptoPP::byte *>(in),
                               reinterpret_cast<CryptoPP::byte *>(out));
    return TripleDesCipher::readBlock(out);
}

quint64 DesCipher::decryptBlock(quint64 block) const
{
    char in[8], out[8];
    TripleDesCipher::writeBlock(block, in);
    d->decryption.ProcessBlock(reinterpret_cast<const CryptoPP::byte *>(in),
                               reinterpret_cast<CryptoPP::byte *>(out));
    return TripleDesCipher::readBlock(out);
}

TripleDesCipher::TripleDesCipher(quint64 k1, quint64 k2, quint64 k3, quint64 iv)
    : m_iv(iv), m_vector(iv)
{
    m_k1.setKey(k1);
    m_k2.setKey(k2);
    m_k3.setKey(k3);
}

// With k1 equal to k2 the first two steps cancel out, leaving single DES under k3.
quint64 TripleDesCipher::encryptBlock(quint64 block) const
{
    return m_k3.encryptBlock(m_k2.decryptBlock(m_k1.encryptBlock(block)));
}

quint64 TripleDesCipher::decryptBlock(quint64 block) const
{
    return m_k1.decryptBlock(m_k2.encryptBlock(m_k3.decryptBlock(block)));
}

quint64 TripleDesCipher::readBlock(const char *b)
{
    quint64 v = 0;
    // The quint8 cast stops a negative char, such as the byte 0x80, from being sign-extended over
    // the bytes already gathered.
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | quint8(b[i]);
    return v;
}

void TripleDesCipher::writeBlock(quint64 v, char *b)
{
    for (int i = 7; i >= 0; --i) {
        b[i] = char(v & 0xFF);
        v >>= 8;
    }
}

QByteArray TripleDesCipher::run(const QByteArray &bytes, int direction)
{
    m_vector = m_iv;
    const int n = bytes.size();
    QByteArray out;
    char block[8];
    if (direction == Encrypt) {
        const int full = n / 8;
        out.reserve(8 * (full + 1));
        auto encryptOne = [&](const char *p) {
            const quint64 y = encryptBlock(readBlock(p) ^ m_vector);
            m_vector = y;
            writeBlock(y, block);
            out.append(block, 8);
        };
        for (int i = 0; i < full; ++i)
            encryptOne(bytes.constData() + 8 * i);
        // The tail is encrypted even when empty: 13 bytes give one full block, then 5 bytes plus
        // three of value 3; 16 bytes give two full blocks, then a block of eight 8s.
        const int r = n % 8;
        char last[8];
        memcpy(last, bytes.constData() + 8 * full, size_t(r));
        memset(last + r, 8 - r, size_t(8 - r));
        encryptOne(last);
        return out;
    }
    if (n < 8 || n % 8 != 0)
        return QByteArray();
    out.reserve(n);
    for (int i = 0; i < n; i += 8) {
        // The ciphertext stays in y because it, not the plain text, chains into the next block.
        const quint64 y = readBlock(bytes.constData() + i);
        const quint64 p = decryptBlock(y) ^ m_vector;
        m_vector = y;
        writeBlock(p, block);
        out.append(block, 8);
    }
    const int pad = quint8(out.at(out.size() - 1));
    if (pad > 8)
        return QByteArray();
    out.chop(pad);
    return out;
}
