/*
 * Loads a shared object from a byte buffer and looks up its exports with the semantics of a
 * Windows module. The image's ELF tables are checked first, then its imports are loaded through
 * callbacks and its undefined symbols are searched for. Only then are the bytes written to an
 * anonymous memory file, which the dynamic linker opens by its /proc/self/fd path and maps itself.
 * The resulting MemoryModule owns the linker handle, the descriptor and the import handles until
 * FreeFromMemory(). Failures leave an error code in a per-thread variable.
 */
#include "os/memorymodule.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

namespace os {

namespace {
// One value per thread, so a failure on one thread does not overwrite another's code. Successful
// calls do not reset it; read it only after a call has failed.
thread_local int t_lastError = 0;
} // namespace

int lastError()
{
    return t_lastError;
}

void setLastError(int code)
{
    t_lastError = code;
}

} // namespace os

struct MemoryModule {
    void *handle = nullptr;  // the dynamic linker's handle of the image
    int fd = -1;             // the memory file the image was loaded from; open while loaded
    std::vector<LibraryHandle> importedLibraries;
    // The callbacks are kept because the imports must be released by the counterpart of the
    // function that loaded them. callbackData therefore has to stay valid until the module is
    // freed.
    LoadLibraryCallback loadLibrary = nullptr;
    GetSymbolCallback getSymbol = nullptr;
    FreeLibraryCallback freeLibrary = nullptr;
    void *callbackData = nullptr;
    std::vector<std::string> exports;    // defined dynamic symbols, in table order
    // Holds indexes into `exports`, so that vector must not be reordered or shortened once these
    // are filled.
    std::vector<size_t> functions;       // positions in `exports` of the functions (ordinals)
};

namespace {

using Ehdr = ElfW(Ehdr);
using Phdr = ElfW(Phdr);
using Shdr = ElfW(Shdr);
using Dyn = ElfW(Dyn);
using Sym = ElfW(Sym);
using Addr = ElfW(Addr);

#if defined(__x86_64__)
constexpr int kMachine = EM_X86_64;
#elif defined(__i386__)
constexpr int kMachine = EM_386;
#elif defined(__aarch64__)
constexpr int kMachine = EM_AARCH64;
#else
#error "the in-memory loader knows no ELF machine for this target"
#endif
#if __SIZEOF_POINTER__ == 8
// An ELF header states its word size and byte order; check() accepts only an image that matches
// this process in both.
constexpr unsigned char kClass = ELFCLASS64;
#else
constexpr unsigned char kClass = ELFCLASS32;
#endif
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char kData = ELFDATA2LSB;
#else
constexpr unsigned char kData = ELFDATA2MSB;
#endif

// More symbols than any library of ours carries by far; bounds the work a forged hash table asks.
constexpr uint64_t kMaxSymbols = 1u << 20;

// Whether [offset, offset + length) lies inside a buffer of `size` bytes, without overflow.
bool inside(uint64_t offset, uint64_t length, uint64_t size)
{
    // Subtracting instead of adding avoids wrap-around for huge offsets. With size 100, offset 90
    // and length 20, the first test passes and 20 <= 10 fails.
    return offset <= size && length <= size - offset;
}

// What the checks of an image found: the names the linker will look for and what it exports.
struct ImageTables {
    std::vector<std::string> needed;
    std::vector<std::string> undefined;  // undefined, non-weak symbols
    std::vector<std::string> exports;
    std::vector<size_t> functions;
};

// Borrows the buffer, which must outlive the reader. m_loads grows with each check(), so use one
// reader for one check.
class ImageReader {
public:
    ImageReader(const unsigned char *data, size_t size) : m_data(data), m_size(size) {}

