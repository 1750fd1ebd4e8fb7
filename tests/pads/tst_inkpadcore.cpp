// inkpad's parts without a pad: cipher primitives against published vectors and OpenSSL's own
// SM2 verification, report decoding, the model table and the log files.

#include "pads/inkpad/inkciphers.h"
#include "pads/inkpad/inkdevice.h"
#include "pads/inkpad/inklog.h"
#include "pads/inkpad/inkreader.h"
#include "simcrypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <QtTest>

#include <cstring>
#include <thread>

using namespace inkpad;

namespace {

// QByteArray::fromHex() skips characters that are not hex digits, so the report rows can put
// spaces between their fields.
QByteArray hex(const char *h)
{
    return QByteArray::fromHex(h);
}

// The pointer leads into the array's own buffer, so the array must outlive the call that uses it.
// The tests keep each one in a named variable.
const uint8_t *u(const QByteArray &b)
{
    return reinterpret_cast<const uint8_t *>(b.constData());
}

// Joins the four fields in the order x, y, pressure, state, so that a mismatch in a QStringList
// comparison shows the whole point as text.
QString sample(const TouchInfo &t)
{
    return QStringLiteral("%1,%2,%3,%4").arg(t.x).arg(t.y).arg(t.pressure).arg(t.state);
}

// A file that cannot be opened reads as empty. A missing log therefore fails a count or size check
// instead of stopping the test earlier.
QByteArray readAll(const QString &file)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

// Each slot checks one part on its own. What they share is the temporary state folder, which
// init() empties and names in XDG_STATE_HOME, so log counts and sizes do not depend on the order
// of the tests.
class TestInkpadCore : public QObject {
    Q_OBJECT

private slots:
    void init();
    void blockCiphers();
    void sm3Vector();
    void sm2SignaturesVerifyWithOpenSsl();
    void sm2Contracts();
    void rawRsaByteOrders();
    void decodeReports_data();
    void decodeReports();
    void badReportsLogOnce();
    void modelRows_data();
    void modelRows();
    void logRotation();
    void logFolderThatCannotBeMade();
    void logLinesStayWholeAcrossThreads();

private:
    QTemporaryDir state_;
};

// Qt Test calls this before each test function, and again for each data row. It also restores
// XDG_STATE_HOME after a test that pointed it elsewhere.
void TestInkpadCore::init()
{
    QVERIFY(state_.isValid());
    // This deletes the folder itself as well as its contents, so it has to be made again before a
    // log can go into it.
    QDir(state_.path()).removeRecursively();
    QDir().mkpath(state_.path());
    qputenv("XDG_STATE_HOME", state_.path().toUtf8());
}

void TestInkpadCore::blockCiphers()
{
    // GB/T 32907 example: block 1 of CBC with a zero IV is the plain block cipher.
    const QByteArray key = hex("0123456789abcdeffedcba9876543210");
    const QByteArray ct = hex("681edf34d206965e86b3e94f536e4246");
    uint8_t iv[16] = {}, out[16];
    // The result is the length less the value of the last plaintext byte, as when padding is taken
    // off. The plaintext here equals the key and ends in 0x10, so 16 - 16 gives 0, yet all 16
    // bytes are in the output.
    QCOMPARE(SM4_Decrypt(iv, out, 16, u(ct), u(key), 1), 16 - 0x10);
    QCOMPARE(QByteArray(reinterpret_cast<char *>(out), 16), key);
    // A length that is not a whole number of 16-byte blocks is refused with -1.
    QCOMPARE(SM4_Decrypt(iv, out, 15, u(ct), u(key), 1), -1);

    // SP 800-38A F.2.6, CBC-AES256.Decrypt
    const QByteArray aesKey = hex("603e01f07fb708a8cd9928c3910cfcdb4f14896a908d0f7920f142acd9071d5f");
    const QByteArray aesIv = hex("000102030405060708090a0b0c0d0e0f");
    const QByteArray aesCt = hex("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d");
    uint8_t plain[32];
    QCOMPARE(AES_CBC_Decrypt(u(aesCt), 32, u(aesKey), 32, u(aesIv), plain), 0);
    QCOMPARE(QByteArray(reinterpret_cast<char *>(plain), 32),
             hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"));
    // Here 0 means success, unlike SM4_Decrypt, which returns a length. A 20-byte key is no AES
    // key size, and 31 bytes are not whole blocks.
    QVERIFY(AES_CBC_Decrypt(u(aesCt), 32, u(aesKey), 20, u(aesIv), plain) != 0);
    QVERIFY(AES_CBC_Decrypt(u(aesCt), 31, u(aesKey), 32, u(aesIv), plain) != 0);
}

void TestInkpadCore::sm3Vector()
{
    Sm3 h;
    h.update(reinterpret_cast<const uint8_t *>("abc"), 3);
    uint8_t d[32];
    h.finish(d);
    QCOMPARE(QByteArray(reinterpret_cast<char *>(d), 32),
             hex("66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"));
}

// Signs with a new OpenSSL key pair in raw form and has the simulator's helper verify the result.
// A signature holds a random k, so it cannot be compared with a fixed vector.
void TestInkpadCore::sm2SignaturesVerifyWithOpenSsl()
{
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    QVERIFY(key);
    uint8_t pub[65];
    size_t pubLength = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &pubLength);
    // Starting from null makes OpenSSL allocate the number, which then belongs to this test and is
    // freed below.
    BIGNUM *d = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d);
    uint8_t priv[32];
    // Pads at the front to 32 bytes. A private key with leading zero bytes would otherwise come
    // out shorter and be misaligned in the buffer.
    BN_bn2binpad(d, priv, 32);
    BN_clear_free(d);
    EVP_PKEY_free(key);
    // QCOMPARE leaves the function when it fails, so this check comes after both OpenSSL objects
    // are freed. 65 bytes are the 0x04 prefix of an uncompressed point and two 32-byte
    // coordinates.
    QCOMPARE(pubLength, size_t(65));

