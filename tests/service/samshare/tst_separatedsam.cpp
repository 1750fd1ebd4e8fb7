// The terminal, its shared SAM devices and its remote clients against simulated readers and a
// recording server connection: bindings, refusals, the relayed and the direct card dialogue,
// status reports, and what the log may show.

#include "../http/httptestsupport.h"
#include "samtestsupport.h"
#include "service/samshare/remoteclient.h"
#include "service/samshare/samvdevice.h"
#include "service/samshare/separatedsam.h"
#include "service/samshare/tripledescipher.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QSettings>
#include <QTemporaryDir>

#include <memory>
#include <vector>

using httptest::LogCapture;
using samtest::hexFrame;
using samtest::RecordingBackend;
using samtest::SimReader;

namespace {

// The three 8-byte parts differ from one another, so a cipher built as K1 K2 K3 gives other bytes
// than one built as K1 K2 K1. With K3 equal to K1 the tests could not tell the two directions
// apart.
const QByteArray kKey = QByteArray::fromHex("0123456789abcdef23456789abcdef01456789abcdef0123");
const char kToken[] = "client-token-7f3a9";
const char kSession[] = "session-token-c41e";

// Builds the 16-byte module id a simulated SAM reports. The number goes into bytes 12 to 15,
// lowest byte first: 1234 is 0x04D2, so the id ends in d2 04 00 00. The other bytes are the same
// for each SAM, which is why the SAM texts expected below differ in their last group alone.
QByteArray moduleId(quint32 number)
{
    QByteArray id = QByteArray::fromHex("05000100010000003930000000000000");
    for (int i = 0; i < 4; ++i)
        id[12 + i] = char((number >> (8 * i)) & 0xFF);
    return id;
}

// Shorthand for nested JSON literals. Members are inserted in turn, so a name given twice keeps
// its last value.
QJsonObject obj(std::initializer_list<QPair<QString, QJsonValue>> members)
{
    QJsonObject o;
    for (const auto &m : members)
        o.insert(m.first, m.second);
    return o;
}

// Wraps a message the way the server passes it on from a relayed client. The terminal's reply goes
// back to the name given in from, with the session token as its own from; relayedDialogue checks
// both.
QJsonObject envelope(const QString &from, const QJsonObject &inner)
{
    return obj({{"cmd", "SEND_MESSAGE"}, {"from", from}, {"to", kSession}, {"msg", inner}});
}

// Plays the server's side of the direct dialogue, where the two directions use different keys.
// With forDecrypt it opens what the terminal sent (K1 K2 K3); without, it makes what the terminal
// can open (K1 K2 K1). The caller still picks the direction in run(): 0 decrypts, 1 encrypts.
TripleDesCipher sessionCipher(bool forDecrypt)
{
    const quint64 k1 = TripleDesCipher::readBlock(kKey.constData());
    const quint64 k2 = TripleDesCipher::readBlock(kKey.constData() + 8);
    const quint64 k3 = TripleDesCipher::readBlock(kKey.constData() + 16);
    return forDecrypt ? TripleDesCipher(k1, k2, k3, 0) : TripleDesCipher(k1, k2, k1, 0);
}

// A terminal without server connections, the recording connection standing in for a server,
// and shared readers whose SAM numbers are known.
struct Fixture {
    QTemporaryDir dir;
    std::unique_ptr<QSettings> settings;
    std::unique_ptr<SeparatedSAM> terminal;
    RecordingBackend server;
    std::vector<std::unique_ptr<SimReader>> readers;

    // Writes a real ini file and reads it back through QSettings. The bar alone as cms_url gives
    // no server connections, so messages come in through send(). The lines in extra follow
    // bindMaxTime in the same group.
    explicit Fixture(const QString &extra = QString())
    {
        QFile ini(dir.filePath("cardhub.ini"));
        ini.open(QIODevice::WriteOnly);
        ini.write(("[sam_decoder]\ncms_url=|\nbindMaxTime=400\n" + extra).toUtf8());
        ini.close();
        settings.reset(new QSettings(dir.filePath("cardhub.ini"), QSettings::IniFormat));
        // The terminal reads its keys relative to the group that is already open, so this must
        // come before it is built.
        settings->beginGroup("sam_decoder");
        terminal.reset(new SeparatedSAM(settings.get()));
        server.setSessionToken(kSession);
        // The counter is static and outlives each terminal. Without the reset, the SAM a test gets
        // first would depend on the tests run before it.
        SeparatedSAM::bindCounter() = 0;
    }
    ~Fixture()
    {
        // The terminal works with the readers, the server and the settings through plain pointers,
        // so it must go first. Left to the reverse order of declaration, the readers and the
        // server would be destroyed while the terminal still exists.
        terminal.reset();
        readers.clear();
    }

    // Adds a simulated reader and reports it to the terminal. The fixture owns the reader; the
    // returned pointer stays valid when the vector grows, because the vector holds pointers.
    // Module id and handler must be set before onDeviceInserted(), since after it the terminal
    // asks for the SAM number by itself.
    SimReader *addReader(quint32 samNumber, const QString &version = "DU8000(RER)_SIM")
    {
        readers.emplace_back(new SimReader(version));
        SimReader *r = readers.back().get();
        r->sim.setModuleId(samtest::toBytes(moduleId(samNumber)));
        // The SAM answers its own queries; the card dialogue is left to each test.
        r->sim.setHandler([](readersim::ReaderSimulator &, const readersim::Request &req) {
            // Returning true marks the request as dealt with, so the simulator sends nothing. This
            // keeps card channel frames and the 0x30 and 0x20 commands silent, while other
            // commands such as the status query 11ff get the simulator's own answer.
            return req.kind == readersim::Request::Kind::SamCardChannel
                   || (req.kind == readersim::Request::Kind::SamModule
                       && ((req.command >> 8) == 0x30 || (req.command >> 8) == 0x20));
        });
        terminal->onDeviceInserted(r);
        return r;
    }
    // Runs the event loop until exactly count SAMs are shared and each is free, which includes
    // having a known number and no local query under way. It gives up after 10 s and returns
    // false. With count 0 and no readers it succeeds at once.
    bool waitReady(int count)
    {
        return QTest::qWaitFor([&] {
            const auto sams = terminal->sharedSams();
            if (sams.size() != count)
                return false;
            for (SAMVDevice *s : sams) {
                if (!s->isFree())
                    return false;
            }
            return true;
        }, 10000);
    }
    // Hands the message to the terminal by a direct call, with no socket between, so refusals and
    // binding replies can be read from last() on the next line.
    void send(const QJsonObject &msg) { terminal->handleServerMessage(msg, &server); }
    QJsonObject last() const { return server.sent.isEmpty() ? QJsonObject() : server.sent.last(); }
    // Binds a direct client and returns the number of the SAM it got, or 0 if the reply has no
    // samvID. The value is read as a double because toInt() would give 0 for numbers above
    // 2147483647, which a quint32 can hold.
    quint32 bindDirect(const QString &token = kToken, const QByteArray &key = kKey)
    {
        send(obj({{"cmd", "BIND_SAM"}, {"clientToken", token}, {"userName", "alice"}, {"key", QString(key.toHex())}}));
        return quint32(last().value("samvID").toDouble());
    }
    // The same for a relayed client, whose reply carries samvID one level down, inside msg.
    quint32 bindRelayed(const QString &from)
    {
        send(envelope(from, obj({{"type", "BINDSAMV"}, {"userName", "bob"}})));
        return quint32(last().value("msg").toObject().value("samvID").toDouble());
    }
};

}  // namespace