    // 0 when the image is a shared object whose tables lie inside the buffer; else the error.
    int check(ImageTables &tables)
    {
        // The header copy below needs this many bytes. Here and in readSegments(), ranges running
        // past the buffer give ERROR_INVALID_DATA and contradictory contents give
        // ERROR_BAD_EXE_FORMAT.
        if (m_size < sizeof(Ehdr))
            return os::ERROR_INVALID_DATA;
        std::memcpy(&m_ehdr, m_data, sizeof m_ehdr);
        if (std::memcmp(m_ehdr.e_ident, ELFMAG, SELFMAG) != 0)
            return os::ERROR_BAD_EXE_FORMAT;
        if (m_ehdr.e_ident[EI_CLASS] != kClass || m_ehdr.e_ident[EI_DATA] != kData
            || m_ehdr.e_ident[EI_VERSION] != EV_CURRENT || m_ehdr.e_type != ET_DYN
            || m_ehdr.e_machine != kMachine || m_ehdr.e_phentsize != sizeof(Phdr) || m_ehdr.e_phnum == 0)
            return os::ERROR_BAD_EXE_FORMAT;
        // The count is widened to 64 bits before multiplying, so the product cannot overflow.
        if (!inside(m_ehdr.e_phoff, uint64_t(m_ehdr.e_phnum) * sizeof(Phdr), m_size))
            return os::ERROR_INVALID_DATA;
        // Section headers are optional in a loadable image. They are only bounds-checked here; the
        // later steps work from the program headers.
        if (m_ehdr.e_shoff != 0 && m_ehdr.e_shnum != 0) {
            if (m_ehdr.e_shentsize != sizeof(Shdr))
                return os::ERROR_BAD_EXE_FORMAT;
            if (!inside(m_ehdr.e_shoff, uint64_t(m_ehdr.e_shnum) * sizeof(Shdr), m_size))
                return os::ERROR_INVALID_DATA;
        }
        // Must run before readDynamic(), which needs m_dynamic and translates addresses through
        // m_loads.
        if (const int r = readSegments())
            return r;
        return readDynamic(tables);
    }

private:
    // Copies with memcpy because the offset may not be aligned for T. It does no bounds check:
    // each caller must have checked the range first.
    template <typename T> T at(uint64_t offset) const
    {
        T value;
        std::memcpy(&value, m_data + offset, sizeof value);
        return value;
    }

    int readSegments()
    {
        bool haveDynamic = false;
        for (int i = 0; i < m_ehdr.e_phnum; ++i) {
            const Phdr ph = at<Phdr>(m_ehdr.e_phoff + uint64_t(i) * sizeof(Phdr));
            if (ph.p_type == PT_LOAD) {
                if (!inside(ph.p_offset, ph.p_filesz, m_size))
                    return os::ERROR_INVALID_DATA;
                // Memory beyond the file bytes is zero-filled, so a segment may be larger in
                // memory than in the file but not the reverse.
                if (ph.p_filesz > ph.p_memsz)
                    return os::ERROR_BAD_EXE_FORMAT;
                // A mapping needs address and file offset to agree modulo the alignment, which
                // must be a power of two. For example vaddr 0x3df0 and offset 0x2df0 with
                // alignment 0x1000 both leave 0xdf0.
                if (ph.p_align > 1
                    && ((ph.p_align & (ph.p_align - 1)) != 0
                        || ph.p_vaddr % ph.p_align != ph.p_offset % ph.p_align))
                    return os::ERROR_BAD_EXE_FORMAT;
                m_loads.push_back(ph);
            } else if (ph.p_type == PT_DYNAMIC) {
                if (!inside(ph.p_offset, ph.p_filesz, m_size))
                    return os::ERROR_INVALID_DATA;
                m_dynamic = ph;
                haveDynamic = true;
            }
        }
        return m_loads.empty() || !haveDynamic ? os::ERROR_BAD_EXE_FORMAT : 0;
    }

