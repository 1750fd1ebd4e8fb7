// The exported signature-pad interface of penpad (installed as libVontra_Sign.so). The version
// script exports exactly these eleven entry points. Every entry point but GetErrorMessage first
// makes sure the worker runs; the worker reads the pad until the library is unloaded, when the
// manager's destructor stops and joins it.

#include "devinterface.h"
#include "hiddevmgr.h"
#include "pads/signpad.h"

#include <cstring>

#define PENPAD_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The error table: 512-byte texts in GBK, ended by a row with code 0.
struct ErrorRow {
    int32_t code;
    char text[512];
};

const ErrorRow kErrors[] = {
    {-1, "\xC9\xE8\xB1\xB8\xB2\xBB\xB4\xE6\xD4\xDA\xA3\xA1"},                  // 设备不存在！
    {-2, "\xCE\xDE\xD0\xA7\xB5\xC4\xD6\xB8\xD5\xEB\xA3\xA1"},                  // 无效的指针！
    {-3, "\xC9\xE8\xB1\xB8\xC0\xE0\xD0\xCD\xB4\xED\xCE\xF3\xA3\xA1"},          // 设备类型错误！
    {431001, "\xC9\xE8\xB1\xB8\xB9\xCA\xD5\xCF"},                              // 设备故障
    {431006, "\xC9\xE8\xB1\xB8\xB4\xF2\xBF\xAA\xCA\xA7\xB0\xDC"},              // 设备打开失败
    {431005, "\xCA\xFD\xBE\xDD\xBD\xD3\xCA\xD5\xD2\xEC\xB3\xA3"},              // 数据接收异常
    {0, ""},
};

// Constructed in this order and destroyed in the reverse one: the manager stops its worker
// before the callback lists go.
penpad::CDevInterface g_interface;
penpad::CHIDDevMgr g_manager(g_interface);

}  // namespace

PENPAD_EXPORT int32_t GetDeviceStatus()
{
    g_manager.EnsureRunning();
    return g_manager.Status();
}

PENPAD_EXPORT int32_t GetDeviceInfo(DeviceInfo *info)
{
    g_manager.EnsureRunning();
    return g_manager.GetDeviceInfo(info);
}

PENPAD_EXPORT int32_t GetScreenDeviceInfo(int32_t)
{
    g_manager.EnsureRunning();
    return penpad::kNotSupported;
}

PENPAD_EXPORT int32_t RegisterDeviceStatusCallBack(DeviceStatusCallBack fn)
{
    g_manager.EnsureRunning();
    return g_interface.RegisterDeviceStatusCallBack(fn);
}

PENPAD_EXPORT int32_t UnregisterDeviceStatusCallBack(DeviceStatusCallBack fn)
{
    g_manager.EnsureRunning();
    return g_interface.UnregisterDeviceStatusCallBack(fn);
}

PENPAD_EXPORT int32_t RegisterTouchInfoCallBack(TouchInfoCallBack fn)
{
    g_manager.EnsureRunning();
    return g_interface.RegisterTouchInfoCallBack(fn);
}

PENPAD_EXPORT int32_t UnregisterTouchInfoCallBack(TouchInfoCallBack fn)
{
    g_manager.EnsureRunning();
    return g_interface.UnregisterTouchInfoCallBack(fn);
}

PENPAD_EXPORT int32_t GetErrorMessage(int32_t code, char *text)
{
    if (!text)
        return 0;
    for (const ErrorRow *row = kErrors; row->code != 0; ++row) {
        if (row->code == code) {
            std::memcpy(text, row->text, sizeof row->text);
            break;
        }
    }
    return 0;
}

PENPAD_EXPORT int32_t SetCmdToDevice(int32_t)
{
    g_manager.EnsureRunning();
    return penpad::kNotSupported;
}

PENPAD_EXPORT int32_t SetStringToDevice(int32_t, int32_t, int32_t, int32_t, int32_t)
{
    g_manager.EnsureRunning();
    return penpad::kNotSupported;
}

PENPAD_EXPORT int32_t SetButtonPosition(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t)
{
    g_manager.EnsureRunning();
    return penpad::kNotSupported;
}