// State that outlives a single test is the static bind counter, which Fixture sets back to 0, and
// the captured log, which init() empties.
class TestSeparatedSam : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { LogCapture::install(); }
    // QtTest calls this before each test function and again before each data row, so the counts
    // taken from the log belong to the running case.
    void init() { LogCapture::clear(); }

    void serverList_data();
    void serverList();
    void sharesOnlyTheSamModel();
    void samIdentity();
    void samNumberAskedAgainAfterLoss();
    void bindSamRefusals_data();
    void bindSamRefusals();
    void bindSamRoundRobin();
    void readRefusals_data();
    void readRefusals();
    void directReadEncryptsAndEnds();
    void directDialogueOnly_data();
    void directDialogueOnly();
    void replacedDirectClientIsDeleted();
    void relayedBindingsRoundRobin();
    void relayedDialogue();
    void relayedRefusals();
    void relayedSkipsActiveDirectRead();
    void directFramesRefusedWhileRelayed();
    void prereadAnswersTheSam();
    void checkLeavesBusySamsAlone();
    void bindTimeoutReleases();
    void dataErrorReportedOnce();
    void removedReaderKeepsItsIdAndTakesItsClient();
    void statusRequestsCoalesce();
    void pingAnsweredOnItsConnection();
    void getSamvServerAnswered();
    void restartEndsTheLoopWith773();
    void unknownMessagesOnlyLogged();
    void logsHoldNoSecrets();
};

// The list is split at the bars and empty parts make no connection: the last row has three parts,
// the middle one empty, and expects 2. Nobody needs to listen at these addresses, as the test
// counts connection objects and does not wait for them to open.
void TestSeparatedSam::serverList_data()
{
    QTest::addColumn<QString>("urls");
    QTest::addColumn<int>("connections");
    QTest::newRow("one url and a bar") << "ws://127.0.0.1:9/|" << 1;
    QTest::newRow("bar alone") << "|" << 0;
    QTest::newRow("two urls, empty part") << "ws://127.0.0.1:9/||ws://127.0.0.1:9/b" << 2;
}

// Does without Fixture, whose ini file fixes cms_url to a bar alone.
void TestSeparatedSam::serverList()
{
    QFETCH(QString, urls);
    QFETCH(int, connections);
    QTemporaryDir dir;
    QSettings settings(dir.filePath("cardhub.ini"), QSettings::IniFormat);
    settings.beginGroup("sam_decoder");
    settings.setValue("cms_url", urls);
    SeparatedSAM terminal(&settings);
    QCOMPARE(terminal.connections().size(), connections);
}

void TestSeparatedSam::sharesOnlyTheSamModel()
{
    Fixture f;
    f.addReader(11, "ZV8003_SIM");
    f.addReader(12, "du8000(rer)");
    // The refusal can be checked without waiting, because a reader that is accepted appears in
    // sharedSams() as soon as it is inserted, even before its number is known.
    QCOMPARE(f.terminal->sharedSams().size(), 0);
    f.addReader(13);
    QVERIFY(f.waitReady(1));
}

void TestSeparatedSam::samIdentity()
{
    Fixture f;
    SimReader *r = f.addReader(1234);
    SAMVDevice *samv = f.terminal->sharedSams().value(0);
    QVERIFY(samv);
    // No event loop has run since the reader was inserted, so the SAM is still seen before its
    // number query is answered.
    QCOMPARE(samv->state(), SAMVDevice::RS_INIT);
    QCOMPARE(samv->peerName(), QString("NoInit 0!"));
    QVERIFY(f.waitReady(1));
    // The last two groups are little-endian numbers from the module id, filled up to ten digits:
    // bytes 39 30 are 0x3039, which is 12345, and bytes d2 04 are 1234.
    QCOMPARE(samv->samvStr(), QString("05-01-1-0000012345-0000001234"));
    QCOMPARE(samv->samvNum(), 1234u);
    QCOMPARE(samv->state(), SAMVDevice::UNBIND);
    QVERIFY(r->opens >= 1);  // the reader was opened before the query was written
    QCOMPARE(samv->CheckStatus(), 0);
    // The 17 is the first byte of the status query 11ff: 0x11. The same value stands in
    // localQuery() until the answer arrives and sets it back to 0.
    QCOMPARE(samv->peerName(), QString("Checking 17!"));
    QVERIFY(QTest::qWaitFor([&] { return samv->localQuery() == 0; }, 5000));
    QCOMPARE(samv->state(), SAMVDevice::UNBIND);

    // A short SAM number answer is refused: the number stays 0.
    r->sim.setAnswer(0x12FF, samtest::toBytes(QByteArray::fromHex("12ff90050001000100")));
    // The answer set above has six id bytes after 12ff90 where a full id has 16. The query still
    // ends with localQuery() at 0, so its end alone does not show that a number was read. The
    // number 1234 known before is dropped, and without a number the SAM is not free to be bound.
    samv->ReadSamNumber();
    QVERIFY(QTest::qWaitFor([&] { return samv->localQuery() == 0; }, 5000));
    QCOMPARE(samv->samvNum(), 0u);
    QVERIFY(!samv->isFree());
}

void TestSeparatedSam::samNumberAskedAgainAfterLoss()
{
    Fixture f;
    SimReader *r = f.addReader(77);
    // Has to happen before the event loop runs again, otherwise the number query started by the
    // insertion could still be answered.
    r->sim.setResponsive(false);
    SAMVDevice *samv = f.terminal->sharedSams().value(0);
    // The number query goes unanswered: after 1000 ms the query times out (-1).
    QVERIFY(QTest::qWaitFor([&] { return samv->localQuery() == -1; }, 5000));
    QVERIFY(!samv->isFree());
    // The SAM is in sharedSams() but does not count in the status total while its number is
    // unknown.
    QCOMPARE(f.terminal->getSamStatus().value("samv_total").toInt(), 0);
    r->sim.setResponsive(true);
    // A status query that succeeds asks for the number again.
    f.terminal->checkDevice();
    QVERIFY(f.waitReady(1));
    QCOMPARE(samv->samvNum(), 77u);
}