    // The file offset of [vaddr, vaddr + length) when one loaded segment holds it in file bytes.
    bool fileOffset(uint64_t vaddr, uint64_t length, uint64_t &offset) const
    {
        for (const Phdr &ph : m_loads) {
            // Compares with p_filesz, not p_memsz, since zero-filled memory has no bytes in the
            // buffer. With a segment at vaddr 0x2000, offset 0x1000 and 0x500 file bytes, address
            // 0x2100 gives offset 0x1100.
            if (vaddr >= ph.p_vaddr && inside(vaddr - ph.p_vaddr, length, ph.p_filesz)) {
                offset = ph.p_offset + (vaddr - ph.p_vaddr);
                return true;
            }
        }
        return false;
    }

    // The NUL-terminated name at `index` in the string table, or false.
    bool name(uint64_t index, std::string &out) const
    {
        if (index >= m_strsz)
            return false;
        const char *begin = reinterpret_cast<const char *>(m_data + m_strtab + index);
        // The search stops at the end of the string table, so a name lacking its NUL is refused
        // instead of read past the table.
        const void *end = std::memchr(begin, 0, m_strsz - index);
        if (!end)
            return false;
        out.assign(begin, static_cast<const char *>(end));
        return true;
    }

    // The classic hash table starts with its bucket and chain counts, and it has one chain entry
    // per dynamic symbol, so the chain count is the symbol count.
    bool symbolCountFromHash(uint64_t vaddr, uint64_t &count) const
    {
        uint64_t off;
        if (!fileOffset(vaddr, 8, off))
            return false;
        count = at<uint32_t>(off + 4);  // nchain
        return true;
    }

    // The GNU hash table has no count: the highest symbol reached from a bucket, followed along
    // its chain to the entry that ends it, is the last one.
    bool symbolCountFromGnuHash(uint64_t vaddr, uint64_t &count) const
    {
        uint64_t off;
        if (!fileOffset(vaddr, 16, off))
            return false;
        const uint32_t nbuckets = at<uint32_t>(off);
        const uint32_t symoffset = at<uint32_t>(off + 4);
        const uint32_t bloomSize = at<uint32_t>(off + 8);
        // The buckets follow the 16-byte header and the Bloom filter, whose words are
        // pointer-sized.
        const uint64_t bucketsAt = vaddr + 16 + uint64_t(bloomSize) * sizeof(Addr);
        uint64_t buckets;
        if (!fileOffset(bucketsAt, uint64_t(nbuckets) * 4, buckets))
            return false;
        uint32_t last = 0;
        for (uint32_t i = 0; i < nbuckets; ++i)
            last = std::max(last, at<uint32_t>(buckets + uint64_t(i) * 4));
        // Empty buckets hold 0. If no bucket reaches symoffset, nothing is hashed and just the
        // symbols before symoffset exist.
        if (last < symoffset) {
            count = symoffset;
            return true;
        }
        const uint64_t chainAt = bucketsAt + uint64_t(nbuckets) * 4;
        // Chain entries start at symbol symoffset, and a set low bit ends a chain. With symoffset
        // 5 and last 8, entry 3 is read first; if its bit is clear and that of entry 4 is set, the
        // last symbol is 9 and the count 10.
        for (uint64_t i = last; i < kMaxSymbols; ++i) {
            uint64_t entry;
            if (!fileOffset(chainAt + (i - symoffset) * 4, 4, entry))
                return false;
            if (at<uint32_t>(entry) & 1) {
                count = i + 1;
                return true;
            }
        }
        return false;
    }