    const QByteArray id("1234567812345678"), message("the signed text!");
    uint8_t e[32];
    int eLength = 0;
    QCOMPARE(SM2_GetE(u(message), 16, u(id), 16, pub, 65, e, &eLength), 0);
    QCOMPARE(eLength, 32);
    for (int round = 0; round < 3; ++round) {  // k is fresh each time
        uint8_t sig[64];
        // Goes in as the room in sig and comes back as the length of the signature, so it is set
        // again for each round.
        int sigLength = 64;
        QCOMPARE(SM2_Sign(e, 32, priv, 32, sig, &sigLength), 0);
        QCOMPARE(sigLength, 64);
        const padsim::Bytes p(pub, pub + 65), s(sig, sig + 64);
        QVERIFY(padsim::sm2Verify(p, padsim::Bytes(id.begin(), id.end()), padsim::Bytes(message.begin(), message.end()), s));
        // the same signature under another id or message does not verify
        QVERIFY(!padsim::sm2Verify(p, padsim::Bytes(16, '1'), padsim::Bytes(message.begin(), message.end()), s));
        QVERIFY(!padsim::sm2Verify(p, padsim::Bytes(id.begin(), id.end()), padsim::Bytes(16, 'x'), s));
    }
}

// Refused calls return 1. Each call breaks one condition: the key length, a null key, the room for
// the signature, a null buffer, the digest length or the private key length.
void TestInkpadCore::sm2Contracts()
{
    uint8_t key[65] = {4}, e[32] = {}, priv[32] = {1}, sig[64];
    int eLength = 0;
    QCOMPARE(SM2_GetE(e, 16, e, 16, key, 64, e, &eLength), 1);
    QCOMPARE(SM2_GetE(e, 16, e, 16, nullptr, 65, e, &eLength), 1);
    // Too little room is an error, but the call still reports the 64 bytes it needs. The calls
    // after it then pass a sufficient length and fail for their own reason.
    int length = 32;
    QCOMPARE(SM2_Sign(e, 32, priv, 32, sig, &length), 1);
    QCOMPARE(length, 64);
    QCOMPARE(SM2_Sign(e, 32, priv, 32, nullptr, &length), 1);
    QCOMPARE(SM2_Sign(e, 31, priv, 32, sig, &length), 1);
    QCOMPARE(SM2_Sign(e, 32, priv, 16, sig, &length), 1);
}