// A code of 0 means the binding is expected to succeed; another value is the expected resultCode.
void TestSeparatedSam::bindSamRefusals_data()
{
    QTest::addColumn<int>("readers");
    QTest::addColumn<QString>("keyHex");
    QTest::addColumn<int>("code");
    QTest::newRow("no shared SAM") << 0 << QString(kKey.toHex()) << 105;
    QTest::newRow("24-byte key") << 1 << QString(kKey.toHex()) << 0;
    // Sixteen bytes are accepted as two keys; eight bytes, in the next row, are too few.
    QTest::newRow("16-byte two-key") << 1 << QString(kKey.left(16).toHex()) << 0;
    QTest::newRow("8-byte key") << 1 << QString(kKey.left(8).toHex()) << 105;
    // The 48 digits lose one, which leaves half a byte at the end. The whole key must be refused,
    // not cut to the digits that fit.
    QTest::newRow("odd length") << 1 << QString(kKey.toHex()).chopped(1) << 105;
    QTest::newRow("non-hex digit") << 1 << QString(kKey.toHex()).replace(0, 1, "g") << 105;
    QTest::newRow("missing key") << 1 << QString() << 105;
}

void TestSeparatedSam::bindSamRefusals()
{
    QFETCH(int, readers);
    QFETCH(QString, keyHex);
    QFETCH(int, code);
    Fixture f;
    for (int i = 0; i < readers; ++i)
        f.addReader(500 + i);
    // For the row without readers this returns at once, and the request then meets an empty list
    // of SAMs.
    QVERIFY(f.waitReady(readers));
    f.send(obj({{"cmd", "BIND_SAM"}, {"clientToken", kToken}, {"userName", "alice"}, {"key", keyHex}}));
    const QJsonObject reply = f.last();
    QCOMPARE(reply.value("cmd").toString(), QString("BIND_SAM"));
    QCOMPARE(reply.value("role").toString(), QString("terminal"));
    QCOMPARE(reply.value("clientToken").toString(), QString(kToken));
    QCOMPARE(reply.value("terminalToken").toString(), QString(kSession));
    if (code == 0) {
        // The default of -1 matters: with a plain toInt() a missing result would read as 0 and
        // pass for success. A granted binding carries result and samvID, a refused one resultCode
        // and no samvID.
        QCOMPARE(reply.value("result").toInt(-1), 0);
        QCOMPARE(reply.value("samvID").toInt(), 500);
        QVERIFY(!reply.contains("resultCode"));
    } else {
        QCOMPARE(reply.value("resultCode").toInt(), code);
        QVERIFY(!reply.contains("samvID"));
    }
    QVERIFY(f.terminal->statusTimerRemaining() <= 10);
}

void TestSeparatedSam::bindSamRoundRobin()
{
    Fixture f;
    f.addReader(1);
    f.addReader(2);
    QVERIFY(f.waitReady(2));
    const auto sams = f.terminal->sharedSams();
    QList<quint32> chosen;
    for (int i = 0; i < 3; ++i)
        chosen << f.bindDirect(QString("t%1").arg(i));
    // The direct bindings are never released here, yet the third request succeeds: a direct client
    // does not keep its SAM from being given to another. Three requests over two SAMs take
    // positions 0, 1 and 0. The expected order is read from sharedSams(), so it need not match the
    // order of insertion.
    QCOMPARE(chosen, (QList<quint32>{sams[0]->samvNum(), sams[1]->samvNum(), sams[0]->samvNum()}));

    // Position 0 busy with a local query, counter at 0: probes 0, takes 1, counter 2.
    SeparatedSAM::bindCounter() = 0;
    // The query makes position 0 busy until its answer is processed. No event loop runs before the
    // next binding, so the SAM is sure to be still busy then.
    sams[0]->CheckStatus();
    QCOMPARE(f.bindDirect("t9"), sams[1]->samvNum());
    QCOMPARE(SeparatedSAM::bindCounter(), 2u);
}

// The codes follow the order of the checks: 101 when samvID is missing or is no usable number, 103
// when no client is bound to that number, 102 when the client bound there has another token.
void TestSeparatedSam::readRefusals_data()
{
    QTest::addColumn<QString>("cmd");
    QTest::addColumn<QJsonValue>("samvID");
    QTest::addColumn<QString>("token");
    QTest::addColumn<int>("code");
    for (const char *cmd : {"READ_CARD", "READ_MSG"}) {
        const QString c(cmd);
        QTest::addRow("%s without samvID", cmd) << c << QJsonValue() << QString(kToken) << 101;
        QTest::addRow("%s samvID text not a number", cmd) << c << QJsonValue("12x") << QString(kToken) << 101;
        QTest::addRow("%s samvID negative", cmd) << c << QJsonValue(-5) << QString(kToken) << 101;
        // 4294967296 is 2 to the power 32, one more than a quint32 can hold. Cut to 32 bits it
        // would become 0, so the range must be checked before the conversion.
        QTest::addRow("%s samvID above 32 bits", cmd) << c << QJsonValue(4294967296.0) << QString(kToken) << 101;
        QTest::addRow("%s nobody bound", cmd) << c << QJsonValue(999) << QString(kToken) << 103;
        QTest::addRow("%s other client", cmd) << c << QJsonValue(700) << QString("intruder") << 102;
        // Digits sent as text count as a number: the expected code is 102 for the wrong token, not
        // 101 for a bad samvID.
        QTest::addRow("%s other client, number as text", cmd) << c << QJsonValue("700") << QString("intruder") << 102;
    }
}

void TestSeparatedSam::readRefusals()
{
    QFETCH(QString, cmd);
    QFETCH(QJsonValue, samvID);
    QFETCH(QString, token);
    QFETCH(int, code);
    Fixture f;
    SimReader *r = f.addReader(700);
    QVERIFY(f.waitReady(1));
    QCOMPARE(f.bindDirect(), 700u);
    // Drops the queries of the start-up, so the check at the end sees just what the refused
    // message might have caused.
    r->written.clear();
    QJsonObject msg = obj({{"cmd", cmd}, {"clientToken", token}, {"data", QString(hexFrame("3001").toHex())}});
    // A null value in the row stands for a message without the member, not for a member that is
    // null.
    if (!samvID.isNull())
        msg.insert("samvID", samvID);
    f.send(msg);
    const QJsonObject reply = f.last();
    QCOMPARE(reply.value("cmd").toString(), QString("READ_RESULT"));
    QCOMPARE(reply.value("resultCode").toInt(), code);
    // The refusal returns the token of whoever asked, not that of the client bound to the SAM.
    QCOMPARE(reply.value("clientToken").toString(), token);
    QCOMPARE(reply.value("terminalToken").toString(), QString(kSession));
    QVERIFY(r->written.isEmpty());
}