    // Collects the dynamic entries, then resolves names and symbols from them. Addresses in the
    // entries are virtual and go through fileOffset() before anything is read.
    int readDynamic(ImageTables &tables)
    {
        uint64_t strtab = 0, strsz = 0, symtab = 0, syment = sizeof(Sym), hash = 0, gnuHash = 0;
        bool haveStrtab = false, haveSymtab = false;
        // Kept as string table indexes for now, because the entries may come in any order and the
        // string table may not be known yet.
        std::vector<uint64_t> needed;
        const uint64_t entries = m_dynamic.p_filesz / sizeof(Dyn);
        for (uint64_t i = 0; i < entries; ++i) {
            const Dyn dyn = at<Dyn>(m_dynamic.p_offset + i * sizeof(Dyn));
            if (dyn.d_tag == DT_NULL)
                break;
            switch (dyn.d_tag) {
            case DT_NEEDED: needed.push_back(dyn.d_un.d_val); break;
            case DT_STRTAB: strtab = dyn.d_un.d_ptr; haveStrtab = true; break;
            case DT_STRSZ: strsz = dyn.d_un.d_val; break;
            case DT_SYMTAB: symtab = dyn.d_un.d_ptr; haveSymtab = true; break;
            case DT_SYMENT: syment = dyn.d_un.d_val; break;
            case DT_HASH: hash = dyn.d_un.d_ptr; break;
            case DT_GNU_HASH: gnuHash = dyn.d_un.d_ptr; break;
            default: break;
            }
        }
        if (!haveStrtab || !haveSymtab || syment != sizeof(Sym) || !fileOffset(strtab, strsz, m_strtab))
            return os::ERROR_BAD_EXE_FORMAT;
        m_strsz = strsz;
        for (uint64_t index : needed) {
            std::string n;
            if (!name(index, n))
                return os::ERROR_BAD_EXE_FORMAT;
            tables.needed.push_back(n);
        }
        uint64_t count = 0;
        // The classic table is preferred, the GNU one is the fallback, and an image with neither
        // is refused because its symbol count cannot be determined.
        if (hash ? !symbolCountFromHash(hash, count) : gnuHash ? !symbolCountFromGnuHash(gnuHash, count) : true)
            return os::ERROR_BAD_EXE_FORMAT;
        uint64_t symbols;
        // The limit is tested before the multiplication, which keeps the product small as well as
        // the loop below.
        if (count > kMaxSymbols || !fileOffset(symtab, count * sizeof(Sym), symbols))
            return os::ERROR_BAD_EXE_FORMAT;
        // Symbol 0 is the reserved null entry of every ELF symbol table.
        for (uint64_t i = 1; i < count; ++i) {
            const Sym sym = at<Sym>(symbols + i * sizeof(Sym));
            std::string n;
            if (!name(sym.st_name, n))
                return os::ERROR_BAD_EXE_FORMAT;
            const int bind = ELF64_ST_BIND(sym.st_info);
            const int type = ELF64_ST_TYPE(sym.st_info);
            if (n.empty() || type == STT_SECTION || type == STT_FILE || type == STT_TLS)
                continue;
            if (sym.st_shndx == SHN_UNDEF) {
                // Weak undefined symbols are left out, since the linker may leave them unresolved
                // without failing the load.
                if (bind == STB_GLOBAL)
                    tables.undefined.push_back(n);
            } else if ((bind == STB_GLOBAL || bind == STB_WEAK || bind == STB_GNU_UNIQUE)
                       && ELF64_ST_VISIBILITY(sym.st_other) != STV_HIDDEN
                       && ELF64_ST_VISIBILITY(sym.st_other) != STV_INTERNAL) {
                // Records the index that the push below is about to fill. With a data symbol first
                // and a function second, functions is {1}, so ordinal 1 means the function.
                if (type == STT_FUNC || type == STT_GNU_IFUNC)
                    tables.functions.push_back(tables.exports.size());
                tables.exports.push_back(n);
            }
        }
        return 0;
    }