void TestInkpadCore::rawRsaByteOrders()
{
    uint8_t number[256] = {};
    number[200] = 0x01;
    // Byte 0 is the least significant, so the set bit has 200 bytes below it: 200 * 8 + 1 = 1601.
    // Over the first 200 bytes alone the number is zero and has length 0.
    QCOMPARE(bitLength(number, 256), 1601);
    QCOMPARE(bitLength(number, 200), 0);

    // 0x0102^3 mod 0x1003 (numbers least significant byte first): 258^3 = 17173512 = 4189·4099 + 2801
    const uint8_t mod[2] = {0x03, 0x10}, exp[1] = {3};
    const uint8_t input[4] = {0x02, 0x01, 0xFF, 0xFF};  // bytes past the modulus's length are not read
    uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    rawRsa(input, exp, mod, out, bitLength(exp, 1), bitLength(mod, 2));
    // The result is also least significant byte first: 2801 is 0x0AF1, so out holds F1 0A. The
    // modulus fills two bytes, and the next output byte must keep its 0xEE.
    QCOMPARE(out[0] | out[1] << 8, 2801);
    QCOMPARE(out[2], uint8_t(0xEE));

    // agrees with OpenSSL on a 2048-bit modulus, zero-filled at the top
    const padsim::Bytes m = padsim::randomBytes(256), x = padsim::randomBytes(255), k = padsim::randomBytes(256);
    padsim::Bytes xin = x;
    // The last byte is the most significant one, so this fills the 255-byte number up to the 256
    // bytes that are read for a 2048-bit modulus.
    xin.push_back(0);
    uint8_t r[256];
    rawRsa(xin.data(), k.data(), m.data(), r, bitLength(k.data(), 256), bitLength(m.data(), 256));
    QCOMPARE(padsim::Bytes(r, r + 256), padsim::modExpLe(xin, k, m));
}

// Plain reports hold big-endian coordinates: 01 02 is 258. Their pressures fit (value >> 6) * 2,
// so 0x0100 gives 8, 0x0040 gives 2 and 0x0020 gives 0. The other layouts are little-endian: 34 12
// is 4660. Status 06 instead of 07 brings the pressure to 0. In the 14-byte layout the fourth
// coordinate byte weighs 1048576, which is 2^20 and not 2^24.
void TestInkpadCore::decodeReports_data()
{
    QTest::addColumn<QString>("pad");  // plain, 10, 14, 34, sm4, aes
    QTest::addColumn<QByteArray>("report");
    QTest::addColumn<QStringList>("samples");
    QTest::newRow("plain") << "plain" << hex("0200010203040100") << QStringList{"258,772,8,0"};
    QTest::newRow("plain 00 20 is no pressure") << "plain" << hex("0200000000000020") << QStringList{"0,0,0,0"};
    QTest::newRow("plain 00 40 is 2") << "plain" << hex("0200000000000040") << QStringList{"0,0,2,0"};
    QTest::newRow("10") << "10" << hex("01 3412 7856 07 ff03 00 00") << QStringList{"4660,22136,1023,0"};
    QTest::newRow("status bits not all set") << "10" << hex("01 0100 0200 06 ff03 00 00") << QStringList{"1,2,0,0"};
    QTest::newRow("14 sums") << "14" << hex("01 01020304 05060708 0f 0a00 0000") << QStringList{
        QString("%1,%2,10,0").arg(1 + 2 * 256 + 3 * 65536 + 4 * 1048576).arg(5 + 6 * 256 + 7 * 65536 + 8 * 1048576)};
    // The last byte, 0x12, extends both coordinates beyond 16 bits: its high nibble 1 adds 65536
    // to x, its low nibble 2 adds 2 * 65536 to y.
    QByteArray r34 = hex("01 0100 0200 07 0500 12");
    r34.append(QByteArray(34 - r34.size(), '\0'));
    QTest::newRow("34 with high nibbles") << "34" << r34 << QStringList{QString("%1,%2,5,0").arg(1 + 65536).arg(2 + 2 * 65536)};
}