void TestSeparatedSam::directReadEncryptsAndEnds()
{
    Fixture f;
    SimReader *r = f.addReader(42);
    QVERIFY(f.waitReady(1));
    // The SAM asks the card one question on the read command, and gives its result when the
    // answer comes.
    const QByteArray question = hexFrame("0000900011223344", 2);
    const QByteArray result = hexFrame("000090aabbcc");
    // Takes the place of the handler set in addReader(). The answer 52aabb is recognised in clear,
    // so the result comes only if the terminal has decrypted the server's message correctly before
    // writing it. Other requests return false and are left to the simulator.
    r->sim.setHandler([&](readersim::ReaderSimulator &sim, const readersim::Request &req) {
        const QByteArray fr = samtest::fromBytes(req.frame);
        if (fr == hexFrame("3001"))
            sim.emitFrame(samtest::toBytes(QByteArray::fromHex("0000900011223344")), 2);
        else if (fr == hexFrame("52aabb", 2))
            sim.emitFrame(samtest::toBytes(QByteArray::fromHex("000090aabbcc")), 1);
        else
            return false;
        return true;
    });
    QCOMPARE(f.bindDirect(), 42u);
    QVERIFY(f.terminal->directClient(42));
    f.send(obj({{"cmd", "READ_CARD"}, {"samvID", 42}, {"clientToken", kToken}, {"data", QString(hexFrame("3001").toHex())}}));
    QVERIFY(QTest::qWaitFor([&] { return !f.server.withCmd("READ_MSG").isEmpty(); }, 5000));
    const QJsonObject readMsg = f.server.withCmd("READ_MSG").first();
    QCOMPARE(readMsg.value("samvID").toInt(), 42);
    QCOMPARE(readMsg.value("clientToken").toString(), QString(kToken));
    QCOMPARE(readMsg.value("terminalToken").toString(), QString(kSession));
    // Encrypted with K1 K2 K3; the server decrypts what the terminal will decrypt with K1 K2 K1.
    TripleDesCipher full = sessionCipher(true);
    // The comparison is with the whole frame, header and checksum included: the terminal encrypts
    // the frame as the reader gave it, not just its payload.
    QCOMPARE(full.run(QByteArray::fromHex(readMsg.value("data").toString().toLatin1()), 0), question);

    TripleDesCipher twoKey = sessionCipher(false);
    const QByteArray answer = twoKey.run(hexFrame("52aabb", 2), 1);
    // The samvID is sent as text this time, which is accepted like the number 42 in the READ_CARD
    // message.
    f.send(obj({{"cmd", "READ_MSG"}, {"samvID", "42"}, {"clientToken", kToken}, {"data", QString(answer.toHex())}}));
    QVERIFY(QTest::qWaitFor([&] { return !f.server.withCmd("READ_RESULT").isEmpty(); }, 5000));
    const QJsonObject res = f.server.withCmd("READ_RESULT").first();
    QCOMPARE(res.value("resultCode").toInt(-1), 0);
    // The final result travels in clear, unlike the questions before it.
    QCOMPARE(res.value("data").toString(), QString(result.toHex()));
    QCOMPARE(res.value("samvID").toInt(), 42);
    // A result with 0x90 ends the client and its map entry.
    QVERIFY(QTest::qWaitFor([&] { return !f.terminal->directClient(42); }, 5000));
    QCOMPARE(f.server.withCmd("READ_RESULT").size(), 1);
}

// Only the card dialogue reaches the SAM: other commands, garbage, frames that do not decrypt
// to one frame, are not written.
void TestSeparatedSam::directDialogueOnly_data()
{
    QTest::addColumn<QString>("cmd");
    QTest::addColumn<QByteArray>("plain");
    QTest::addColumn<bool>("written");
    QTest::newRow("READ_CARD read command") << "READ_CARD" << hexFrame("3001") << true;
    QTest::newRow("READ_CARD card command 20 05") << "READ_CARD" << hexFrame("2005") << true;
    QTest::newRow("READ_CARD card frame") << "READ_CARD" << hexFrame("1d00", 2) << true;
    // The command 0912 followed by 32 digits, that is 16 bytes, the length of a module id. It is a
    // well-formed frame, so it has to be refused for its command and not for its shape.
    QTest::newRow("READ_CARD writes SAM number") << "READ_CARD" << hexFrame("0912" + QByteArray(32, '0')) << false;
    QTest::newRow("READ_CARD status query") << "READ_CARD" << hexFrame("11ff") << false;
    QTest::newRow("READ_CARD garbage") << "READ_CARD" << QByteArray("\x01\x02\x03", 3) << false;
    QTest::newRow("READ_CARD truncated frame") << "READ_CARD" << hexFrame("3001").chopped(1) << false;
    QTest::newRow("READ_MSG card frame") << "READ_MSG" << hexFrame("52aa", 2) << true;
    QTest::newRow("READ_MSG writes SAM number") << "READ_MSG" << hexFrame("0912" + QByteArray(32, '0')) << false;
    QTest::newRow("READ_MSG not a frame") << "READ_MSG" << QByteArray("plain text") << false;
    // The frame itself would be accepted. One more byte after it is enough to refuse the whole, so
    // nothing can ride along behind a valid frame.
    QTest::newRow("READ_MSG frame with a tail") << "READ_MSG" << hexFrame("52aa", 2) + "x" << false;
}

