// The runtime file on Windows: the home directory, and the checks that stand
// in for the POSIX owner and mode (owner SID, DACL), as far as the system the
// tests run on lets a test set them up.
#include <windows.h>
#include <sddl.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "support/process.h"

namespace fs = std::filesystem;
using namespace kalvorn;
using namespace kalvorn::runtime;

namespace {

std::wstring widen(const std::string& s) { return fs::path(s).wstring(); }

// Wine keeps only what a Unix mode can say: an entry for a group such as
// Users is lost, so what such an entry must cause can be seen on Windows only.
bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

class WindowsRuntimeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"HOME", "USERPROFILE", kPortEnv, kTokenEnv}) saved_.emplace_back(n, test::GetEnv(n));
    test::SetEnv("HOME", home.path());
    test::UnsetEnv(kPortEnv);
    test::UnsetEnv(kTokenEnv);
    fs::create_directories(dir());
  }
  void TearDown() override {
    for (auto& [n, v] : saved_) v ? test::SetEnv(n.c_str(), *v) : test::UnsetEnv(n.c_str());
  }
  std::string dir() const { return home.path() + "\\.kalvorn"; }
  std::string file() const { return dir() + "\\runtime.json"; }
  // A new file whose security descriptor is exactly `sddl`.
  void writeWith(const std::string& sddl, const std::string& content) {
    fs::remove(file());
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(sddl).c_str(), SDDL_REVISION_1, &sd,
                                                                     nullptr));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    HANDLE h = CreateFileW(widen(file()).c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    LocalFree(sd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &n, nullptr);
    CloseHandle(h);
  }
  test::TempDir home;
  const std::string valid = R"({"port":4312,"token":"secret-token"})";

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

TEST_F(WindowsRuntimeFile, HomeIsHomeElseUserProfile) {
  EXPECT_EQ(*filePath(), home.path() + "\\.kalvorn\\runtime.json");
  test::SetEnv("HOME", home.path() + "\\");
  EXPECT_EQ(*filePath(), home.path() + "\\.kalvorn\\runtime.json");
  test::UnsetEnv("HOME");
  test::SetEnv("USERPROFILE", "C:\\Users\\someone");
  EXPECT_EQ(*filePath(), "C:\\Users\\someone\\.kalvorn\\runtime.json");
  test::SetEnv("HOME", "");  // empty counts as unset
  EXPECT_EQ(*filePath(), "C:\\Users\\someone\\.kalvorn\\runtime.json");
  test::UnsetEnv("USERPROFILE");
  test::UnsetEnv("HOME");
  EXPECT_EQ(filePath().error().Message(), "neither %HOME% nor %USERPROFILE% is defined");
}

TEST_F(WindowsRuntimeFile, MissingAndDirectory) {
  auto r = Read();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open " + file() + ": no such file or directory");
  fs::create_directories(file());
  r = Read();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "refusing to read runtime file: " + file() + " is not a regular file");
}

TEST_F(WindowsRuntimeFile, AccessListInPlaceOfMode) {
  const std::string me = test::CurrentUserSid();
  struct Case {
    const char* name;
    std::string sddl;
    std::string wantErr;  // empty: read
    bool windowsOnly = false;
  };
  const Case cases[] = {
      {"only the user", "O:" + me + "D:P(A;;FA;;;" + me + ")", ""},
      {"the user, SYSTEM and Administrators", "O:" + me + "D:P(A;;FA;;;" + me + ")(A;;FA;;;SY)(A;;FA;;;BA)", ""},
      {"everyone may read", "O:" + me + "D:P(A;;FA;;;" + me + ")(A;;FR;;;WD)",
       "refusing to read runtime file: " + file() + " grants access to S-1-1-0, expected only the user, SYSTEM and "
                                                    "Administrators"},
      {"all users may read", "O:" + me + "D:P(A;;FA;;;" + me + ")(A;;FR;;;BU)",
       "refusing to read runtime file: " + file() + " grants access to S-1-5-32-545, expected only the user, SYSTEM "
                                                    "and Administrators",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.windowsOnly && underWine()) continue;
    writeWith(c.sddl, valid);
    auto r = Read();
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Port, 4312);
      EXPECT_EQ(r->Token, "secret-token");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.wantErr);
    }
  }
}

TEST_F(WindowsRuntimeFile, LargerThanTheBoundIsRefused) {
  const std::string me = test::CurrentUserSid();
  writeWith("O:" + me + "D:P(A;;FA;;;" + me + ")", valid + std::string(65537 - valid.size(), ' '));
  auto r = Read();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "refusing to read runtime file: " + file() + " is 65537 bytes, expected at most 65536");
}
