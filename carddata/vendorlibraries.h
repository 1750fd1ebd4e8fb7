#pragma once

// The process-wide binding of the outside libraries reached by file and entry-point name: the
// vendor ID-card library sdtapi (libsdtapi.so where the program's libraries are, or the copy a desktop program
// carries as the resource ":/idcard/sdtapi.dll", loaded from memory), the vendor photo library
// GetInfo (resource ":/idcard/GetInfo.dll" only) and photodec (libwlt.so, file only).
//
// Every entry point starts null (unbound) and is set by the resolvers below; users test it for
// null before each call. The slots are atomic, so any thread may read them while another binds.
// A failed binding leaves what it could bind and is tried again by the next user, except that
// once the in-memory sdtapi module exists resolveSdtapiFromQrc answers true without binding
// again. Libraries stay loaded for the rest of the run, except a GetInfo copy without GetBmp.
// The resolvers of one library never run at the same time (one lock per library).

#include <QByteArray>

#include <atomic>

// The vendor's entry points with the argument lists the programs use; every result is a 32-bit
// integer, 0x90 success (0x9F for the card search).
typedef int (*SdtOpenPortFn)(int port);
typedef int (*SdtClosePortFn)(int port);
typedef int (*SdtGetSAMStatusFn)(int port, int ifOpen);
typedef int (*SdtGetSAMIDFn)(int port, unsigned char *samId, int ifOpen);
typedef int (*SdtGetSAMIDToStrFn)(int port, char *samId, int ifOpen);
typedef int (*SdtResetSAMFn)(int port, int ifOpen);
typedef int (*SdtStartFindIDCardFn)(int port, unsigned char *manageInfo, int ifOpen);
typedef int (*SdtSelectIDCardFn)(int port, unsigned char *manageInfo, int ifOpen);
typedef int (*SdtReadBaseMsgFn)(int port, unsigned char *text, unsigned int *textLength,
                                unsigned char *photo, unsigned int *photoLength, int ifOpen);
typedef int (*SdtReadBaseFPMsgFn)(int port, unsigned char *text, unsigned int *textLength,
                                  unsigned char *photo, unsigned int *photoLength,
                                  unsigned char *fingerprint, unsigned int *fingerprintLength, int ifOpen);
typedef int (*SdtReadBaseMsgToFileFn)(int port, char *textFile, unsigned int *textLength,
                                      char *photoFile, unsigned int *photoLength, int ifOpen);
typedef int (*SdtReadBaseFPMsgToFileFn)(int port, char *textFile, unsigned int *textLength,
                                        char *photoFile, unsigned int *photoLength,
                                        char *fingerprintFile, unsigned int *fingerprintLength, int ifOpen);
// GetBmp("zp.wlt", 2) returns 1 once it has written "zp.bmp".
typedef int (*GetBmpFn)(const char *file, int mode);
// photodec's unpack(record, 38556-byte output, flag) returns 1 on success.
typedef int (*WltUnpackFn)(const char *src, char *dst, int flag);

extern std::atomic<SdtOpenPortFn> sdtOpenPort;
extern std::atomic<SdtClosePortFn> sdtClosePort;
extern std::atomic<SdtGetSAMStatusFn> sdtGetSAMStatus;
extern std::atomic<SdtGetSAMIDFn> sdtGetSAMID;
extern std::atomic<SdtGetSAMIDToStrFn> sdtGetSAMIDToStr;
extern std::atomic<SdtResetSAMFn> sdtResetSAM;
extern std::atomic<SdtStartFindIDCardFn> sdtStartFindIDCard;
extern std::atomic<SdtSelectIDCardFn> sdtSelectIDCard;
extern std::atomic<SdtReadBaseMsgFn> sdtReadBaseMsg;
extern std::atomic<SdtReadBaseFPMsgFn> sdtReadBaseFPMsg;
extern std::atomic<SdtReadBaseMsgToFileFn> sdtReadBaseMsgToFile;
extern std::atomic<SdtReadBaseFPMsgToFileFn> sdtReadBaseFPMsgToFile;
extern std::atomic<GetBmpFn> getBmp;
extern std::atomic<WltUnpackFn> wltUnpack;

// The Linux names of the library files ("sdtapi.dll", "wlt.dll").
inline constexpr const char *kSdtapiFileName = "libsdtapi.so";
inline constexpr const char *kWltFileName = "libwlt.so";

// Binds the twelve SDT_ entry points from the library file at `path`, in a fixed order, stopping
// at the first name that is missing (those before it stay bound).
bool resolveSdtapiFromLibrary(const char *path);

// Binds ten SDT_ entry points (not the two ...ToFile ones) from ":/idcard/sdtapi.dll" through the
// in-memory loader.
bool resolveSdtapiFromQrc();

// Binds GetBmp from ":/idcard/GetInfo.dll"; a copy without GetBmp is unloaded again.
bool resolveGetBmpFromQrc();

// Unloads the in-memory GetInfo module and drops its bytes.
void freeGetInfoModule();

// Binds unpack from the photodec file at `path`.
bool resolveWltFromLibrary(const char *path);

// The path of the vendor library file where the program's libraries are (os::findLibrary; the
// program's own directory when it is in none), in the local 8-bit encoding, as the vendor-SDK
// device binds it.
QByteArray sdtapiLibraryPath();
