#pragma once

// The in-memory library loader: a shared library held in a byte array (a Qt resource, say) is
// loaded into the process without being written to a file on disk.
//
// On Linux the image is an ELF shared object of the process's own class and machine. The loader
// checks its headers and the tables the dynamic linker will read against the buffer, copies it
// into an anonymous, sealed memory file (memfd_create) and hands that file's descriptor to the
// dynamic linker (dlopen of /proc/self/fd/N), which maps it, applies its relocations, resolves its
// imports and runs its constructors, as it would for a library file. Nothing of the image is ever
// written to a file system.
//
// Failures return null and leave one of the codes below in the loader's last-error value
// (lastError(), per thread, as the platform's last-error value is on Windows):
//   ERROR_INVALID_DATA   13    the buffer ends before a header, table or segment it must hold
//   ERROR_OUTOFMEMORY    14    no memory (or memory file) for the image or the module record
//   ERROR_MOD_NOT_FOUND  126   a library the image needs (DT_NEEDED) did not load
//   ERROR_PROC_NOT_FOUND 127   a symbol the image needs is nowhere; a lookup found no such export
//   ERROR_BAD_EXE_FORMAT 193   not an ELF shared object for this process (class, byte order,
//                              machine, type), inconsistent tables, or refused by the linker
//   ERROR_DLL_INIT_FAILED 1114 kept for callers that test it; the dynamic linker gives a library's
//                              constructors no way to refuse the load, so the loader never sets it
//
// Imports. The dynamic linker resolves the image's imports itself; the callbacks of
// LoadFromMemoryEx act before it does. For every library the image names as needed, in the
// image's order, the load callback is asked for a handle (the default opens it with dlopen); a
// null handle refuses the load with 126, so a caller can veto or pre-load dependencies. Then
// every undefined, non-weak symbol of the image must be found by the symbol callback in one of
// those handles or be defined in the process's global scope; one that is not refuses the load
// with 127 before the linker is asked. The symbol callback can thus confirm or refuse what the
// image imports, but it cannot redirect an import to an address of its choosing: the linker
// binds every import by its own search. The handles are released through the free callback,
// each once, when the module is freed or the load fails.
//
// Exports. GetProcFromMemory looks names up in the image's dynamic symbol table in table order,
// ignoring letter case, as Windows does for exports; ELF has no ordinals, so a value up to 0xFFFF
// in place of a name is the position of a defined function in that order, counting from 1.
//
// No lock: a load, a lookup and an unload of one module must not overlap. The image's
// constructors and destructors run on the thread that loads or frees it.

#include <cstddef>

namespace os {

enum MemoryModuleError : int {
    ERROR_INVALID_DATA = 13,
    ERROR_OUTOFMEMORY = 14,
    ERROR_MOD_NOT_FOUND = 126,
    ERROR_PROC_NOT_FOUND = 127,
    ERROR_BAD_EXE_FORMAT = 193,
    ERROR_DLL_INIT_FAILED = 1114,
};

// The calling thread's last-error value, as the loader left it (0 when nothing failed yet).
int lastError();
void setLastError(int code);

} // namespace os

struct MemoryModule;
typedef MemoryModule *HMEMORYMODULE;

// Handle of a library loaded for an image's imports, as the load callback returned it.
typedef void *LibraryHandle;
typedef LibraryHandle (*LoadLibraryCallback)(const char *name, void *callbackData);
typedef void *(*GetSymbolCallback)(LibraryHandle library, const char *name, void *callbackData);
typedef void (*FreeLibraryCallback)(LibraryHandle library, void *callbackData);

// LoadFromMemoryEx with the dynamic linker's own calls (dlopen, dlsym, dlclose).
HMEMORYMODULE LoadFromMemory(const void *data, size_t size);

HMEMORYMODULE LoadFromMemoryEx(const void *data, size_t size, LoadLibraryCallback loadLibrary,
                               GetSymbolCallback getSymbol, FreeLibraryCallback freeLibrary,
                               void *callbackData);

// The address of an exported symbol, or null with ERROR_PROC_NOT_FOUND. `name` is a function
// name, or, when its value is at most 0xFFFF, an ordinal (see above).
void *GetProcFromMemory(HMEMORYMODULE module, const char *name);

// What LoadFromMemory checks before the dynamic linker sees an image, on its own: 0 when the
// headers and tables lie inside the buffer and describe a library for this process, else
// ERROR_INVALID_DATA or ERROR_BAD_EXE_FORMAT. Loads and runs nothing.
int checkMemoryModuleImage(const void *data, size_t size);

// Unloads the image and releases the libraries loaded for it; null is accepted and ignored.
void FreeFromMemory(HMEMORYMODULE module);
