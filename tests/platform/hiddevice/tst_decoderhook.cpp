#include "platform/decoderhook.h"

#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>

// The current cloud decoder as the HID device reads it; decoders come and go on other threads.
class TestDecoderHook : public QObject {
    Q_OBJECT

private slots:
    void currentDecoderFollowsRegistrations();
    void readersNeverSeeADestroyedDecoder();
};

void TestDecoderHook::currentDecoderFollowsRegistrations()
{
    int step = -1;
    QVERIFY(!currentDecoderStep(&step));
    QCOMPARE(step, -1);

    int first = 0, second = 0;
    registerCurrentDecoder(&first, [] { return 9; });
    QVERIFY(currentDecoderStep(&step));
    QCOMPARE(step, 9);

    // The newest decoder is current; the older one going away leaves it so.
    registerCurrentDecoder(&second, [] { return 31; });
    unregisterCurrentDecoder(&first);
    QVERIFY(currentDecoderStep(&step));
    QCOMPARE(step, 31);

    unregisterCurrentDecoder(&second);
    QVERIFY(!currentDecoderStep(&step));
    // Without a counter nothing is current.
    registerCurrentDecoder(&first, nullptr);
    QVERIFY(!currentDecoderStep(&step));
}

// A decoder unregisters itself in its destructor; a reader on another thread calls its counter
// only while it is registered (AddressSanitizer reports the other case).
void TestDecoderHook::readersNeverSeeADestroyedDecoder()
{
    struct Decoder {
        std::atomic<int> samCount{0};
        Decoder()
        {
            registerCurrentDecoder(this, [this] { return samCount.load(); });
        }
        ~Decoder() { unregisterCurrentDecoder(this); }
    };
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    QThread *reader = QThread::create([&] {
        while (!stop) {
            int step = 0;
            if (currentDecoderStep(&step)) {
                QVERIFY(step >= 0 && step < 45);
                ++reads;
            }
        }
    });
    reader->start();
    // Until the reader has seen decoders a good number of times (bounded for a starved thread).
    for (int i = 0; i < 2000 || (reads < 100 && i < 2000000); ++i) {
        auto decoder = std::make_unique<Decoder>();
        decoder->samCount = i % 45;
    }
    stop = true;
    reader->wait();
    delete reader;
    QVERIFY(reads > 0);
    int step = 0;
    QVERIFY(!currentDecoderStep(&step));
}

QTEST_GUILESS_MAIN(TestDecoderHook)
#include "tst_decoderhook.moc"