void TestInkpadCore::decodeReports()
{
    QFETCH(QString, pad);
    QFETCH(QByteArray, report);
    QFETCH(QStringList, samples);
    PadSelection sel;
    sel.valid = true;
    // The vendor id separates the plain layout from the others, and among those the input length
    // picks the layout, so the pad column doubles as that length.
    sel.row.vid = pad == "plain" ? 0x0B57 : 0x0543;
    sel.inputLength = pad == "plain" ? 8 : pad.toInt();
    PointDecoder decoder(sel, ChannelKeys{});
    TouchInfo out[4];
    const int n = decoder.decode(u(report), size_t(report.size()), out);
    QStringList got;
    for (int i = 0; i < n; ++i)
        got << sample(out[i]);
    QCOMPARE(got, samples);
}

void TestInkpadCore::badReportsLogOnce()
{
    PadSelection sel;
    sel.valid = true;
    sel.row.vid = 0x0543;
    // None of the layouts tested above is 12 bytes long. Both calls must return no points, and the
    // second must not add another log line.
    sel.inputLength = 12;
    PointDecoder decoder(sel, ChannelKeys{});
    TouchInfo out[4];
    const QByteArray r = hex("01020304050607080900aabb");
    QCOMPARE(decoder.decode(u(r), 12, out), 0);
    QCOMPARE(decoder.decode(u(r), 12, out), 0);
    QCOMPARE(readAll(state_.path() + "/vonsignlog/marvok.log").count("has no layout"), 1);

    // enciphered: point count and cipher nibble
    ChannelKeys keys{};
    for (int i = 0; i < 16; ++i)
        keys.sm4Key[i] = uint8_t(i), keys.sm4Iv[i] = uint8_t(0x10 + i), keys.aesIv[i] = uint8_t(i);
    for (int i = 0; i < 32; ++i)
        keys.aesKey[i] = uint8_t(0x40 + i);
    sel.row.encrypted = 1;
    sel.inputLength = 34;
    PointDecoder enc(sel, keys);
    // Four points of 8 bytes fill the two cipher blocks. Each has its own x and pressure, so a
    // wrong offset or order shows in the samples; y stays 0.
    padsim::Bytes payload(32, 0);
    for (int p = 0; p < 4; ++p) {
        payload[size_t(8 * p)] = uint8_t(10 + p);  // x
        payload[size_t(8 * p + 4)] = 7;           // status
        payload[size_t(8 * p + 5)] = uint8_t(p);  // pressure
    }
    const padsim::Bytes sm4 = padsim::cbcEncrypt(1, padsim::Bytes(keys.sm4Key, keys.sm4Key + 16),
                                                 padsim::Bytes(keys.sm4Iv, keys.sm4Iv + 16), payload);
    const padsim::Bytes aes = padsim::cbcEncrypt(2, padsim::Bytes(keys.aesKey, keys.aesKey + 32),
                                                 padsim::Bytes(keys.aesIv, keys.aesIv + 16), payload);
    // Builds a 34-byte report: the id 1, the head byte, then 32 enciphered bytes. The head's high
    // nibble names the cipher, 1 for SM4 and 2 for AES, and its low nibble the number of points,
    // so 0x13 is SM4 with three points.
    auto report = [&](uint8_t head, const padsim::Bytes &body) {
        QByteArray b(34, '\0');
        b[0] = 1;
        b[1] = char(head);
        std::memcpy(b.data() + 2, body.data(), 32);
        return b;
    };
    // A point count outside 1..4 is a corrupt report: no samples, however many points the
    // payload could hold, and one log line for all of them.
    struct Case {
        uint8_t head;
        const padsim::Bytes *body;
        QStringList want;
    } cases[] = {
        {0x13, &sm4, {"10,0,0,0", "11,0,1,0", "12,0,2,0"}},
        {0x21, &aes, {"10,0,0,0"}},
        {0x14, &sm4, {"10,0,0,0", "11,0,1,0", "12,0,2,0", "13,0,3,0"}},
        {0x10, &sm4, {}},
        {0x15, &sm4, {}},
        {0x1F, &sm4, {}},
        {0x2F, &aes, {}},
        {0x33, &sm4, {}},
    };
    // One decoder takes all cases in turn. 0x13 must leave out the fourth point although the
    // payload holds it, and 0x33 has a valid count but a cipher nibble that gives no samples.
    for (const Case &c : cases) {
        const QByteArray b = report(c.head, *c.body);
        const int n = enc.decode(u(b), 34, out);
        QStringList got;
        for (int i = 0; i < n; ++i)
            got << sample(out[i]);
        QVERIFY2(got == c.want, qPrintable(QString::number(c.head, 16) + ": " + got.join(' ')));
    }
    // Four of the cases, 0x10, 0x15, 0x1F and 0x2F, have a bad count, and together they may leave
    // only this one line.
    QCOMPARE(readAll(state_.path() + "/vonsignlog/marvok.log").count("points is corrupt"), 1);
}

