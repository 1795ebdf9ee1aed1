#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "support/process.h"

namespace fs = std::filesystem;
using namespace kalvorn;
using namespace kalvorn::runtime;

namespace {

// Sets HOME to a fresh directory and clears the settings variables; restores
// the previous environment afterwards.
class RuntimeEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"HOME", kPortEnv, kTokenEnv}) {
      saved_.emplace_back(n, test::GetEnv(n));
    }
    test::SetEnv("HOME", home.path());
    test::UnsetEnv(kPortEnv);
    test::UnsetEnv(kTokenEnv);
  }
  void TearDown() override {
    for (auto& [n, v] : saved_) v ? test::SetEnv(n.c_str(), *v) : test::UnsetEnv(n.c_str());
  }
  std::string dir() const { return home.path() + "/.kalvorn"; }
  std::string file() const { return dir() + "/runtime.json"; }
  void writeFile(const std::string& content, unsigned mode = 0600) {
    fs::create_directories(dir());
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << content;
#if !defined(_WIN32)
    chmod(file().c_str(), static_cast<mode_t>(mode));
#else
    (void)mode;
#endif
  }
  test::TempDir home;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

void setOrUnset(const char* name, const char* v) { v ? test::SetEnv(name, v) : test::UnsetEnv(name); }

}  // namespace

TEST_F(RuntimeEnv, FromEnvTable) {
  struct Case {
    const char* port;
    const char* token;
    int64_t wantPort;  // 0: expect an error or nothing
    const char* wantErr;
  };
  const char* partial = "partial env config: both KALVORN_API_PORT and KALVORN_API_TOKEN must be set";
  const Case cases[] = {
      {"", "", 0, nullptr},
      {nullptr, nullptr, 0, nullptr},
      {nullptr, "tok", 0, partial},
      {"8080", nullptr, 0, partial},
      {"8080", "", 0, partial},
      {"0", "t", 0, "KALVORN_API_PORT=0 is not a valid port (must be 1-65535)"},
      {"65535", "t", 65535, nullptr},
      {"1", "t", 1, nullptr},
      {"65536", "t", 0, "KALVORN_API_PORT=65536 is not a valid port (must be 1-65535)"},
      {"-1", "t", 0, "KALVORN_API_PORT=-1 is not a valid port (must be 1-65535)"},
      {"-9223372036854775808", "t", 0,
       "KALVORN_API_PORT=-9223372036854775808 is not a valid port (must be 1-65535)"},
      {"+8080", "t", 8080, nullptr},
      {"08080", "t", 8080, nullptr},
      {"8080\n", "t", 0, "KALVORN_API_PORT=\"8080\\n\" is not a valid integer: invalid syntax"},
      {" 8080", "t", 0, "KALVORN_API_PORT=\" 8080\" is not a valid integer: invalid syntax"},
      {"0x1F90", "t", 0, "KALVORN_API_PORT=\"0x1F90\" is not a valid integer: invalid syntax"},
      {"+", "t", 0, "KALVORN_API_PORT=\"+\" is not a valid integer: invalid syntax"},
      {"8_080", "t", 0, "KALVORN_API_PORT=\"8_080\" is not a valid integer: invalid syntax"},
      {"12345678901234567890", "t", 0,
       "KALVORN_API_PORT=\"12345678901234567890\" is not a valid integer: value out of range"},
      {"9223372036854775808", "t", 0,
       "KALVORN_API_PORT=\"9223372036854775808\" is not a valid integer: value out of range"},
#if !defined(_WIN32)  // a UTF-16 environment cannot carry a stray byte
      {"\"\\\xff", "t", 0, "KALVORN_API_PORT=\"\\\"\\\\\\xff\" is not a valid integer: invalid syntax"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port ? c.port : "(unset)");
    setOrUnset(kPortEnv, c.port);
    setOrUnset(kTokenEnv, c.token);
    auto r = ReadFromEnv();
    if (c.wantErr) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.wantErr);
    } else if (c.wantPort == 0) {
      ASSERT_TRUE(r.has_value());
      EXPECT_FALSE(r->has_value());
    } else {
      ASSERT_TRUE(r.has_value() && r->has_value()) << (r ? "" : r.error().Message());
      EXPECT_EQ((*r)->Port, c.wantPort);
      EXPECT_EQ((*r)->Token, c.token);
    }
  }
}