    const unsigned char *m_data;
    size_t m_size;
    Ehdr m_ehdr{};
    std::vector<Phdr> m_loads;
    Phdr m_dynamic{};
    uint64_t m_strtab = 0;
    uint64_t m_strsz = 0;
};

LibraryHandle defaultLoadLibrary(const char *name, void *)
{
    // RTLD_NOW makes unresolved symbols fail here rather than at a later call; RTLD_LOCAL keeps
    // the library's symbols out of the global scope.
    return dlopen(name, RTLD_NOW | RTLD_LOCAL);
}

void *defaultGetSymbol(LibraryHandle library, const char *name, void *)
{
    return dlsym(library, name);
}

void defaultFreeLibrary(LibraryHandle library, void *)
{
    dlclose(library);
}

void releaseImports(MemoryModule *module)
{
    // Each handle goes back through the callback stored with the module, and clearing the list
    // means a second call releases nothing.
    for (LibraryHandle h : module->importedLibraries)
        if (h)
            module->freeLibrary(h, module->callbackData);
    module->importedLibraries.clear();
}

// The dynamic linker knows an object by its path first: a later load through a descriptor whose
// number an object still loaded was opened under would be handed that object. So the image is
// given a descriptor number no loaded object carries.
int phdrName(struct dl_phdr_info *info, size_t, void *data)
{
    auto *names = static_cast<std::vector<std::string> *>(data);
    // The main program is reported with an empty name, which cannot match a descriptor path.
    // Returning 0 keeps the iteration going.
    if (info->dlpi_name && *info->dlpi_name)
        names->push_back(info->dlpi_name);
    return 0;
}

std::string fdPath(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

// Takes over fd and returns a descriptor of the same open file, possibly under another number, or
// -1 if duplicating fails.
int unusedDescriptor(int fd)
{
    std::vector<std::string> loaded;
    dl_iterate_phdr(phdrName, &loaded);
    auto taken = [&loaded](int n) {
        for (const std::string &l : loaded)
            if (l == fdPath(n))
                return true;
        return false;
    };
    // Rejected descriptors stay open during the search, or the duplicate could get the same number
    // again. If 5 and 6 are taken and 7 is free, 5 and 6 are set aside, 7 is returned and the
    // other two are closed.
    std::vector<int> spare;
    while (fd >= 0 && taken(fd)) {
        spare.push_back(fd);
        fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    }
    for (int s : spare)
        close(s);
    return fd;
}

// The image in a sealed anonymous memory file, or -1.
int memoryFile(const unsigned char *data, size_t size)
{
    // Without MFD_ALLOW_SEALING the file would refuse the seals added below.
    const int fd = memfd_create("memory-module", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return -1;
    size_t done = 0;
    // write() may store only part of the data, so the loop continues from `done`. An interrupted
    // call is repeated, while a result of 0 counts as failure so the loop cannot spin.
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close(fd);
            return -1;
        }
        done += size_t(n);
    }
    // What was checked is what the linker maps.
    fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    return unusedDescriptor(fd);
}

// Common way out of a failed load: gives back the imports taken so far and deletes the record,
// which may be null. The code is set last, so nothing the release callbacks do can replace it. It
// does not close module->fd.
HMEMORYMODULE fail(MemoryModule *module, int code)
{
    if (module) {
        releaseImports(module);
        delete module;
    }
    os::setLastError(code);
    return nullptr;
}

} // namespace

// Returns the error code directly, 0 meaning accepted, and leaves lastError() untouched. Neither
// imports nor symbols are looked up.
int checkMemoryModuleImage(const void *data, size_t size)
{
    if (!data)
        return os::ERROR_INVALID_DATA;
    try {
        ImageTables tables;
        return ImageReader(static_cast<const unsigned char *>(data), size).check(tables);
    } catch (const std::bad_alloc &) {
        return os::ERROR_OUTOFMEMORY;
    }
}

HMEMORYMODULE LoadFromMemory(const void *data, size_t size)
{
    return LoadFromMemoryEx(data, size, defaultLoadLibrary, defaultGetSymbol, defaultFreeLibrary, nullptr);
}