// A row has twelve fields, and numbers may be hex or decimal: 36886 is 0x9016. The sixth and
// eighth fields are the maximum x and y. Eleven fields or an unreadable number make a line bad,
// and bad lines are counted from 1. Lines behind a vid of 0 are neither parsed nor reported.
void TestInkpadCore::modelRows_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QList<int>>("bad");
    QTest::newRow("rows, comments, blank")
        << "# vid,pid,...\n0x0543,0xE001,800,480,0,10000,0,6000,2048,Quildo,WP-1,1\n\n0x0B57,36886,0,0,0,4095,0,4095,2048,Quildo,,0\n"
        << QStringList{"543:e001 10000x6000 2048 Quildo/WP-1 1", "b57:9016 4095x4095 2048 Quildo/ 0"} << QList<int>{};
    QTest::newRow("bad line skipped")
        << "0x0543,0xE001,800,480,0,10000,0,6000,2048,Quildo,WP-1\n0x0543,zz,1,1,1,1,1,1,1,a,b,0\n0x0543,2,0,0,0,1,0,1,2,a,b,0"
        << QStringList{"543:2 1x1 2 a/b 0"} << QList<int>{1, 2};
    QTest::newRow("vid 0 ends the table")
        << "0x0543,1,0,0,0,1,0,1,2,a,b,0\n0,0,0,0,0,0,0,0,0,,,0\n0x0543,2,0,0,0,1,0,1,2,a,b,0\n"
        << QStringList{"543:1 1x1 2 a/b 0"} << QList<int>{};
    QTest::newRow("texts cut to their fields")
        << "0x0543,1,0,0,0,1,0,1,2," + QString(80, 'v') + "," + QString(40, 'm') + ",0"
        << QStringList{"543:1 1x1 2 " + QString(55, 'v') + "/" + QString(31, 'm') + " 0"} << QList<int>{};
}

void TestInkpadCore::modelRows()
{
    QFETCH(QString, text);
    QFETCH(QStringList, rows);
    QFETCH(QList<int>, bad);
    std::vector<int> badLines;
    QStringList got;
    for (const PadRow &r : parseModelRows(text.toStdString(), &badLines))
        got << QStringLiteral("%1:%2 %3x%4 %5 %6/%7 %8")
                   .arg(r.vid, 0, 16)
                   .arg(r.pid, 0, 16)
                   .arg(r.maxX)
                   .arg(r.maxY)
                   .arg(r.maxPressure)
                   .arg(QString::fromUtf8(r.vendor), QString::fromUtf8(r.model))
                   .arg(r.encrypted);
    QCOMPARE(got, rows);
    QCOMPARE(QList<int>(badLines.begin(), badLines.end()), bad);

    // never more than 70 rows
    std::string many;
    // All 100 lines are well formed, so only the limit on rows can shorten the result.
    for (int i = 1; i <= 100; ++i)
        many += "0x0543," + std::to_string(i) + ",0,0,0,1,0,1,2,a,b,0\n";
    QCOMPARE(int(parseModelRows(many).size()), 70);
}

