// The catalog package reader: arbitrary bytes as a module file, either as
// they are or as the ".zip" section of a well-formed ELF file, opened and
// asked for its files in one of several languages. A file handed out is a
// copy of bytes of the module file.
#include <elf.h>
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/catalog.h"
#include "fuzz_check.h"
#include "platform/resource_api.h"

namespace {

// Path of the one module file, set once in LLVMFuzzerInitialize; each input overwrites the file
// there, and RemoveModule deletes it at exit.
std::string gModule;

void RemoveModule() { ::unlink(gModule.c_str()); }

// A 64-bit little-endian ELF file with a null section, the section names and
// a ".zip" section holding `zip`.
std::string WrapInElf(const std::string& zip) {
    // Section names are found by their offset in this table: 0 is the empty name, 1 is
    // ".shstrtab", 11 is ".zip". The array counts its closing zero, 16 bytes in all, so the last
    // name is ended too.
    static constexpr char kNames[] = "\0.shstrtab\0.zip";
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_DYN;
    header.e_machine = EM_X86_64;
    header.e_version = EV_CURRENT;
    header.e_ehsize = sizeof header;
    header.e_shentsize = sizeof(Elf64_Shdr);
    header.e_shnum = 3;
    header.e_shstrndx = 1;
    const uint64_t zipAt = sizeof header;
    const uint64_t namesAt = zipAt + zip.size();
    // The parts lie end to end in the order they are appended below. With 100 bytes of zip, the
    // zip starts at 64, the names at 164 and the section table at 180.
    header.e_shoff = namesAt + sizeof kNames;
    Elf64_Shdr sections[3]{};
    sections[1].sh_name = 1;
    sections[1].sh_type = SHT_STRTAB;
    sections[1].sh_offset = namesAt;
    sections[1].sh_size = sizeof kNames;
    sections[2].sh_name = 11;
    sections[2].sh_type = SHT_PROGBITS;
    sections[2].sh_offset = zipAt;
    sections[2].sh_size = zip.size();
    std::string file(reinterpret_cast<const char*>(&header), sizeof header);
    file += zip;
    file.append(kNames, sizeof kNames);
    file.append(reinterpret_cast<const char*>(sections), sizeof sections);
    return file;
}

// Truncating drops the tail of a longer earlier input. The loop carries on after a short write;
// empty bytes leave an empty file.
void Write(const std::string& bytes) {
    const int fd = ::open(gModule.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Fuzz::Require(fd >= 0, "cannot write the module file");
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        Fuzz::Require(n > 0, "cannot write the module file");
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gModule = Fuzz::ScratchFolder() + "/module";
    // Exit handlers run in reverse order. ScratchFolder has already registered its rmdir, so the
    // module goes first and the folder is empty by then.
    std::atexit(RemoveModule);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* const kLocales[] = {"C", "de_DE.UTF-8", "pt_BR", "pt-PT@euro", "xx"};
    static const char* const kNames[] = {"pendra.msg", "locales", "de/pendra.msg", ""};
    // The provider takes numbers and booleans from the end of the input and strings from the
    // front, so the payload stays one unbroken run.
    FuzzedDataProvider input(data, size);
    const bool raw = input.ConsumeBool();
    setenv("LC_ALL", kLocales[input.ConsumeIntegralInRange<size_t>(0, 4)], 1);
    const size_t pick = input.ConsumeIntegralInRange<size_t>(0, 4);
    const std::string name = pick < 4 ? kNames[pick] : input.ConsumeRandomLengthString(16);
    const std::string payload = input.ConsumeRemainingBytesAsString();
    const std::string file = raw ? payload : WrapInElf(payload);
    Write(file);

    const int open = ResourceApi::OpenModuleCount();
    ResourceApi::ModuleHandle* module = ResourceApi::OpenModule(Common::WidenModulePath(gModule).c_str());
    // A failed open runs through the loop as well: each load must then give null.
    for (const char* wanted : {"locales", "pendra.msg", name.c_str()}) {
        uint32_t length = 0;
        std::unique_ptr<uint8_t[]> block(ResourceApi::LoadFile(module, wanted, nullptr, &length));
        if (module == nullptr) Fuzz::Require(block == nullptr, "a file from no module");
        if (block == nullptr) continue;
        const std::string bytes(reinterpret_cast<const char*>(block.get()), length);
        // The bytes must occur as one run in the file. An empty file passes, since find places an
        // empty string at 0.
        Fuzz::Require(length <= file.size() && file.find(bytes) != std::string::npos,
                      "a file that is not part of the module");
    }
    ResourceApi::CloseModule(module);
    // Compared with the count before the open, so a failed open must leave it unchanged too.
    Fuzz::Require(ResourceApi::OpenModuleCount() == open, "a module left open");
    return 0;
}
