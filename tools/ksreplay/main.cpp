// ksreplay: replays one user's connections through the user's filter and
// prints what the filter decided, for a script of connects and data chunks
// (replay_script.h) against a fake client program answering from a table
// (client_table.h).
//
//   ksreplay [--in-process] [--questions] --client TABLE SCRIPT
//
// By default the fake client serves this user's listener pipe inside this
// process and the filter asks it over the pipe, as the service does; with
// --in-process the filter asks the table directly (no pipe). --questions
// adds the questions the client received, one "question <body>" line each.
// The filter reads the suite's settings; run it with KINSHIELD_ROOT naming
// a scratch root to keep it off the system's own.
//
// Exit status: 0 when every step ran, 1 when a step failed, 2 for a bad
// command line, script or table, or a pipe that cannot be served.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/service/filter/filter.h"
#include "core/service/filter/testing/scripted_client_questions.h"
#include "platform/folders/known_folders.h"
#include "platform/text/codec.h"
#include "tests/fakeclient/fake_client.h"
#include "tools/ksreplay/client_table.h"
#include "tools/ksreplay/replay_script.h"
#include "tools/ksreplay/replayer.h"

namespace {

using namespace core::service;

// Longer than any one question may take (its tries included).
constexpr DWORD kQuietWaitMs = 120000;

int Usage() {
  std::cerr << "usage: ksreplay [--in-process] [--questions] --client TABLE SCRIPT\n";
  return 2;
}

bool ReadFile(const std::filesystem::path& path, std::string& text) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return true;
}

bool ReportErrors(const std::string& what, const std::vector<ksreplay::ParseError>& errors) {
  for (const auto& error : errors) std::cerr << what << " line " << error.line << ": " << error.message << "\n";
  return errors.empty();
}

}  // namespace

int main(int argc, char** argv) {
  bool inProcess = false;
  bool listQuestions = false;
  std::string tablePath;
  std::string scriptPath;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--in-process") {
      inProcess = true;
    } else if (arg == "--questions") {
      listQuestions = true;
    } else if (arg == "--client" && i + 1 < argc) {
      tablePath = argv[++i];
    } else if (!arg.starts_with("--") && scriptPath.empty()) {
      scriptPath = arg;
    } else {
      return Usage();
    }
  }
  if (tablePath.empty() || scriptPath.empty()) return Usage();

  std::string tableText;
  std::string scriptText;
  if (!ReadFile(tablePath, tableText) || !ReadFile(scriptPath, scriptText)) {
    std::cerr << "ksreplay: cannot read " << (tableText.empty() ? tablePath : scriptPath) << "\n";
    return 2;
  }
  // Without a default line, unmatched questions find no client.
  testkit::AnswerTable table;
  table.fallback.kind = testkit::AnswerKind::NotReached;
  std::vector<ksreplay::Step> steps;
  std::vector<ksreplay::ParseError> tableErrors;
  std::vector<ksreplay::ParseError> scriptErrors;
  ksreplay::ParseClientTable(tableText, table, tableErrors);
  ksreplay::ParseScript(scriptText, steps, scriptErrors);
  if (!ReportErrors(tablePath, tableErrors) | !ReportErrors(scriptPath, scriptErrors)) return 2;

  const std::uint32_t uid = platform::folders::CurrentUid();
  const std::wstring sid = testkit::FakeClient::SidOf(uid);
  ksreplay::ScriptedNames names;

  FilterParts parts;
  parts.sites = std::make_unique<SSLSiteIdentity>([&names](const std::wstring& address) { return names.Get(address); });
  std::unique_ptr<testkit::FakeClient> fake;
  CScriptedClientQuestions* scripted = nullptr;
  if (inProcess) {
    auto client = std::make_unique<CScriptedClientQuestions>();
    client->SetTable(table);
    scripted = client.get();
    parts.client = std::move(client);
  } else {
    fake = std::make_unique<testkit::FakeClient>(uid);
    fake->SetTable(table);
    if (fake->Start() != platform::pipe::PipeResult::Ok) {
      std::cerr << "ksreplay: cannot serve the listener pipe " << platform::text::WideToUtf8(fake->PipeName()) << "\n";
      return 2;
    }
    auto client = std::make_unique<core::service::CMyClientInterface>(sid);
    // The client program is this one, which serves the pipe: it is running,
    // and no other program is looked for or started.
    client->SetClientPath(platform::text::Utf8ToWide(std::filesystem::absolute(argv[0]).string()));
    parts.client = std::move(client);
  }

  auto filter = std::make_unique<CFilter>(sid, std::move(parts));
  if (!filter->Client().Start()) {
    std::cerr << "ksreplay: the client's transport did not start\n";
    return 2;
  }
  ksreplay::Replayer replayer(*filter, names, std::filesystem::path(scriptPath).parent_path());
  bool ok = replayer.Run(steps, std::cout);
  // The notices the last steps queued reach the client before it goes:
  // stopping drops what is still queued.
  if (!filter->Client().WaitQuiet(kQuietWaitMs)) {
    std::cerr << "ksreplay: the client's questions did not end in time\n";
    ok = false;
  }
  if (listQuestions && scripted != nullptr) {
    for (const std::wstring& question : scripted->Questions()) {
      std::cout << "question " << ksreplay::EscapeText(question) << "\n";
    }
  }
  // The pipe client stops before the fake client goes.
  filter.reset();
  if (fake) {
    fake->Stop();
    if (listQuestions) {
      for (const auto& question : fake->Questions()) {
        std::cout << "question " << ksreplay::EscapeText(question.body) << "\n";
      }
    }
  }
  return ok ? 0 : 1;
}
