// What nulpatch.exe carries besides its code: the version that Properties >
// Details shows, and the manifest that Windows reads before starting it. A
// manifest that asked for more rights, or none at all, would have Windows
// offer to run a "patch" program as an administrator.

#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cwchar>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

const std::wstring program = std::filesystem::path(NULPATCH_BINARY).wstring();

std::string narrow(const std::wstring& wide) {
    std::string out;
    for (const wchar_t c : wide) {
        out += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return out;
}

// The program's version block, read as Explorer reads it.
class version_block : public ::testing::Test {
protected:
    void SetUp() override {
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeW(program.c_str(), &ignored);
        ASSERT_GT(size, 0U) << "no version resource";
        block_.resize(size);
        ASSERT_NE(GetFileVersionInfoW(program.c_str(), 0, size, block_.data()), 0);
    }

    // A value of the block's first (and only) language, or "(none)".
    std::string text(const std::wstring& name) {
        struct translation {
            WORD language;
            WORD code_page;
        };
        void* found = nullptr;
        UINT length = 0;
        if (VerQueryValueW(block_.data(), L"\\VarFileInfo\\Translation", &found, &length) == 0 ||
            length < sizeof(translation)) {
            return "(no translation)";
        }
        const auto* t = static_cast<const translation*>(found);
        std::array<wchar_t, 64> path{};
        swprintf(path.data(), path.size(), L"\\StringFileInfo\\%04x%04x\\%ls", t->language, t->code_page,
                 name.c_str());
        if (VerQueryValueW(block_.data(), path.data(), &found, &length) == 0 || length == 0) {
            return "(none)";
        }
        return narrow(std::wstring(static_cast<const wchar_t*>(found), length - 1));
    }

    std::vector<char> block_;
};

TEST_F(version_block, names_the_program_and_its_version) {
    const struct {
        const wchar_t* name;
        std::string value;
    } expected[] = {
        {L"FileVersion", NULPATCH_VERSION},
        {L"ProductVersion", NULPATCH_VERSION},
        {L"ProductName", "nulpatch"},
        {L"OriginalFilename", "nulpatch.exe"},
        {L"FileDescription", "nulpatch: rewrites /dev/null as nul in cc1plus"},
        {L"LegalCopyright", NULPATCH_COPYRIGHT},
    };
    for (const auto& e : expected) {
        EXPECT_EQ(text(e.name), e.value) << narrow(e.name);
    }
}

// The numbers Windows compares, which must be the same version.
TEST_F(version_block, fixed_part_holds_the_same_version) {
    void* found = nullptr;
    UINT length = 0;
    ASSERT_NE(VerQueryValueW(block_.data(), L"\\", &found, &length), 0);
    ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(found);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDU);
    for (const auto& [ms, ls] : {std::pair{fixed->dwFileVersionMS, fixed->dwFileVersionLS},
                                 std::pair{fixed->dwProductVersionMS, fixed->dwProductVersionLS}}) {
        const std::string numbers = std::to_string(HIWORD(ms)) + "." + std::to_string(LOWORD(ms)) + "." +
                                    std::to_string(HIWORD(ls)) + "." + std::to_string(LOWORD(ls));
        EXPECT_EQ(numbers, std::string(NULPATCH_VERSION) + ".0");
    }
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

// One manifest, the program's own (resource 1), asking to run with the
// rights of whoever starts it and naming every Windows from Vista on.
TEST(manifest, runs_as_invoker_on_every_windows_it_names) {
    HMODULE image =
        LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(image, nullptr);
    int manifests = 0;
    EnumResourceNamesW(
        image, MAKEINTRESOURCEW(24),
        [](HMODULE, LPCWSTR, LPWSTR, LONG_PTR count) -> BOOL {
            ++*reinterpret_cast<int*>(count);
            return TRUE;
        },
        reinterpret_cast<LONG_PTR>(&manifests));
    EXPECT_EQ(manifests, 1);
    HRSRC resource = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(resource, nullptr);
    HGLOBAL loaded = LoadResource(image, resource);
    ASSERT_NE(loaded, nullptr);
    const std::string text(static_cast<const char*>(LockResource(loaded)), SizeofResource(image, resource));
    FreeLibrary(image);

    for (const char* needed : {
             R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)",
             R"(<supportedOS Id="{e2011457-1546-43c5-a5fe-008deee3d3f0}"/>)",  // Vista
             R"(<supportedOS Id="{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"/>)",  // 7
             R"(<supportedOS Id="{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"/>)",  // 8
             R"(<supportedOS Id="{1f676c76-80e1-4239-95bb-83d0f6d0da78}"/>)",  // 8.1
             R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)",  // 10 and 11
         }) {
        EXPECT_NE(text.find(needed), std::string::npos) << needed << "\nis not in\n" << text;
    }
    EXPECT_EQ(text.rfind("<?xml ", 0), 0U) << text;
    EXPECT_EQ(text.find("requireAdministrator"), std::string::npos);
    EXPECT_EQ(text.find("highestAvailable"), std::string::npos);
}

}  // namespace