// Sends each row once intact and once with a damaged hexadecimal text, and counts what reaches the
// reader.
void TestSeparatedSam::directDialogueOnly()
{
    QFETCH(QString, cmd);
    QFETCH(QByteArray, plain);
    QFETCH(bool, written);
    Fixture f;
    SimReader *r = f.addReader(5);
    QVERIFY(f.waitReady(1));
    QCOMPARE(f.bindDirect(), 5u);
    r->written.clear();
    QByteArray data = plain;
    // READ_MSG data arrives encrypted and READ_CARD data in clear, so the plain frame of the row
    // is encrypted here for READ_MSG. In both cases the reader must receive the plain bytes.
    if (cmd == "READ_MSG") {
        TripleDesCipher c = sessionCipher(false);
        data = c.run(plain, 1);
    }
    f.send(obj({{"cmd", cmd}, {"samvID", 5}, {"clientToken", kToken}, {"data", QString(data.toHex())}}));
    // For rows that expect no write this passes immediately. A late write would be caught by the
    // second count, after the wait at the end.
    QTRY_COMPARE_WITH_TIMEOUT(r->written.size(), written ? 1 : 0, 2000);
    if (written)
        QCOMPARE(r->written.first(), plain);
    // A damaged hexadecimal text writes nothing either.
    f.send(obj({{"cmd", cmd}, {"samvID", 5}, {"clientToken", kToken}, {"data", QString(data.toHex()) + "z"}}));
    // QByteArray::fromHex() skips characters that are no hexadecimal digits, so decoding with it
    // alone would ignore the z and accept the frame. The unchanged count shows that the text is
    // checked first.
    QTest::qWait(20);
    QCOMPARE(r->written.size(), written ? 1 : 0);
}

void TestSeparatedSam::replacedDirectClientIsDeleted()
{
    Fixture f;
    f.addReader(8);
    QVERIFY(f.waitReady(1));
    QCOMPARE(f.bindDirect("first"), 8u);
    QPointer<RemoteClient> first = f.terminal->directClient(8);
    QCOMPARE(f.bindDirect("second"), 8u);
    // No event loop has run since the second binding, so the first client is deleted within that
    // call and not by a deferred delete.
    QVERIFY(first.isNull());
    QVERIFY(f.terminal->directClient(8));
    QCOMPARE(f.terminal->directClient(8)->clientToken(), QString("second"));
    // The first client's token no longer reads.
    f.send(obj({{"cmd", "READ_CARD"}, {"samvID", 8}, {"clientToken", "first"}, {"data", QString(hexFrame("3001").toHex())}}));
    QCOMPARE(f.last().value("resultCode").toInt(), 102);
}

void TestSeparatedSam::relayedBindingsRoundRobin()
{
    Fixture f;
    f.addReader(1);
    f.addReader(2);
    f.addReader(3);
    QVERIFY(f.waitReady(3));
    const auto sams = f.terminal->sharedSams();
    QList<quint32> chosen;
    for (int i = 0; i < 4; ++i) {
        chosen << f.bindRelayed(QString("c%1").arg(i));
        const quint32 n = chosen.last();
        // The number is widened to qint64 because QJsonValue has no constructor for quint32 and
        // the call would be ambiguous.
        f.send(envelope(QString("c%1").arg(i), obj({{"type", "UNBINDSAMV"}, {"samvID", qint64(n)}})));
        QCOMPARE(f.last().value("msg").toObject().value("result").toInt(-1), 0);
        // All three SAMs must be free again before the next request. Only then does the order 0,
        // 1, 2, 0 come from the counter; simply taking the first free SAM would give position 0
        // each time.
        QVERIFY(f.waitReady(3));
    }
    QCOMPARE(chosen, (QList<quint32>{sams[0]->samvNum(), sams[1]->samvNum(), sams[2]->samvNum(), sams[0]->samvNum()}));
}

void TestSeparatedSam::relayedDialogue()
{
    Fixture f;
    SimReader *r = f.addReader(31);
    QVERIFY(f.waitReady(1));
    QCOMPARE(f.bindRelayed("peer"), 31u);
    SAMVDevice *samv = f.terminal->sharedSams().first();
    QCOMPARE(samv->state(), SAMVDevice::BINDED);
    QCOMPARE(samv->peerName(), QString("bob"));
    QCOMPARE(f.last().value("to").toString(), QString("peer"));
    QCOMPARE(f.last().value("from").toString(), QString(kSession));
    r->written.clear();
    f.send(envelope("peer", obj({{"type", "QORDEP"}, {"samvID", 31}, {"data", QString(hexFrame("3001").toHex())}})));
    // The frame is written within send(), without waiting. That write moves the SAM from BINDED to
    // FIRSTREAD, and the phase stands at 2 before the SAM has asked anything.
    QCOMPARE(r->written, QList<QByteArray>{hexFrame("3001")});
    QCOMPARE(samv->state(), SAMVDevice::FIRSTREAD);
    QCOMPARE(samv->phase(), 2);

    // The SAM asks the same question three times: the client sees it once; a repeated 00 82
    // is answered by the terminal on its third copy.
    f.server.sent.clear();
    const QByteArray q = hexFrame("00820011", 2);
    for (int i = 0; i < 3; ++i)
        r->deliver(q);
    const auto relayed = f.server.withCmd("SEND_MESSAGE", "QORDEP");
    QCOMPARE(relayed.size(), 1);
    QCOMPARE(relayed.first().value("msg").toObject().value("data").toString(), QString(q.toHex()));
    QCOMPARE(relayed.first().value("msg").toObject().value("samvID").toInt(), 31);
    QCOMPARE(r->written.last(), QByteArray::fromHex("aaaaaa5aa5000490000094"));

    // The SAM's result goes to the client in clear.
    r->deliver(hexFrame("000090"));
    QCOMPARE(f.server.withCmd("SEND_MESSAGE", "QORDEP").last().value("msg").toObject().value("data").toString(),
             QString(hexFrame("000090").toHex()));
    QCOMPARE(samv->statistics().value("0x90").toInt(), 1);
    QCOMPARE(samv->statistics().value("bindCount").toInt(), 1);

    // A frame from the client at phase 8 or later is not written.
    for (int i = 0; i < 6; ++i)
        r->deliver(hexFrame(QByteArray("5aa1") + QByteArray::number(i), 2));
    // The appended digit makes six different questions. Repeating one question would not do, since
    // a repeat leaves the phase where it is.
    QVERIFY(samv->phase() >= 8);
    const int before = r->written.size();
    f.send(envelope("peer", obj({{"type", "QORDEP"}, {"samvID", 31}, {"data", QString(hexFrame("52aa", 2).toHex())}})));
    QCOMPARE(r->written.size(), before);
}