// Works from cheap to costly: check the tables, load the imports, look for the undefined symbols,
// then map. The buffer is copied into the memory file, so the caller may release it after the
// return.
HMEMORYMODULE LoadFromMemoryEx(const void *data, size_t size, LoadLibraryCallback loadLibrary,
                               GetSymbolCallback getSymbol, FreeLibraryCallback freeLibrary,
                               void *callbackData)
{
    if (!data || !loadLibrary || !getSymbol || !freeLibrary)
        return fail(nullptr, os::ERROR_INVALID_DATA);
    const auto *bytes = static_cast<const unsigned char *>(data);
    MemoryModule *module = nullptr;
    try {
        ImageTables tables;
        ImageReader reader(bytes, size);
        if (const int r = reader.check(tables))
            return fail(nullptr, r);

        module = new MemoryModule;
        module->loadLibrary = loadLibrary;
        module->getSymbol = getSymbol;
        module->freeLibrary = freeLibrary;
        module->callbackData = callbackData;
        module->exports = std::move(tables.exports);
        module->functions = std::move(tables.functions);

        // Reserving first means push_back() cannot throw below, so a handle just obtained is not
        // lost for lack of memory.
        module->importedLibraries.reserve(tables.needed.size());
        for (const std::string &n : tables.needed) {
            LibraryHandle h = loadLibrary(n.c_str(), callbackData);
            if (!h)
                return fail(module, os::ERROR_MOD_NOT_FOUND);
            module->importedLibraries.push_back(h);
        }
        // Searches the process's global scope first, then the imports. The addresses are only
        // tested for null, as the linker does the binding itself; testing here lets a missing
        // symbol be reported as ERROR_PROC_NOT_FOUND instead of a general dlopen failure.
        for (const std::string &n : tables.undefined) {
            bool found = dlsym(RTLD_DEFAULT, n.c_str()) != nullptr;
            for (size_t i = 0; !found && i < module->importedLibraries.size(); ++i)
                found = getSymbol(module->importedLibraries[i], n.c_str(), callbackData) != nullptr;
            if (!found)
                return fail(module, os::ERROR_PROC_NOT_FOUND);
        }

        module->fd = memoryFile(bytes, size);
        if (module->fd < 0)
            return fail(module, os::ERROR_OUTOFMEMORY);
        module->handle = dlopen(fdPath(module->fd).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module->handle) {
            // fail() leaves the descriptor alone, so it has to be closed before the record that
            // holds its number is deleted.
            close(module->fd);
            return fail(module, os::ERROR_BAD_EXE_FORMAT);
        }
        return module;
    } catch (const std::bad_alloc &) {
        return fail(module, os::ERROR_OUTOFMEMORY);
    }
}

// Returns the address of an export, found by name without regard to ASCII case or by ordinal. The
// address is valid only while the module stays loaded.
void *GetProcFromMemory(HMEMORYMODULE module, const char *name)
{
    if (!module || !name) {
        os::setLastError(os::ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    const std::string *found = nullptr;
    const auto value = reinterpret_cast<uintptr_t>(name);
    // As with Windows' GetProcAddress, a pointer value this small is an ordinal, not text, and
    // must not be dereferenced. Ordinals count functions from 1: ordinal 2 selects functions[1].
    if (value <= 0xFFFF) {
        if (value >= 1 && value - 1 < module->functions.size())
            found = &module->exports[module->functions[value - 1]];
    } else {
        auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); };
        const size_t length = std::strlen(name);
        // The first match in table order wins, so if both "Init" and "INIT" are exported, either
        // spelling finds the earlier one.
        for (const std::string &e : module->exports) {
            if (e.size() != length)
                continue;
            size_t i = 0;
            while (i < length && lower(e[i]) == lower(name[i]))
                ++i;
            if (i == length) {
                found = &e;
                break;
            }
        }
    }
    // dlsym() is case-sensitive, so it is given the export's own spelling rather than the
    // caller's.
    void *address = found ? dlsym(module->handle, found->c_str()) : nullptr;
    if (!address)
        os::setLastError(os::ERROR_PROC_NOT_FOUND);
    return address;
}

// Accepts null. The image is closed before its imports, because its destructors may still call
// into them.
void FreeFromMemory(HMEMORYMODULE module)
{
    if (!module)
        return;
    if (module->handle)
        dlclose(module->handle);
    // An object that dlclose() keeps loaded still carries this descriptor's path after the number
    // is free again, a case unusedDescriptor() allows for.
    if (module->fd >= 0)
        close(module->fd);
    releaseImports(module);
    delete module;
}
