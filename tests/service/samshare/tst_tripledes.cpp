// The session cipher: the DES block against the published known answers, the triple-DES block
// against SP 800-67's example, the chaining and padding against OpenSSL's DES-EDE3-CBC.

#include "service/samshare/tripledescipher.h"

#include <openssl/evp.h>

#include <QRandomGenerator>
#include <QtTest>

namespace {

// Checks TripleDesCipher and DesCipher at two levels: single blocks against fixed hexadecimal
// answers, and whole messages through run() against OpenSSL or by decrypting them again. Blocks
// travel as quint64 values, and readBlock and writeBlock convert them to and from the eight bytes
// that messages and OpenSSL use. Several tests call run() repeatedly on one cipher object, so they
// also depend on a run leaving nothing behind that changes the next.
quint64 hex64(const char *text)
{
    return QByteArray(text).toULongLong(nullptr, 16);
}

// The reference for run(): the same key, IV and plaintext must give the same bytes here, with
// OpenSSL's default padding left on.
QByteArray opensslEde3Cbc(const QByteArray &key24, quint64 iv, const QByteArray &plain)
{
    unsigned char ivBytes[8];
    TripleDesCipher::writeBlock(iv, reinterpret_cast<char *>(ivBytes));
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // Padding adds 1 to 8 bytes, so 16 spare bytes always hold the result.
    QByteArray out(plain.size() + 16, '\0');
    int n1 = 0, n2 = 0;
    EVP_EncryptInit_ex(ctx, EVP_des_ede3_cbc(), nullptr,
                       reinterpret_cast<const unsigned char *>(key24.constData()), ivBytes);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &n1,
                      reinterpret_cast<const unsigned char *>(plain.constData()), plain.size());
    // The last padded block goes right behind what the update wrote. For 13 bytes the update gives
    // n1 = 8 and this call n2 = 8, 16 in all.
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(out.data()) + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(n1 + n2);
    return out;
}

QByteArray randomBytes(int n)
{
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i)
        b[i] = char(QRandomGenerator::global()->bounded(256));
    return b;
}

}  // namespace

// Qt Test runs each private slot as a test; a slot ending in _data fills the table for the slot of
// the same name, which then runs once per row.
class TestTripleDes : public QObject {
    Q_OBJECT
private slots:
    void desKnownAnswers_data();
    void desKnownAnswers();
    void tripleDesExample();
    void outputLengths_data();
    void outputLengths();
    void roundTripEveryLength();
    void singleKeyIsDesCbc();
    void randomAgainstOpenssl();
    void everyMessageChainsAnew();
    void undecryptableInput_data();
    void undecryptableInput();
};

// SP 800-20's tables (variable plaintext, inverse permutation, variable key, permutation
// operation, substitution table) and FIPS 46's worked example; run through a TripleDesCipher
// with K1 = K2 = K3, which is single DES.
void TestTripleDes::desKnownAnswers_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("plain");
    QTest::addColumn<QString>("cipher");
    QTest::newRow("variable plaintext 1") << "0101010101010101" << "8000000000000000" << "95F8A5E5DD31D900";
    QTest::newRow("variable plaintext 2") << "0101010101010101" << "4000000000000000" << "DD7F121CA5015619";
    QTest::newRow("variable plaintext 3") << "0101010101010101" << "2000000000000000" << "2E8653104F3834EA";
    QTest::newRow("variable plaintext 64") << "0101010101010101" << "0000000000000001" << "166B40B44ABA4BD6";
    // The first row with plaintext and ciphertext swapped. It holds because under this key
    // encrypting twice gives the input back.
    QTest::newRow("inverse permutation") << "0101010101010101" << "95F8A5E5DD31D900" << "8000000000000000";
    QTest::newRow("variable key 1") << "8001010101010101" << "0000000000000000" << "95A8D72813DAA94D";
    QTest::newRow("variable key 2") << "4001010101010101" << "0000000000000000" << "0EEC1487DD8C26D5";
    QTest::newRow("permutation operation") << "1046913489980131" << "0000000000000000" << "88D55E54F54C97B4";
    QTest::newRow("substitution table") << "7CA110454A1A6E57" << "01A1D6D039776742" << "690F5B0D9A26939B";
    // DES ignores the lowest bit of each key byte, so 00 bytes must act like the 01 bytes of the
    // first row and give the same ciphertext.
    QTest::newRow("parity bits ignored") << "0000000000000000" << "8000000000000000" << "95F8A5E5DD31D900";
    QTest::newRow("worked example") << "133457799BBCDFF1" << "0123456789ABCDEF" << "85E813540F0AB405";
}