// Tries the three message types that name a SAM, each as a stranger, with an unusable number and
// with a number nobody is bound to. 0 counts as unusable too, like a missing number or text.
void TestSeparatedSam::relayedRefusals()
{
    Fixture f;
    SimReader *r = f.addReader(31);
    QVERIFY(f.waitReady(1));
    QCOMPARE(f.bindRelayed("owner"), 31u);
    r->written.clear();
    struct Case {
        const char *type;
        QJsonValue samvID;
        int code;
    };
    for (const Case &c : {Case{"QORDEP", 31, 102}, Case{"QORDEP", QJsonValue(), 101}, Case{"QORDEP", 99, 103},
                          Case{"PREREAD", 31, 102}, Case{"PREREAD", 0, 101}, Case{"PREREAD", 99, 103},
                          Case{"UNBINDSAMV", 31, 102}, Case{"UNBINDSAMV", "x", 101}, Case{"UNBINDSAMV", 99, 103}}) {
        QJsonObject inner = obj({{"type", c.type}, {"data", QString(hexFrame("3001").toHex())}});
        if (!c.samvID.isNull())
            inner.insert("samvID", c.samvID);
        f.send(envelope("thief", inner));
        const QJsonObject reply = f.last();
        QCOMPARE(reply.value("to").toString(), QString("thief"));
        const QJsonObject answer = reply.value("msg").toObject();
        QCOMPARE(answer.value("type").toString(), QString(c.type));
        QCOMPARE(answer.value("result").toInt(), c.code);
        if (QByteArray(c.type) == "QORDEP")
            QCOMPARE(answer.value("data").toString(), QString(""));
    }
    QVERIFY(r->written.isEmpty());
    // The stranger's UNBINDSAMV was among the refused messages, so this also shows that nobody but
    // the bound client can end the binding.
    QVERIFY(f.terminal->sharedSams().first()->isBoundClient("owner"));
    // No free SAM left: 105.
    f.send(envelope("late", obj({{"type", "BINDSAMV"}})));
    QCOMPARE(f.last().value("msg").toObject().value("result").toInt(), 105);
}

void TestSeparatedSam::relayedSkipsActiveDirectRead()
{
    Fixture f;  // bindMaxTime 400 ms
    f.addReader(61);
    QVERIFY(f.waitReady(1));
    QCOMPARE(f.bindDirect(), 61u);
    f.send(envelope("peer", obj({{"type", "BINDSAMV"}})));
    // The direct client has not read anything yet; having just been bound is enough to count as
    // active.
    QCOMPARE(f.last().value("msg").toObject().value("result").toInt(), 105);
    // Once the direct client has been idle for bindMaxTime the SAM can be lent again.
    QTest::qWait(450);
    QCOMPARE(f.bindRelayed("peer"), 61u);
}

void TestSeparatedSam::directFramesRefusedWhileRelayed()
{
    Fixture f("bindMaxTime=10000\n");
    SimReader *r = f.addReader(62);
    QVERIFY(f.waitReady(1));
    QCOMPARE(f.bindDirect(), 62u);
    // The direct client is idle long enough only with a short wait: use a fresh terminal
    // state by binding the relayed client through the SAM device itself.
    auto *relayed = new RemoteClient("peer", &f.server, f.terminal.get());
    // Asking with BINDSAMV would be refused with 105 while the direct client is active, so the
    // binding is put in place here by hand.
    f.terminal->sharedSams().first()->setRemoteClient(relayed);
    r->written.clear();
    f.send(obj({{"cmd", "READ_CARD"}, {"samvID", 62}, {"clientToken", kToken}, {"data", QString(hexFrame("3001").toHex())}}));
    // The token is the right one and the direct client still exists. The refusal comes from the
    // relayed binding, which has the SAM to itself.
    QCOMPARE(f.last().value("resultCode").toInt(), 102);
    QVERIFY(r->written.isEmpty());
}

// The periodic status query would take the SAM's next frame as its answer: it skips a SAM in a
// relayed binding and one whose direct client is active, and checks the others.
void TestSeparatedSam::checkLeavesBusySamsAlone()
{
    Fixture f;  // bindMaxTime 400 ms
    SimReader *relayedReader = f.addReader(71);
    SimReader *directReader = f.addReader(72);
    QVERIFY(f.waitReady(2));
    QList<quint32> bound{f.bindRelayed("peer")};
    f.send(obj({{"cmd", "BIND_SAM"}, {"clientToken", kToken}, {"key", QString(kKey.toHex())}}));
    bound << quint32(f.last().value("samvID").toDouble());
    QCOMPARE(bound.size(), 2);
    // The relayed binding takes its SAM out of the choice, so the direct client must end up on the
    // other one.
    QVERIFY(bound[0] != bound[1]);
    relayedReader->written.clear();
    directReader->written.clear();
    f.terminal->checkDevice();
    // Both counts are added up because either write would be wrong, whichever reader holds which
    // client.
    QCOMPARE(relayedReader->written.size() + directReader->written.size(), 0);
    QTest::qWait(450);  // the direct client is idle now (and the relayed one released)
    QVERIFY(f.waitReady(2));
    directReader->written.clear();
    f.terminal->checkDevice();
    QCOMPARE(directReader->written, QList<QByteArray>{hexFrame("11ff")});
}

void TestSeparatedSam::prereadAnswersTheSam()
{
    Fixture f;
    SimReader *r = f.addReader(33);
    QVERIFY(f.waitReady(1));
    QCOMPARE(f.bindRelayed("peer"), 33u);
    SAMVDevice *samv = f.terminal->sharedSams().first();
    const QByteArray p3 = hexFrame("52aa03", 2), p4 = hexFrame("52aa04", 2);
    // Prepared answers are stored under the phase they are meant for, written as text. They can
    // come inside a QORDEP message as the preread object, or in a PREREAD message beside type and
    // samvID, as further down.
    f.send(envelope("peer", obj({{"type", "QORDEP"}, {"samvID", 33}, {"data", QString(hexFrame("3001").toHex())},
                                  {"preread", obj({{"3", QString(p3.toHex())}})}})));
    // Phase 2 -> the SAM's next new question is phase 3 and is answered from the cache.
    f.server.sent.clear();
    r->deliver(hexFrame("0a0b03", 2));
    QCOMPARE(samv->phase(), 3);
    QCOMPARE(r->written.last(), p3);
    // The client is not told of a question the cache has answered.
    QVERIFY(f.server.withCmd("SEND_MESSAGE", "QORDEP").isEmpty());

    // A preread value that arrives within 85 ms of the SAM's question is written at once.
    r->deliver(hexFrame("0a0b04", 2));
    QCOMPARE(samv->phase(), 4);
    f.send(envelope("peer", obj({{"type", "PREREAD"}, {"samvID", 33}, {"4", QString(p4.toHex())}})));
    QCOMPARE(r->written.last(), p4);

    // 200 ms later and no repeat: it waits for the SAM's next frame of that phase.
    r->deliver(hexFrame("0a0b05", 2));
    // The wait must be longer than the 85 ms in which a late value is still written, and shorter
    // than the 400 ms of bindMaxTime, after which the client would be released.
    QTest::qWait(200);
    const int before = r->written.size();
    f.send(envelope("peer", obj({{"type", "PREREAD"}, {"samvID", 33}, {"5", QString(hexFrame("52aa05", 2).toHex())}})));
    QCOMPARE(r->written.size(), before);
    r->deliver(hexFrame("0a0b05", 2));  // the SAM asks again: the cache answers
    QCOMPARE(r->written.size(), before + 1);
    QCOMPARE(r->written.last(), hexFrame("52aa05", 2));

    // A preread value that is not one card frame is never written.
    r->deliver(hexFrame("0a0b06", 2));
    const int count = r->written.size();
    // The question was delivered just before, so an acceptable value would be written at once. The
    // two repeats that follow try the other way, through the cache.
    f.send(envelope("peer", obj({{"type", "PREREAD"}, {"samvID", 33}, {"6", QString(hexFrame("0912").toHex())}})));
    r->deliver(hexFrame("0a0b06", 2));
    r->deliver(hexFrame("0a0b06", 2));
    QCOMPARE(r->written.size(), count);
    // Nor one with other bytes after the frame; the zero filler of the reader's report, as cloud
    // clients pass the reader's frames on, is no such byte: the frame alone is written.
    r->deliver(hexFrame("0a0b07", 2));
    f.send(envelope("peer", obj({{"type", "PREREAD"}, {"samvID", 33}, {"7", QString((hexFrame("52aa07", 2) + "\x01").toHex())}})));
    r->deliver(hexFrame("0a0b07", 2));
    r->deliver(hexFrame("0a0b07", 2));
    QCOMPARE(r->written.size(), count);
    r->deliver(hexFrame("0a0b08", 2));
    // Zeros fill the frame up to 64 bytes. The check below compares with the bare frame, so the
    // filler must be cut off before writing.
    const QByteArray filled = hexFrame("52aa08", 2) + QByteArray(64 - hexFrame("52aa08", 2).size(), '\0');
    f.send(envelope("peer", obj({{"type", "PREREAD"}, {"samvID", 33}, {"8", QString(filled.toHex())}})));
    QCOMPARE(r->written.size(), count + 1);
    QCOMPARE(r->written.last(), hexFrame("52aa08", 2));
}