TEST_F(RuntimeEnv, IntegerErrorKeepsParserErrorAsCause) {
  test::SetEnv(kPortEnv, "x");
  test::SetEnv(kTokenEnv, "t");
  auto r = ReadFromEnv();
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().Cause(), nullptr);
  EXPECT_EQ(r.error().Cause()->Message(), "invalid syntax");
}

TEST_F(RuntimeEnv, TokenTakenByteForByte) {
  test::SetEnv(kPortEnv, "7");
  test::SetEnv(kTokenEnv, "   ");
  auto r = ReadEnvOrFile();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Token, "   ");
}

TEST(CleanPath, Lexical) {
  const std::pair<const char*, const char*> cases[] = {
      {"/home/u/.kalvorn/runtime.json", "/home/u/.kalvorn/runtime.json"},
      {"/home/u//.kalvorn/runtime.json", "/home/u/.kalvorn/runtime.json"},
      {"/home/./u/../v/.kalvorn/runtime.json", "/home/v/.kalvorn/runtime.json"},
      {"/../x", "/x"},
      {"rel/../../x", "../x"},
      {"./x/", "x"},
      {"", "."},
      {"/", "/"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

// The runtime file on disk: modes, owners, FIFOs and symbolic links are
// POSIX; runtime_windows_test.cpp has the Windows counterparts.
#if !defined(_WIN32)
TEST_F(RuntimeEnv, EnvironmentDecidesBeforeFile) {
  writeFile(R"({"port":4312,"token":"filetok"})");
  // Partial environment: an error, never a fallback to the valid file.
  test::SetEnv(kTokenEnv, "envtok");
  auto partial = ReadEnvOrFile();
  ASSERT_FALSE(partial);
  EXPECT_NE(partial.error().Message().find("partial env config"), std::string::npos);

  // Complete environment: the file is not consulted even when it is unsafe.
  chmod(file().c_str(), 0644);
  test::SetEnv(kPortEnv, "9000");
  auto env = ReadEnvOrFile();
  ASSERT_TRUE(env) << env.error().Message();
  EXPECT_EQ(env->Port, 9000);
  EXPECT_EQ(env->Token, "envtok");

  // Nothing set: the file's own outcome.
  test::UnsetEnv(kPortEnv);
  test::UnsetEnv(kTokenEnv);
  chmod(file().c_str(), 0600);
  auto fromFile = ReadEnvOrFile();
  ASSERT_TRUE(fromFile) << fromFile.error().Message();
  EXPECT_EQ(fromFile->Port, 4312);
  EXPECT_EQ(fromFile->Token, "filetok");
}

TEST_F(RuntimeEnv, FilePathFromHome) {
  test::SetEnv("HOME", (home.path() + "/").c_str());
  EXPECT_EQ(*filePath(), file());
  test::SetEnv("HOME", "");
  EXPECT_EQ(filePath().error().Message(), "$HOME is not defined");
  test::UnsetEnv("HOME");
  auto r = Read();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "$HOME is not defined");
}

TEST_F(RuntimeEnv, FileRefusals) {
  const std::string valid = R"({"port":4312,"token":"secret-token"})";
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string wantErr;  // empty: success with port 4312
  };
  std::string path = file();
  std::string other = home.path() + "/other";
  const Case cases[] = {
      {"valid", [&] { writeFile(valid); }, ""},
      {"missing", [] {}, "open " + path + ": no such file or directory"},
      {"symlink as last element",
       [&] {
         fs::create_directories(dir());
         std::ofstream(other) << valid;
         chmod(other.c_str(), 0600);
         fs::create_symlink(other, path);
       },
       "open " + path + ": too many levels of symbolic links"},
      {"symlinked directory is followed",
       [&] {
         fs::create_directories(other);
         std::ofstream(other + "/runtime.json") << valid;
         chmod((other + "/runtime.json").c_str(), 0600);
         fs::create_directory_symlink(other, dir());
       },
       ""},
      {"directory", [&] { fs::create_directories(path); },
       "refusing to read runtime file: " + path + " is not a regular file"},
      {"named pipe",
       [&] {
         fs::create_directories(dir());
         mkfifo(path.c_str(), 0600);
       },
       "refusing to read runtime file: " + path + " is not a regular file"},
      {"mode 0644", [&] { writeFile(valid, 0644); },
       "refusing to read runtime file: " + path + " has mode 0644, expected 0600"},
      {"mode 0400", [&] { writeFile(valid, 0400); },
       "refusing to read runtime file: " + path + " has mode 0400, expected 0600"},
      {"mode 0700", [&] { writeFile(valid, 0700); },
       "refusing to read runtime file: " + path + " has mode 0700, expected 0600"},
      {"mode 0", [&] { writeFile(valid, 0); },
       "refusing to read runtime file: " + path + " has mode 0, expected 0600"},
      {"setuid bit is not part of the test", [&] { writeFile(valid, 04600); }, ""},
      {"empty file", [&] { writeFile(""); }, "*"},
      {"byte-order mark", [&] { writeFile("\xEF\xBB\xBF" + valid); }, "*"},
      {"null document", [&] { writeFile("null"); }, "runtime file missing fields"},
      {"port 0", [&] { writeFile(R"({"port":0,"token":"t"})"); }, "runtime file missing fields"},
      {"port missing", [&] { writeFile(R"({"token":"t"})"); }, "runtime file missing fields"},
      {"token empty", [&] { writeFile(R"({"port":1,"token":""})"); }, "runtime file missing fields"},
      {"token null", [&] { writeFile(R"({"port":1,"token":null})"); }, "runtime file missing fields"},
      {"port as string", [&] { writeFile(R"({"port":"4312","token":"t"})"); }, "runtime file: port must be an integer"},
      {"port with fraction", [&] { writeFile(R"({"port":4312.0,"token":"t"})"); },
       "runtime file: port must be an integer"},
      {"token as number", [&] { writeFile(R"({"port":1,"token":5})"); }, "runtime file: token must be a string"},
      {"array document", [&] { writeFile("[]"); }, "runtime file is not a JSON object"},
      {"trailing garbage", [&] { writeFile(valid + "x"); }, "*"},
      {"deep nesting", [&] { writeFile(std::string(60000, '[')); }, "*"},  // deeper than JSON allows, within the size bound
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(dir(), ec);
    fs::remove_all(other, ec);
    c.setup();
    auto r = Read();
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Port, 4312);
      EXPECT_EQ(r->Token, "secret-token");
    } else {
      ASSERT_FALSE(r);
      if (c.wantErr != "*") EXPECT_EQ(r.error().Message(), c.wantErr);
      EXPECT_FALSE(r.error().Message().empty());
    }
  }
}

