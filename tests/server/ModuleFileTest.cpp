// The file Sonvar.so as the system sees it before loading it: its exports, its version note and
// its type library section.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/OleAuto.h"
#include "platform/TypeLibMSFT.h"
#include "server/Sonvar_TLB.h"
#include "tests/server/ModuleTestSupport.h"

using namespace moduletest;

namespace {

TElfFile ModuleFile() { return TElfFile(ReadFileBytes(ModulePath())); }

}  // namespace

TEST(ModuleFile, ExportsExactlyTheFourEntryPoints) {
    const TElfFile elf = ModuleFile();
    ASSERT_FALSE(elf.Sections().empty()) << ModulePath() << " is no ELF file";
    std::vector<std::string> symbols = elf.DefinedDynamicSymbols();
    std::sort(symbols.begin(), symbols.end());
    const std::vector<std::string> expected = {"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                                               "DllUnregisterServer"};
    EXPECT_EQ(symbols, expected);
}

TEST(ModuleFile, VersionNoteSaysOnePointZeroWithEmptyStrings) {
    const TElfFile elf = ModuleFile();
    const TElfSection* section = elf.Find(".note.sonvar.version");
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(section->Type, uint32_t(SHT_NOTE));
    const std::string note = elf.Contents(*section);
    ASSERT_GE(note.size(), 12u);
    uint32_t head[3];
    std::memcpy(head, note.data(), sizeof head);
    const uint32_t nameSize = head[0], descSize = head[1], type = head[2];
    EXPECT_EQ(type, 1u);
    ASSERT_EQ(nameSize, 7u);
    EXPECT_STREQ(note.c_str() + 12, "Sonvar");
    const size_t descAt = 12 + ((nameSize + 3) & ~3u);
    ASSERT_EQ(note.size(), descAt + descSize);

    // The fixed part: signature, structure version, file and product version 1.0.0.0.
    uint32_t fixed[13];
    ASSERT_GE(descSize, sizeof fixed);
    std::memcpy(fixed, note.data() + descAt, sizeof fixed);
    EXPECT_EQ(fixed[0], 0xFEEF04BDu);
    EXPECT_EQ(fixed[2], 0x00010000u);  // file version 1.0
    EXPECT_EQ(fixed[3], 0u);           // .0.0
    EXPECT_EQ(fixed[4], 0x00010000u);  // product version 1.0
    EXPECT_EQ(fixed[5], 0u);

    // The string table: name/value pairs up to an empty name.
    std::vector<std::pair<std::string, std::string>> strings;
    size_t at = descAt + sizeof fixed;
    const size_t end = descAt + descSize;
    while (at < end && note[at] != '\0') {
        const std::string name = note.c_str() + at;
        at += name.size() + 1;
        ASSERT_LT(at, end);
        const std::string value = note.c_str() + at;
        at += value.size() + 1;
        strings.emplace_back(name, value);
    }
    ASSERT_FALSE(strings.empty());
    for (const auto& [name, value] : strings) {
        if (name == "FileVersion" || name == "ProductVersion")
            EXPECT_EQ(value, "1.0.0.0") << name;
        else
            EXPECT_EQ(value, "") << name;
    }
    const auto has = [&](const char* n) {
        return std::any_of(strings.begin(), strings.end(), [&](const auto& s) { return s.first == n; });
    };
    EXPECT_TRUE(has("FileVersion") && has("ProductVersion") && has("CompanyName") && has("ProductName"));
}

// The section is a plain compiled type library: extracted with objcopy it loads as a .tlb file,
// and it describes library Sonvar 1.0 with the module's LIBID.
TEST(ModuleFile, TypeLibrarySectionExtractsToAPlainTlb) {
    const TElfFile elf = ModuleFile();
    const TElfSection* section = elf.Find(sonvar::msft::TypeLibSection);
    ASSERT_NE(section, nullptr);
    const std::string bytes = elf.Contents(*section);
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(bytes.substr(0, 4), "MSFT");

    // objcopy rewrites the file it reads (same bytes, same inode), which would pull the pages from
    // under a process that has the module mapped: run it on a copy.
    TTempRegistry dir;
    const std::string copy = dir.Dir() + "/Sonvar.so";
    const std::string tlb = dir.Dir() + "/Sonvar.tlb";
    fs::copy_file(ModulePath(), copy);
    ASSERT_EQ(RunCommand("objcopy --dump-section " + std::string(sonvar::msft::TypeLibSection) + "=" + ShellQuote(tlb) +
                         " " + ShellQuote(copy)),
              0);
    EXPECT_EQ(ReadFileBytes(tlb), bytes);

    for (const std::string& path : {tlb, ModulePath()}) {
        SCOPED_TRACE(path);
        std::u16string wide(path.begin(), path.end());  // the paths here are ASCII
        ITypeLib* lib = nullptr;
        ASSERT_EQ(LoadTypeLib(wide.c_str(), &lib), S_OK);
        ASSERT_NE(lib, nullptr);
        TLIBATTR* attr = nullptr;
        ASSERT_EQ(lib->GetLibAttr(&attr), S_OK);
        EXPECT_EQ(attr->guid, LIBID_Sonvar);
        EXPECT_EQ(attr->wMajorVerNum, 1);
        EXPECT_EQ(attr->wMinorVerNum, 0);
        lib->ReleaseTLibAttr(attr);
        BSTR name = nullptr;
        ASSERT_EQ(lib->GetDocumentation(-1, &name, nullptr, nullptr, nullptr), S_OK);
        EXPECT_EQ(std::u16string(name, SysStringLen(name)), u"Sonvar");
        SysFreeString(name);
        ITypeInfo* coclass = nullptr;
        EXPECT_EQ(lib->GetTypeInfoOfGuid(CLSID_SonvarizerX, &coclass), S_OK);
        if (coclass) coclass->Release();
        lib->Release();
    }
}
