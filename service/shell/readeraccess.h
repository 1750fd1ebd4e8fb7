#pragma once

// Which reader WebSocket commands and HTTP paths reach a reader, and how each one says "device
// busy".
//
// A card, passport or network identity read waits for the reader inside a nested event loop of
// the application thread, so every other command of every reader client is dispatched while it
// waits; HTTP requests run beside it on threads of their own. A request that wrote to the reader
// then would put its frames between the read's. The two dispatchers therefore decide, from
// these tables alone, whether a request may run now: one that holds the reader for its whole run
// runs only while it holds the process-wide read-in-progress slot, and answers the busy object
// in its own members while another holds it, without touching the reader. Handlers never take
// the slot themselves.
//
// A command or path that is not in its table is taken to hold the reader: a new one is guarded
// until it is listed otherwise.

#include <cstring>

enum class ReaderUse {
    // Never writes to a reader.
    None,
    // Writes to a reader while it runs: holds the slot from dispatch until it has answered.
    Reader,
    // Writes to a reader beside a read (it has no busy answer): each of its
    // exchanges waits its turn at the device, within the request's own bound.
    Beside,
    // Hands its work to a thread of its own, which takes the slot when it reaches the reader;
    // refused at dispatch while a read holds the slot.
    ReaderLater,
    // Reaches a reader only while a Bluetooth reader is held (otherwise a PC/SC card): as
    // Reader then, as None otherwise.
    BluetoothReader,
};

// What a command checks before it asks for the slot, so that a command without its device
// answers "no device" rather than "busy".
enum class DeviceCheck {
    None,
    // A card reader (ReaderServer::getCardReader): "read_card_info"'s fixed text without one.
    CardReader,
    // The current device (ReaderServer::scanCode's check): the "设备未连接" object without one.
    CurrentDevice,
};

struct ReaderCommandAccess {
    const char *cmd;
    ReaderUse use;
    DeviceCheck check;
    // The busy answer is the command's reply object with `codeKey` 164 and `textKey` "设备忙".
    const char *codeKey;
    const char *textKey;
};

// Every command of the reader WebSocket, in the order in which the dispatcher compares them.
inline constexpr ReaderCommandAccess kReaderCommandAccess[] = {
    {"set_app_param", ReaderUse::None, DeviceCheck::None, "statuCode", "message"},
    {"read_card_info", ReaderUse::Reader, DeviceCheck::CardReader, "result", "errorMsg"},
    {"open_device", ReaderUse::None, DeviceCheck::None, "statuCode", "message"},
    {"close_device", ReaderUse::None, DeviceCheck::None, "statuCode", "message"},
    {"readICCID", ReaderUse::BluetoothReader, DeviceCheck::None, "result", "errorMsg"},
    {"scanCode", ReaderUse::Reader, DeviceCheck::CurrentDevice, "statuCode", "errorMsg"},
    {"VerifySIMID", ReaderUse::Reader, DeviceCheck::CurrentDevice, "statuCode", "errorMsg"},
    {"verifyNetIdCard", ReaderUse::Reader, DeviceCheck::CurrentDevice, "statuCode", "errorMsg"},
    {"record", ReaderUse::ReaderLater, DeviceCheck::CurrentDevice, "statuCode", "errorMsg"},
    // The recorder's file commands only open the device, and only while no read holds it.
    {"record_download", ReaderUse::None, DeviceCheck::None, "statuCode", "errorMsg"},
    {"record_getName", ReaderUse::None, DeviceCheck::None, "statuCode", "errorMsg"},
    {"record_clear", ReaderUse::None, DeviceCheck::None, "statuCode", "errorMsg"},
    {"record_test", ReaderUse::ReaderLater, DeviceCheck::CurrentDevice, "statuCode", "errorMsg"},
    {"readPassport", ReaderUse::Reader, DeviceCheck::None, "result", "message"},
    {"start_scan_ble", ReaderUse::None, DeviceCheck::None, "statuCode", "message"},
    {"stop_scan_ble", ReaderUse::None, DeviceCheck::None, "statuCode", "message"},
    {"get_ble_list", ReaderUse::None, DeviceCheck::None, "statuCode", "message"},
    // Both close the Bluetooth reader, which a read may be using.
    {"open_ble_device", ReaderUse::Reader, DeviceCheck::None, "statuCode", "message"},
    {"close_ble_device", ReaderUse::Reader, DeviceCheck::None, "statuCode", "message"},
    {"liveness_detection", ReaderUse::None, DeviceCheck::None, "statuCode", "message"},
};

// The entry for `cmd` (compared exactly); for a command not in the table, an entry that holds
// the reader and answers in "statuCode" and "errorMsg".
inline ReaderCommandAccess readerCommandAccess(const char *cmd)
{
    for (const ReaderCommandAccess &entry : kReaderCommandAccess) {
        if (std::strcmp(entry.cmd, cmd) == 0)
            return entry;
    }
    return {"", ReaderUse::Reader, DeviceCheck::None, "statuCode", "errorMsg"};
}

struct ReaderPathAccess {
    const char *path;
    ReaderUse use;
};

// Every path of the HTTP API but the static files, in the order in which the dispatcher tests
// them. The paths that hold the reader answer the busy object in their own reply form.
inline constexpr ReaderPathAccess kReaderPathAccess[] = {
    {"/readCardNo", ReaderUse::Beside},
    {"/readIDCard", ReaderUse::Reader},
    {"/getCardReaderList", ReaderUse::None},
    {"/wltUnpack", ReaderUse::None},
    {"/unpackwlt", ReaderUse::None},
    {"/getReaderInfo", ReaderUse::None},
    // The SIM and smart-card paths reach a reader only while a Bluetooth reader is held, and
    // then beside a read; otherwise a PC/SC card.
    {"/readICCID", ReaderUse::Beside},
    {"/writeIMSI", ReaderUse::Reader},
    {"/writeSMSC", ReaderUse::Reader},
    {"/readIMSI", ReaderUse::Beside},
    {"/SendVqApdu", ReaderUse::Beside},
    {"/readDev", ReaderUse::None},
    {"/listCard", ReaderUse::None},
    {"/api/readCard", ReaderUse::Reader},
    {"/readCard", ReaderUse::Reader},
    {"/api/device/ListCard", ReaderUse::None},
    {"/api/device/ConnectCard", ReaderUse::Beside},
    {"/api/device/TransmitCard", ReaderUse::Beside},
    {"/api/device/DisconnectCard", ReaderUse::Beside},
    {"/openVideo", ReaderUse::None},
    {"/takePhoto", ReaderUse::None},
    {"/closeVideo", ReaderUse::None},
    {"/openSign", ReaderUse::None},
    {"/getSign", ReaderUse::None},
};

// The use of `path` (compared exactly); for a path not in the table, Reader.
inline ReaderUse readerPathUse(const char *path)
{
    for (const ReaderPathAccess &entry : kReaderPathAccess) {
        if (std::strcmp(entry.path, path) == 0)
            return entry.use;
    }
    return ReaderUse::Reader;
}