TEST_F(RuntimeEnv, FileOwnedByAnotherUserIsRefusedBeforeMode) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to chown";
  // Only the owner changes: the group must play no part in the check.
  writeFile(R"({"port":1,"token":"t"})", 0644);
  ASSERT_EQ(chown(file().c_str(), 4242, getgid()), 0);
  auto r = Read();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "refusing to read runtime file: " + file() + " is owned by uid 4242, expected 0");
  writeFile(R"({"port":1,"token":"t"})");
  ASSERT_EQ(chown(file().c_str(), getuid(), 4242), 0);
  EXPECT_TRUE(Read());
}

TEST_F(RuntimeEnv, PortsOutsideTheRangeAreLeftToTheClient) {
  // Only port 0 is a missing field; the client refuses the rest by address.
  for (int64_t port : {int64_t{-1}, int64_t{-65536}, int64_t{65536}, int64_t{70000}}) {
    SCOPED_TRACE(port);
    writeFile(R"({"port":)" + std::to_string(port) + R"(,"token":"t"})");
    auto r = Read();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Port, port);
    EXPECT_EQ(r->Token, "t");
  }
}

// A port and a token fit many times over in 64 KiB; a larger file is refused
// by its size, before any of it is read. Sparse files cost no disk.
TEST_F(RuntimeEnv, FileSizeBound) {
  const std::string valid = R"({"port":4312,"token":"secret-token"})";
  const auto padded = [&](size_t total) { return valid + std::string(total - valid.size(), ' '); };
  const std::string refused = "refusing to read runtime file: " + file() + " is ";
  struct Case {
    const char* name;
    std::string content;
    uintmax_t sparseSize;  // 0: the content as it is
    std::string wantErr;   // empty: read
  };
  const Case cases[] = {
      {"at the bound", padded(65536), 0, ""},
      {"one byte over", padded(65537), 0, refused + "65537 bytes, expected at most 65536"},
      {"256 MiB", valid, uintmax_t{256} << 20, refused + "268435456 bytes, expected at most 65536"},
      {"1 GiB", valid, uintmax_t{1} << 30, refused + "1073741824 bytes, expected at most 65536"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(c.content);
    if (c.sparseSize) fs::resize_file(file(), c.sparseSize);
    auto r = Read();
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Port, 4312);
    } else {
      EXPECT_EQ(r ? "(read)" : r.error().Message(), c.wantErr);
    }
  }
}