void TestSeparatedSam::bindTimeoutReleases()
{
    Fixture f;  // bindMaxTime 400 ms
    f.addReader(44);
    QVERIFY(f.waitReady(1));
    QCOMPARE(f.bindRelayed("sleepy"), 44u);
    SAMVDevice *samv = f.terminal->sharedSams().first();
    // A QPointer turns null when its object is deleted, which is how the test sees the release
    // without being told of it.
    QPointer<RemoteClient> client = samv->remoteClient();
    QVERIFY(client);
    QVERIFY(QTest::qWaitFor([&] { return client.isNull(); }, 5000));
    QVERIFY(LogCapture::count(" remote read card timeout") >= 1);
    QVERIFY(f.waitReady(1));
    QCOMPARE(f.bindRelayed("next"), 44u);
    // The statistics belong to the SAM and carry on from one client to the next: one binding for
    // sleepy, one for next.
    QCOMPARE(samv->statistics().value("bindCount").toInt(), 2);
}

void TestSeparatedSam::dataErrorReportedOnce()
{
    Fixture f;
    SimReader *r = f.addReader(45);
    QVERIFY(f.waitReady(1));
    QCOMPARE(f.bindRelayed("peer"), 45u);
    SAMVDevice *samv = f.terminal->sharedSams().first();
    f.send(envelope("peer", obj({{"type", "QORDEP"}, {"samvID", 45}, {"data", QString(hexFrame("3001").toHex())}})));
    f.server.sent.clear();
    // Two errors in a row from the reader must lead to one report and one count under 0x44.
    emit r->receiveDataError();
    emit r->receiveDataError();
    QVERIFY(QTest::qWaitFor([&] { return !f.server.withCmd("SEND_MESSAGE", "QORDEP").isEmpty(); }, 2000));
    // Leaves time for a second report to show up; the wait above ends with the first one.
    QTest::qWait(100);
    const auto sent = f.server.withCmd("SEND_MESSAGE", "QORDEP");
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.first().value("msg").toObject().value("data").toString(), QString("aaaaaa9669000400004440"));
    QCOMPARE(samv->statistics().value("0x44").toInt(), 1);
}

void TestSeparatedSam::removedReaderKeepsItsIdAndTakesItsClient()
{
    Fixture f;
    SimReader *r = f.addReader(46);
    QVERIFY(f.waitReady(1));
    QCOMPARE(f.terminal->getSamStatus().value("samv_total").toInt(), 1);
    QCOMPARE(f.bindDirect(), 46u);
    QPointer<RemoteClient> client = f.terminal->directClient(46);
    // The fixture keeps the SimReader alive, so this plays the unplugging as the terminal learns
    // of it, without deleting the reader object.
    f.terminal->onDeviceRemoved(r);
    QVERIFY(client.isNull());
    QVERIFY(f.terminal->statusTimerRemaining() <= 10);
    const QJsonObject status = f.terminal->getSamStatus();
    // A SAM whose number was once read stays in the report after its reader is gone, with state
    // -1, so the server can see which one is missing.
    QCOMPARE(status.value("samv_total").toInt(), 1);
    const QJsonObject entry = status.value("samv_status").toArray().first().toObject();
    QCOMPARE(entry.value("peerName").toString(), QString("error!"));
    QCOMPARE(entry.value("state").toInt(), -1);
    QCOMPARE(entry.value("samvStr").toString(), QString("05-01-1-0000012345-0000000046"));
    // Frames for the gone SAM are refused.
    f.send(obj({{"cmd", "READ_CARD"}, {"samvID", 46}, {"clientToken", kToken}, {"data", QString(hexFrame("3001").toHex())}}));
    QCOMPARE(f.last().value("resultCode").toInt(), 103);
}

void TestSeparatedSam::statusRequestsCoalesce()
{
    // The delays are the table's scaled up, so that a loaded machine cannot let one run out
    // between two calls.
    Fixture f;
    // An earlier deadline wins: 10000 replaces the pending 20000, and a later request for 20000
    // does not push it back. A negative delay cancels the pending report, and the remaining time
    // then reads -1.
    f.terminal->sendStatusToAllCMSDuration(20000);
    f.terminal->sendStatusToAllCMSDuration(10000);
    QVERIFY(f.terminal->statusTimerRemaining() <= 10000);
    f.terminal->sendStatusToAllCMSDuration(20000);
    QVERIFY(f.terminal->statusTimerRemaining() <= 10000);
    f.terminal->sendStatusToAllCMSDuration(-1);
    QCOMPARE(f.terminal->statusTimerRemaining(), -1);
    f.terminal->sendStatusToAllCMSDuration(0);
    f.terminal->sendStatusToAllCMSDuration(20000);
    // A delay of 0 must not leave a timer behind. If it did, the request for 20000 would lose to
    // the shorter one and the remaining time could not be above 10000.
    QVERIFY(f.terminal->statusTimerRemaining() > 10000);
}