void TestInkpadCore::logRotation()
{
    const QString dir = state_.path() + "/marvoklog";
    QDir().mkpath(dir);
    // The two sizes lie on either side of the limit. At 1048575 the line is appended, though the
    // file then grows past the limit; at 1048576 the full file becomes the backup and the line
    // starts a new log.
    for (qint64 size : {qint64(1048575), qint64(1048576)}) {
        QFile f(dir + "/marvok.log");
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QByteArray(int(size), 'a'));
        f.close();
        // Each size starts without a backup, so one found afterwards comes from this call.
        QFile::remove(dir + "/marvok.log.1");
        WriteSdkLog("line %d", 1);
        const QByteArray log = readAll(dir + "/marvok.log");
        if (size == 1048575) {
            QVERIFY(!QFile::exists(dir + "/marvok.log.1"));
            QVERIFY(log.size() > size);
        } else {
            QCOMPARE(QFileInfo(dir + "/marvok.log.1").size(), size);
            QVERIFY(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d line 1\\n$").match(QString(log)).hasMatch());
        }
        // The log and its backup are the owner's alone, even where the file was made open to all.
        const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup
                                                | QFileDevice::ReadOther | QFileDevice::WriteOther;
        QCOMPARE(QFile::permissions(dir + "/marvok.log") & others, QFileDevice::Permissions());
        if (size == 1048576)
            QCOMPARE(QFile::permissions(dir + "/marvok.log.1") & others, QFileDevice::Permissions());
    }
    // a second rotation replaces the backup
    QFile f(dir + "/marvok.log");
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(QByteArray(1048576, 'b'));
    f.close();
    WriteSdkLog("line 2");
    // The earlier backup was filled with 'a', so a first byte of 'b' shows that the newer file
    // took its place.
    QCOMPARE(readAll(dir + "/marvok.log.1").left(1), QByteArray("b"));
}

void TestInkpadCore::logFolderThatCannotBeMade()
{
    QFile blocker(state_.path() + "/vonsignlog");
    QVERIFY(blocker.open(QIODevice::WriteOnly));  // a file where the folder should be
    blocker.close();
    WriteLog("  GetDeviceStatus+");
    // The file in the way must stay empty: the line is dropped and not written into it.
    QCOMPARE(QFileInfo(blocker.fileName()).size(), qint64(0));
    // No folder can be created under /proc, so here the state folder itself cannot be made, not
    // just the log folder in it.
    qputenv("XDG_STATE_HOME", "/proc/nonexistent");
    WriteLog("  GetDeviceStatus+");  // dropped, nothing else happens
}

void TestInkpadCore::logLinesStayWholeAcrossThreads()
{
    auto writer = [](char tag) {
        const std::string body(200, tag);
        for (int i = 0; i < 300; ++i)
            WriteLog("%s", body.c_str());
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();
    const QList<QByteArray> lines = readAll(state_.path() + "/vonsignlog/marvok.log").split('\n');
    // Two threads write 300 lines each. With the 20-character time stamp and the line feed a line
    // has 221 bytes, 132600 in all, far below the 1048576 at which logRotation() sees a log move.
    QCOMPARE(lines.size(), 601);  // 600 lines and the empty rest after the last line feed
    for (int i = 0; i < 600; ++i) {
        // Skips the date, the time and the space after each, 20 characters. What is left must come
        // from one thread alone, so a mix of both letters or a wrong length fails.
        const QByteArray body = lines[i].mid(20);
        QVERIFY2(body == QByteArray(200, 'a') || body == QByteArray(200, 'b'), lines[i].constData());
    }
}

// Runs the tests with a QCoreApplication, so they need no display.
QTEST_GUILESS_MAIN(TestInkpadCore)
#include "tst_inkpadcore.moc"