// The size seen when the file was opened is not trusted to stay true: a file
// that grows afterwards is read no further than one byte past the bound.
TEST_F(RuntimeEnv, FileThatGrowsAfterOpenIsReadOnlyToTheBound) {
  writeFile(R"({"port":4312,"token":"secret-token"})");
  auto opened = openRuntimeFile(file());
  ASSERT_TRUE(opened) << opened.error().Message();
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{opened->fd};
  std::ofstream(file(), std::ios::binary | std::ios::app) << std::string(1 << 20, ' ');

  auto r = readContents(*opened, file());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "refusing to read runtime file: " + file() + " is more than 65536 bytes, expected at most 65536");
  EXPECT_EQ(lseek(opened->fd, 0, SEEK_CUR), 65537);
}

TEST_F(RuntimeEnv, ReadLeavesNoDescriptorOpen) {
  auto countFds = [] {
    int n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  int before = countFds();
  writeFile(R"({"port":1,"token":"t"})", 0644);
  (void)Read();
  writeFile("garbage");
  (void)Read();
  writeFile(R"({"port":1,"token":"t"})");
  (void)Read();
  EXPECT_EQ(countFds(), before);
}

#endif

TEST(DecodeFile, FormatRules) {
  struct Case {
    const char* doc;
    int64_t port;
    const char* token;
    bool ok;
  };
  const Case cases[] = {
      {R"({"Port":5,"TOKEN":"a"})", 5, "a", true},
      {R"({"port":5,"token":"a","port":6})", 6, "a", true},
      {R"({"port":5,"PORT":7})", 7, "", true},
      {R"({"port":5,"port":null})", 5, "", true},
      {R"({"pid":123,"version":"1","port":-4,"token":"a"})", -4, "a", true},
      {R"({"port":70000,"token":"a"})", 70000, "a", true},
      {R"({"port":-0,"token":"a"})", 0, "a", true},
      {" \n{\"port\":1,\"token\":\"x\\u00e9\\n\"}\t ", 1, "x\xC3\xA9\n", true},
      {"{\"port\":1,\"token\":\"a\xff\"}", 1, "a\xEF\xBF\xBD", true},
      {R"({"port":1e2})", 0, "", false},
      {R"({"port":true})", 0, "", false},
      {R"({"port":{}})", 0, "", false},
      {R"({"port":9223372036854775808})", 0, "", false},
      {R"("text")", 0, "", false},
      {"12", 0, "", false},
      {"", 0, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto r = decodeFile(c.doc);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Message());
    if (c.ok) {
      EXPECT_EQ(r->Port, c.port);
      EXPECT_EQ(r->Token, c.token);
    }
  }
}
