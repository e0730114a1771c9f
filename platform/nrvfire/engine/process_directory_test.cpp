#include "platform/nrvfire/engine/process_directory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/folders/known_folders.h"
#include "platform/nrvfire/engine/testing/engine_test_support.h"
#include "platform/nrvfire/engine/signer_name.h"
#include "platform/process/testing/fake_proc.h"
#include "platform/signing/signed_file.h"
#include "platform/signing/signer.h"
#include "tests/testkit/test_root.h"

namespace platform::nrvfire {
namespace {

namespace fs = std::filesystem;
using namespace NrvFire;

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const fs::path& file, const std::string& content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
}

// A program signed with one of the build's test keys, and the test root
// trusted by the install.
class SignedProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(platform::folders::TrustFolder());
    fs::copy_file(fs::path(KS_TEST_PKI_DIR) / "root.pem", platform::folders::TrustRootFile(),
                  fs::copy_options::overwrite_existing);
  }

  fs::path Program(const std::string& name, const std::string& content, const char* signer) {
    const fs::path file = m_folder / name;
    WriteAll(file, content);
    if (signer != nullptr) {
      const std::string key = ReadAll(fs::path(KS_TEST_PKI_DIR) / (std::string(signer) + ".key"));
      const std::string cert = ReadAll(fs::path(KS_TEST_PKI_DIR) / (std::string(signer) + ".pem"));
      const auto signature = platform::signing::SignDetached(
          std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()), key, cert);
      EXPECT_FALSE(signature.empty());
      WriteAll(platform::signing::SignatureFileFor(file), std::string(signature.begin(), signature.end()));
    }
    return file;
  }

  fs::path m_folder = testkit::MakeTempDir("programs");
};

TEST_F(SignedProgramTest, TheSignerIsTheCommonNameOfASignatureThatHolds) {
  EXPECT_EQ(SignerNameOfFile(Program("good", "program bytes", "signer")), L"Kinshield Test Code Signing");
  EXPECT_EQ(SignerNameOfFile(Program("expired", "program bytes", "expired-signer")),
            L"Kinshield Expired Code Signing");
  EXPECT_EQ(SignerNameOfFile(Program("untrusted", "program bytes", "other-signer")), L"");
  EXPECT_EQ(SignerNameOfFile(Program("unsigned", "program bytes", nullptr)), L"");
  EXPECT_EQ(SignerNameOfFile(m_folder / "missing"), L"");
  const fs::path changed = Program("changed", "program bytes", "signer");
  WriteAll(changed, "other bytes!!");
  EXPECT_EQ(SignerNameOfFile(changed), L"");
}

TEST_F(SignedProgramTest, TheSystemDirectoryReadsProcAndGivesASignedProgramOfAUserNoSigner) {
  const fs::path program = Program("browser", "browser bytes", "signer");
  platform::process::FakeProc proc(testkit::MakeTempDir("proc"));
  auto browser = platform::process::MakeFakeProcess(4321, program.string(), "browser");
  browser.uid = 1000;
  proc.Add(browser);
  auto daemon = platform::process::MakeFakeProcess(99, "/usr/sbin/daemon", "daemon");
  daemon.uid = 0;
  proc.Add(daemon);

  const auto directory = MakeSystemProcessDirectory();
  const auto facts = directory->Find(4321);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->imagePath, program.wstring());
  EXPECT_EQ(facts->uid, 1000u);
  // Signed by the maker, but run by its user: not the client the suite
  // started for that user, so no signer, known without a check.
  EXPECT_EQ(directory->KnownSignerOf(*facts), std::wstring());
  EXPECT_EQ(directory->SignerOf(*facts), L"");
  EXPECT_FALSE(directory->Find(5555));
  EXPECT_FALSE(directory->Find(0));

  // The same facts through the engine's process information service.
  EngineOptions options;
  options.processes = directory;
  Engine engine(options);
  IRegisterPointProduct* factory = engine.CreateFactory();
  IPyrolithControl* control = nullptr;
  ASSERT_EQ(factory->RegisterPointProduct(&control, testing::kProductClass, testing::kProduct), 0);
  IProcessInfoService* service = nullptr;
  ASSERT_EQ(control->GetProcessInfoService(&service, IID_IProcessInfoService), 0);
  IProcessInfo* info = nullptr;
  ASSERT_EQ(service->GetProcessInfo(99, 0, &info), 0);
  EXPECT_EQ(info->GetUserSid(), L"S-1-5-18");
  EXPECT_EQ(info->GetImagePath(), L"/usr/sbin/daemon");
  EXPECT_EQ(info->GetProcessId(), 99u);
  info->Release();
  ASSERT_EQ(service->GetProcessInfo(4321, 0, &info), 0);
  EXPECT_EQ(info->GetUserSid(), L"S-1-22-1-1000");
  info->Release();
  EXPECT_EQ(service->GetProcessInfo(5555, 0, &info), FWSTATUS_NOT_FOUND);
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(service->GetProcessInfo(99, 1, &info), FWSTATUS_NOT_SUPPORTED);
  EXPECT_EQ(service->GetProcessInfo(1ull << 40, 0, &info), FWSTATUS_NOT_FOUND);
  service->Release();
  ASSERT_EQ(control->UnregisterById(testing::kProduct), 0);
  control->Release();
  factory->Release();
}

}  // namespace
}  // namespace platform::nrvfire