void TestSeparatedSam::pingAnsweredOnItsConnection()
{
    Fixture f;
    f.addReader(47);
    QVERIFY(f.waitReady(1));
    // Cancels the report still pending from the start-up, so that the timer check at the end tells
    // whether PING has scheduled one. It must not: the status is the direct reply.
    f.terminal->sendStatusToAllCMSDuration(-1);
    f.send(obj({{"cmd", "PING"}}));
    const QJsonObject status = f.last();
    QCOMPARE(status.value("cmd").toString(), QString("SEND_STATUS"));
    QCOMPARE(status.value("samv_total").toInt(), 1);
    QCOMPARE(status.value("samv_free").toInt(), 1);
    const QJsonObject entry = status.value("samv_status").toArray().first().toObject();
    QCOMPARE(entry.value("samvNumber").toInt(), 47);
    QCOMPARE(entry.value("peerName").toString(), QString());
    QCOMPARE(entry.value("version").toString(), QString("DU8000(RER)_SIM"));
    QCOMPARE(f.terminal->statusTimerRemaining(), -1);
}

void TestSeparatedSam::getSamvServerAnswered()
{
    Fixture f;
    f.send(obj({{"cmd", "SEND_GETSAMVSERVER"}, {"extra", 5}}));
    const QJsonObject reply = f.last();
    QCOMPARE(reply.value("cmd").toString(), QString("RESP_GETSAMVSERVER"));
    QCOMPARE(reply.value("deviceTocken").toString(), QString(kSession));
    QCOMPARE(reply.value("resultCode").toInt(-1), 0);
    // The reply gives back members of the request that the terminal does not know.
    QCOMPARE(reply.value("extra").toInt(), 5);
    QVERIFY(reply.contains("deviceMac"));
}

void TestSeparatedSam::restartEndsTheLoopWith773()
{
    Fixture f;
    // The restart makes the terminal delete itself, so the fixture must give up ownership first or
    // it would be deleted twice. The fixture's own reset() then finds an empty pointer.
    QPointer<SeparatedSAM> terminal = f.terminal.release();
    QEventLoop loop;
    // Posted with a delay of 0 so that it runs inside loop.exec(): the exit code can only end a
    // loop that is already running. The references it captures stay valid, as exec() does not
    // return before.
    QTimer::singleShot(0, [&] { terminal->handleServerMessage(obj({{"cmd", "CONTROL"}, {"action", "restart"}}), &f.server); });
    QCOMPARE(loop.exec(), 773);
    // A deferred delete is carried out by an event loop, and none runs any more at this point, so
    // the event is delivered by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(terminal.isNull());
    QVERIFY(LogCapture::count("773") >= 1);
}

void TestSeparatedSam::unknownMessagesOnlyLogged()
{
    Fixture f;
    f.addReader(48);
    QVERIFY(f.waitReady(1));
    f.server.sent.clear();
    f.send(QJsonObject());
    f.send(obj({{"cmd", "FORMAT_DISK"}}));
    f.send(envelope("peer", obj({{"type", "SELF_DESTRUCT"}})));
    f.send(obj({{"cmd", "CONTROL"}, {"action", "dance"}}));
    f.send(obj({{"cmd", "CONTROL"}, {"action", "update"}, {"updateUrl", "http://user:pw@example.invalid/x.exe"}}));
    // The two are the empty object and FORMAT_DISK. The unknown CONTROL action is not logged with
    // this text, and SELF_DESTRUCT is counted on the next line, since its cmd is known and its
    // inner type is not.
    QCOMPARE(LogCapture::count("not process cmd "), 2);
    QCOMPARE(LogCapture::count("can not process msg type "), 1);
    // "update" downloads nothing and reports the status at once.
    QCOMPARE(f.server.sent.size(), 0 + f.server.withCmd("SEND_STATUS").size());
    // The update address contains a user name and password, which must not reach the log.
    QCOMPARE(LogCapture::count("pw@"), 0);
    f.send(obj({{"cmd", "CONTROL"}, {"action", "check"}}));
    QCOMPARE(f.terminal->sharedSams().first()->localQuery(), 17);
}

void TestSeparatedSam::logsHoldNoSecrets()
{
    Fixture f;
    SimReader *r = f.addReader(49);
    QVERIFY(f.waitReady(1));
    // Answers the read command straight away with a final result, so the direct read runs to its
    // end without a card question and the log covers a complete read.
    r->sim.setHandler([](readersim::ReaderSimulator &sim, const readersim::Request &req) {
        if (req.kind != readersim::Request::Kind::SamModule || (req.command >> 8) != 0x30)
            return false;
        sim.emitFrame(samtest::toBytes(QByteArray::fromHex("000090")), 1);
        return true;
    });
    f.send(obj({{"cmd", "RESP_LOGIN"}, {"resultCode", 0}, {"sessionToken", "sess-secret-991"}}));
    f.bindDirect("tok-secret-551");
    // Refused for its token, so it yields the first of the two READ_RESULT messages awaited below.
    // The successful read yields the second, which is why last() is checked for code 0.
    f.send(obj({{"cmd", "READ_CARD"}, {"samvID", 49}, {"clientToken", "wrong-secret-112"}, {"data", "zz"}}));
    f.send(obj({{"cmd", "READ_CARD"}, {"samvID", 49}, {"clientToken", "tok-secret-551"}, {"data", QString(hexFrame("3001").toHex())}}));
    f.send(envelope("peer-secret-311", obj({{"type", "QORDEP"}, {"samvID", 49}})));
    f.send(envelope("peer-secret-311", obj({{"type", "BINDSAMV"}})));
    QVERIFY(QTest::qWaitFor([&] { return f.server.withCmd("READ_RESULT").size() == 2; }, 5000));
    QCOMPARE(f.server.withCmd("READ_RESULT").last().value("resultCode").toInt(-1), 0);
    // The tokens and the peer name used here all contain the word secret, so one search finds any
    // of them. The key is looked for in both spellings, as hexadecimal text can be written with
    // small or capital letters.
    for (const QString &secret : {QString("secret"), QString(kKey.toHex()), QString(kKey.toHex().toUpper())})
        QCOMPARE(LogCapture::count(secret), 0);
}

// Creates a QCoreApplication without a GUI, which the timers, the event loops and the deferred
// delete in these tests depend on.
QTEST_GUILESS_MAIN(TestSeparatedSam)
#include "tst_separatedsam.moc"