void TestTripleDes::desKnownAnswers()
{
    QFETCH(QString, key);
    QFETCH(QString, plain);
    QFETCH(QString, cipher);
    const quint64 k = hex64(qPrintable(key));
    DesCipher des;
    des.setKey(k);
    QCOMPARE(des.encryptBlock(hex64(qPrintable(plain))), hex64(qPrintable(cipher)));
    QCOMPARE(des.decryptBlock(hex64(qPrintable(cipher))), hex64(qPrintable(plain)));
    // Triple DES encrypts, decrypts and encrypts again. With one key the first two steps cancel
    // out, so the single DES answer must come back.
    const TripleDesCipher tdes(k, k, k, 0);
    QCOMPARE(tdes.encryptBlock(hex64(qPrintable(plain))), hex64(qPrintable(cipher)));
    QCOMPARE(tdes.decryptBlock(hex64(qPrintable(cipher))), hex64(qPrintable(plain)));
}

void TestTripleDes::tripleDesExample()
{
    const TripleDesCipher tdes(hex64("0123456789ABCDEF"), hex64("23456789ABCDEF01"),
                               hex64("456789ABCDEF0123"), 0);
    const QByteArray plain("The qufck brown fox jump");
    const QByteArray expected = QByteArray::fromHex("a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900");
    QByteArray got;
    // The 24 bytes are taken as three separate blocks, because the expected value has no chaining
    // between them.
    for (int i = 0; i < plain.size(); i += 8) {
        char block[8];
        TripleDesCipher::writeBlock(tdes.encryptBlock(TripleDesCipher::readBlock(plain.constData() + i)), block);
        got.append(block, 8);
    }
    QCOMPARE(got.toHex(), expected.toHex());
    for (int i = 0; i < got.size(); i += 8) {
        const quint64 back = tdes.decryptBlock(TripleDesCipher::readBlock(got.constData() + i));
        QCOMPARE(back, TripleDesCipher::readBlock(plain.constData() + i));
    }
}

void TestTripleDes::outputLengths_data()
{
    QTest::addColumn<int>("in");
    QTest::addColumn<int>("out");
    // Padding is always added, even to whole blocks, so the length is (in / 8 + 1) * 8: 0 gives 8,
    // 8 gives 16, and 15 gives 16 with a single padding byte.
    QTest::newRow("empty") << 0 << 8;
    QTest::newRow("one block") << 8 << 16;
    QTest::newRow("13 bytes") << 13 << 16;
    QTest::newRow("15 bytes") << 15 << 16;
}

void TestTripleDes::outputLengths()
{
    QFETCH(int, in);
    QFETCH(int, out);
    TripleDesCipher c(1, 2, 3, 4);
    const QByteArray sealed = c.run(QByteArray(in, 'x'), TripleDesCipher::Encrypt);
    QCOMPARE(sealed.size(), out);
    if (in == 0) {
        TripleDesCipher d(1, 2, 3, 4);
        QCOMPARE(d.run(sealed, TripleDesCipher::Decrypt), QByteArray());
        // An empty message is sealed as one block of eight 08 bytes. Encrypting those bytes as a
        // message must give the same first block; left(8) drops the padding block that follows it.
        QCOMPARE(sealed, c.run(QByteArray(8, '\x08'), TripleDesCipher::Encrypt).left(8));
    }
}

