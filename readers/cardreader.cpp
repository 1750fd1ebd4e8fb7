/*
 * Gives a card reader the behaviour it has before a subclass overrides anything: card operations
 * answer with an empty string or a DeviceNotSupport reply, while parameters, version, error texts
 * and reply JSON are handled in full. Parameter text goes through paramMap into the virtual
 * setParam, so a subclass gets the values first. Replies are built as JSON objects and turned into
 * text by replyText, with the message taken from errorText except in getReaderInfo.
 */
#include "readers/cardreader.h"

#include "platform/logsetup.h"
#include "platform/profile.h"
#include "platform/zvdevice.h"

#include <QHash>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QtDebug>

CardReader::CardReader(ZVDevice *device, QObject *parent)
    : QObject(parent), device(device)
{
    // Asked once and kept, because getReaderVersion answers from this copy unless the Service
    // profile is active. A null device leaves the version empty.
    if (device)
        readerVersion = device->version();
}

CardReader::CardReader(QObject *parent) : QObject(parent) {}

CardReader::~CardReader()
{
    qInfo() << "delete card reader start";
}

void CardReader::setParam(const QVariantMap &map)
{
    // Merges into what earlier calls stored: a key missing from the map keeps its old value, a
    // repeated one is overwritten. continueRead also gets a typed copy, 0 when the value does not
    // convert to a number.
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        if (it.key() == QLatin1String("continueRead"))
            continueRead = it.value().toInt();
        params.insert(it.key(), it.value());
    }
}

QString CardReader::getReaderVersion()
{
    qInfo().noquote() << "CardReader::getReaderVersion " << readerVersion;
    // The device is asked again only under the Service profile; that fresh answer is returned but
    // not stored, so it may differ from the version logged above.
    if (profile() != Profile::Service || !device)
        return readerVersion;
    return device->version();
}

QString CardReader::readICCID()
{
    return QString();
}

QString CardReader::readIMSI()
{
    return QString();
}

QString CardReader::sendApduList(const QString &)
{
    return QString();
}

QString CardReader::getCardDn()
{
    return QString();
}

void CardReader::notifyReadSuccess() {}

// Opens nothing, ignores the parameter and answers 0; a reader with a device of its own to open
// has to override this.
int CardReader::openDevice(const QString &)
{
    return 0;
}

int CardReader::closeDevice()
{
    // The pointer stays set after closing, and the answer is 0 with or without a device.
    if (device)
        device->closeDevice();
    return 0;
}

QString CardReader::errorText(int code)
{
    // Built on the first call and only read afterwards. A code without an entry, such as
    // WriteTimeout (4), falls through to the last line and becomes 未定义错误：4.
    static const QHash<int, QString> texts{
        {0, QStringLiteral("0")},
        {1, QStringLiteral("端口打开失败")},
        {2, QStringLiteral("接收超时")},
        {3, QStringLiteral("数据传输错误")},
        {6, QStringLiteral("wlt数据解码失败")},
        {7, QStringLiteral("连接服务器失败")},
        {8, QStringLiteral("参数错误")},
        {9, QStringLiteral("打开文件失败")},
        {16, QStringLiteral("检验和错误")},
        {17, QStringLiteral("数据的长度错")},
        {33, QStringLiteral("命令错误")},
        {36, QStringLiteral("无法识别的错误")},
        {50, QStringLiteral("机具认证卡失败")},
        {51, QStringLiteral("信息验证失败")},
        {64, QStringLiteral("错误的卡")},
        {65, QStringLiteral("读卡失败")},
        {71, QStringLiteral("取随机数失败")},
        {97, QStringLiteral("SAM_A返回数据超时")},
        {105, QStringLiteral("远程获取samv失败")},
        {113, QStringLiteral("sim卡未插入")},
        {114, QStringLiteral("sim卡插入但不识别")},
        {116, QStringLiteral("sim卡插入但还未初始化")},
        {117, QStringLiteral("读卡失败")},
        {118, QStringLiteral("写卡失败")},
        {128, QStringLiteral("找卡失败-身份证未放置或已读取")},
        {129, QStringLiteral("选卡失败")},
        {144, QStringLiteral("操作成功")},
        {145, QStringLiteral("居民身份证中无此项内容")},
        {161, QStringLiteral("端口已打开")},
        {162, QStringLiteral("加解密失败")},
        {163, QStringLiteral("不支持的设备")},
        {164, QStringLiteral("设备忙")},
        {167, QStringLiteral("不支持的方法")},
        {177, QStringLiteral("预读取错误")},
        {178, QStringLiteral("登录服务器失败")},
        {179, QStringLiteral("信号量错误")},
        {180, QStringLiteral("状态错误")},
        {255, QStringLiteral("通用错误")},
    };
    // Must come before the lookup, since 163 has an entry of its own that would otherwise be used
    // on the desktop too.
    if (code == DeviceNotSupport && profile() != Profile::Service)
        return QStringLiteral("等待设备插入");
    const auto it = texts.constFind(code);
    if (it != texts.constEnd())
        return it.value();
    return QStringLiteral("未定义错误：%1").arg(code);
}

QString CardReader::replyText(const QJsonObject &reply, bool compact)
{
    return QString::fromUtf8(
        QJsonDocument(reply).toJson(compact ? QJsonDocument::Compact : QJsonDocument::Indented));
}

QString CardReader::resultReply(int code)
{
    QJsonObject reply;
    reply.insert(QStringLiteral("result"), code);
    reply.insert(QStringLiteral("errorMsg"), errorText(code));
    return replyText(reply);
}

bool CardReader::paramMap(const QString &param, QVariantMap *map)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(param.toUtf8(), &error);
    // A JSON array parses without an error, hence the separate object test. On success the
    // caller's map is replaced, not merged.
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return false;
    *map = doc.object().toVariantMap();
    return true;
}

QString CardReader::syncReadIDCard(QString param)
{
    qInfo().noquote() << "syncReadIDCard start " << maskedParam(param);
    QVariantMap map;
    // Parameters are stored even though the read is refused; text that does not parse is ignored
    // and does not change the reply.
    if (paramMap(param, &map))
        setParam(map);
    return resultReply(DeviceNotSupport);
}

QString CardReader::syncReadCard()
{
    qInfo() << "syncReadCard start ";
    return resultReply(DeviceNotSupport);
}

QString CardReader::getReaderInfo(QString)
{
    QJsonObject reply;
    reply.insert(QStringLiteral("errorMsg"), QStringLiteral("0"));
    // The name is empty without a device; the reply still reports result 0.
    reply.insert(QStringLiteral("readerParam"), device ? device->deviceName() : QString());
    reply.insert(QStringLiteral("readerVersion"), getReaderVersion());
    reply.insert(QStringLiteral("result"), 0);
    return replyText(reply, true);
}

QString CardReader::readCardNo(QString param)
{
    QVariantMap map;
    if (paramMap(param, &map))
        setParam(map);
    return resultReply(DeviceNotSupport);
}

CardReader *CardReader::createReader(int, QString)
{
    return nullptr;
}

QString maskedParam(const QString &param)
{
    QJsonParseError error;
    QJsonDocument doc = QJsonDocument::fromJson(param.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        // Text that is not a JSON object is not applied; it may still hold a secret, so only its
        // length is shown.
        return param.isEmpty() ? param : QStringLiteral("<%1 characters, not a JSON object>").arg(param.size());
    }
    // Secrets at any depth, personal values below level 6, at most a client message's length.
    return clientMessage(QString::fromUtf8(doc.toJson(QJsonDocument::Compact)));
}
