// The exported signature-pad interface of inkpad (installed as libVontra_Sign.so). The version
// script exports exactly these twelve entry points.

#include "inkdevice.h"
#include "inkreader.h"
#include "pads/signpad.h"

#include <cstring>

// extern "C" keeps the names unmangled, so a host can find them with dlsym; the attribute exports
// them even when the build hides symbols by default.
#define INKPAD_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const char *errorText(int code)
{
    switch (code) {
    case 1:
    case 2: return "设备没有正确连接到电脑";
    case 3: return "系统资源错误";
    default: return "未知的错误";
    }
}

}  // namespace

INKPAD_EXPORT int32_t OpenDevice()
{
    return inkpad::OpenDevice();
}

INKPAD_EXPORT int32_t GetDeviceInfo(DeviceInfo *info)
{
    return inkpad::GetDeviceInfo(info);
}

INKPAD_EXPORT int32_t CloseDevice()
{
    return inkpad::CloseDevice();
}

// text must have room for 256 bytes, all of which are written; the last stays NUL. Codes without a
// text of their own, 0 included, get the default one.
INKPAD_EXPORT int32_t GetErrorMessage(int32_t code, char *text)
{
    if (text) {
        const char *t = errorText(code);
        std::memset(text, 0, 256);
        std::strncpy(text, t, 255);
    }
    return 0;
}

INKPAD_EXPORT int32_t GetDeviceStatus()
{
    return inkpad::GetDeviceStatus();
}

// Accepted and dropped: the callback is not stored, so the host gets no status calls.
INKPAD_EXPORT int32_t RegisterDeviceStatusCallBack(DeviceStatusCallBack)
{
    return 0;
}

INKPAD_EXPORT int32_t UnregisterDeviceStatusCallBack(DeviceStatusCallBack)
{
    return 0;
}

INKPAD_EXPORT int32_t RegisterTouchInfoCallBack(TouchInfoCallBack callback)
{
    return inkpad::RegisterTouchInfoCallBack(callback);
}

// The argument is ignored, since at most one registration is in place.
INKPAD_EXPORT int32_t UnregisterTouchInfoCallBack(TouchInfoCallBack)
{
    return inkpad::UnregisterTouchInfoCallBack();
}

INKPAD_EXPORT int32_t SetCmdToDevice(int32_t)
{
    return 0;
}

INKPAD_EXPORT int32_t SetStringToDevice(int32_t)
{
    return 0;
}

INKPAD_EXPORT int32_t SetButtonPosition(int32_t)
{
    return 0;
}