void TestTripleDes::roundTripEveryLength()
{
    TripleDesCipher c(hex64("0123456789ABCDEF"), hex64("FEDCBA9876543210"), hex64("89ABCDEF01234567"),
                      hex64("1234567890ABCDEF"));
    // Lengths 0 to 40 meet every remainder modulo 8 with up to five whole blocks, all on one
    // object that switches direction each time.
    for (int n = 0; n <= 40; ++n) {
        const QByteArray plain = randomBytes(n);
        const QByteArray sealed = c.run(plain, TripleDesCipher::Encrypt);
        QCOMPARE(c.run(sealed, TripleDesCipher::Decrypt), plain);
    }
}

void TestTripleDes::singleKeyIsDesCbc()
{
    // With K1 = K2 = K3 the cipher is single DES-CBC; OpenSSL's EDE3 with three equal keys is too.
    const quint64 k = hex64("133457799BBCDFF1");
    // OpenSSL wants 24 key bytes for EDE3, so the 8-byte key is repeated three times.
    const QByteArray key = QByteArray::fromHex("133457799BBCDFF1").repeated(3);
    TripleDesCipher c(k, k, k, hex64("0011223344556677"));
    const QByteArray plain("a frame of some nineteen bytes");
    QCOMPARE(c.run(plain, TripleDesCipher::Encrypt).toHex(),
             opensslEde3Cbc(key, hex64("0011223344556677"), plain).toHex());
}

void TestTripleDes::randomAgainstOpenssl()
{
    for (int i = 0; i < 64; ++i) {
        const QByteArray key = randomBytes(24);
        const quint64 iv = QRandomGenerator::global()->generate64();
        // Lengths run from 0 to 199. The values differ on every run, so a failing case won't
        // repeat by itself.
        const QByteArray plain = randomBytes(int(QRandomGenerator::global()->bounded(200)));
        // Key bytes 0 to 7, 8 to 15 and 16 to 23 become K1, K2 and K3, the order in which OpenSSL
        // reads them.
        TripleDesCipher c(TripleDesCipher::readBlock(key.constData()), TripleDesCipher::readBlock(key.constData() + 8),
                          TripleDesCipher::readBlock(key.constData() + 16), iv);
        const QByteArray sealed = c.run(plain, TripleDesCipher::Encrypt);
        QCOMPARE(sealed.toHex(), opensslEde3Cbc(key, iv, plain).toHex());
        QCOMPARE(c.run(sealed, TripleDesCipher::Decrypt), plain);
    }
}

void TestTripleDes::everyMessageChainsAnew()
{
    TripleDesCipher c(5, 6, 7, 8);
    const QByteArray plain("the same frame twice");
    // Had the chain carried on from the first message, the second would start from its last
    // ciphertext block instead of the IV and come out different.
    QCOMPARE(c.run(plain, TripleDesCipher::Encrypt), c.run(plain, TripleDesCipher::Encrypt));
}

void TestTripleDes::undecryptableInput_data()
{
    QTest::addColumn<QByteArray>("cipher");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("seven bytes") << QByteArray(7, 'a');
    // One whole block and a half: the result must be empty, not the part that could be decrypted.
    QTest::newRow("not a multiple of 8") << QByteArray(12, 'a');
}

void TestTripleDes::undecryptableInput()
{
    QFETCH(QByteArray, cipher);
    TripleDesCipher c(1, 2, 3, 0);
    // An empty result marks a failure here, yet it is also what a sealed empty message decrypts
    // to, so the result alone can't tell the two apart.
    QCOMPARE(c.run(cipher, TripleDesCipher::Decrypt), QByteArray());
    // A padding length above 8 is no encryption's output either.
    TripleDesCipher e(1, 2, 3, 0);
    QByteArray block(8, '\0');
    block[7] = 9;
    char raw[8];
    // The block is encrypted directly because run() would add valid padding of its own. With an IV
    // of 0 the chaining changes nothing, so decryption finds 9 as the last byte.
    TripleDesCipher::writeBlock(e.encryptBlock(TripleDesCipher::readBlock(block.constData())), raw);
    QCOMPARE(e.run(QByteArray(raw, 8), TripleDesCipher::Decrypt), QByteArray());
}

QTEST_GUILESS_MAIN(TestTripleDes)
#include "tst_tripledes.moc"
