// ksselfcheck: exercises the common runtime the way the suite's programs use
// it (worker threads, per-user mutexes, request ids, the debug log, text
// conversions, IDNA, MD5 and a pipe query) and reports each step.

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "common/idna/idna.h"
#include "common/log/debug_log_file.h"
#include "common/md5/md5_checksum.h"
#include "common/pipe/named_pipe_client.h"
#include "common/sync/request_id.h"
#include "common/sync/user_named_mutex.h"
#include "common/text/conversions.h"
#include "common/thread/mega_thread_win32.h"
#include "platform/folders/known_folders.h"
#include "platform/pipe/pipe_listener.h"
#include "platform/sync/event.h"
#include "platform/text/codec.h"
#include "platform/text/wformat.h"

namespace {

int g_passed = 0;
int g_failed = 0;

void Report(const char* step, bool ok, const std::string& detail) {
  std::printf("%-14s %s  %s\n", step, ok ? "ok    " : "FAILED", detail.c_str());
  (ok ? g_passed : g_failed)++;
}

std::string Narrow(const std::wstring& w) { return platform::text::WideToUtf8(w); }

// A worker that counts its work requests, as the suite's periodic workers do.
class CountingWorker : public CMegaThreadWin32 {
 public:
  CountingWorker() : CMegaThreadWin32(-1) {}
  ~CountingWorker() override { Stop(); }
  std::atomic<int> runs{0};
  platform::Event done{platform::Event::Kind::Auto};

 protected:
  bool DoWork() override {
    runs++;
    done.Set();
    return true;
  }
};

void CheckWorker() {
  CountingWorker worker;
  bool started = worker.StartWin32Thread();
  for (int i = 0; started && i < 3; ++i) {
    worker.RequestWork();
    worker.done.Wait(2000);
  }
  worker.Stop();
  Report("worker", started && worker.runs == 3, "3 work requests served, stopped cleanly");
}

void CheckMutex() {
  common::sync::UserNamedMutex first("VESPRO_ExecutionMutex");
  common::sync::UserNamedMutex second("VESPRO_ExecutionMutex");
  bool locked = first.Lock();
  bool excluded = false;
  std::thread other([&] { excluded = !second.TryLock(); });
  other.join();
  first.Unlock();
  Report("user mutex", locked && excluded, Narrow(first.name()) + " excludes a second holder");
}

void CheckRequestIds() {
  std::string ids;
  bool ok = true;
  for (int i = 0; i < 3; ++i) {
    std::int32_t id = common::sync::RequestId();
    ok = ok && id / 100 == i + 1 && id % 100 < 99;
    ids += std::to_string(id) + " ";
  }
  Report("request ids", ok, ids);
}

void CheckDebugLog() {
  auto path = common::log::DebugLogFile::DefaultPath();
  std::filesystem::create_directories(path.parent_path());
  common::log::DebugLogFile::Instance().Error(L"ksselfcheck: debug log line", 5);
  std::ifstream in(path, std::ios::binary);
  std::string line, last;
  while (std::getline(in, line)) last = line;
  bool ok = last.find("-- Error: ksselfcheck: debug log line. 00000005.") != std::string::npos;
  if (!last.empty() && last.back() == '\r') last.pop_back();
  Report("debug log", ok, last);
}

void CheckText() {
  std::wstring text = platform::text::FormatW(L"%s %S %d", L"Grüße", "caf\xe9", -7);
  std::string utf8 = platform::text::WideToUtf8(text);
  std::string ansi = common::text::WideToNarrowString(text);
  bool ok = text == L"Grüße café -7" && utf8.size() == ansi.size() + 3;
  Report("text", ok, utf8 + " (" + std::to_string(utf8.size()) + " UTF-8 bytes, " +
                         std::to_string(ansi.size()) + " Windows-1252 bytes)");
}

void CheckIdna() {
  char name[256] = "b\xfc" "cher.example";  // Windows-1252 "bücher.example"
  std::size_t size = sizeof(name);
  bool ok = common::idna::IDNA_convert_to_ACE(name, &size) &&
            std::string(name) == "xn--bcher-kva.example";
  Report("idna", ok, std::string("bücher.example -> ") + name);
}

void CheckMd5() {
  std::wstring digest = CMD5Checksum::GetStringMD5(L"abc");
  Report("md5", digest == L"900150983cd24fb0d6963f7d28e17f72", "md5(\"abc\") = " + Narrow(digest));
}

void CheckPipe() {
  platform::pipe::PipeListener listener;
  bool listening = listener.Listen(L"KsSelfCheck") == platform::pipe::PipeResult::Ok;
  std::thread server([&] {
    platform::pipe::PipeConnection conn;
    if (listener.Accept(conn, 5000) != platform::pipe::PipeResult::Ok) return;
    std::wstring request;
    if (conn.ReceiveText(request, 5000) == platform::pipe::PipeResult::Ok) {
      conn.SendText(L"pong to " + request, 5000);
    }
  });
  CNamedPipeClient client(L"KsSelfCheck");
  std::wstring reply;
  bool ok = listening && client.Start() &&
            client.Query(L"ping", reply) == PipeClientStatus_Success && reply == L"pong to ping";
  client.Stop();
  server.join();
  listener.Stop();
  Report("pipe", ok, "query \"ping\" answered \"" + Narrow(reply) + "\"");
}

}  // namespace

int main() {
  std::printf("Kinshield self-check; root folder: %s\n",
              platform::folders::Root().empty() ? "/" : platform::folders::Root().c_str());
  CheckWorker();
  CheckMutex();
  CheckRequestIds();
  CheckDebugLog();
  CheckText();
  CheckIdna();
  CheckMd5();
  CheckPipe();
  std::printf("self-check: %d passed, %d failed\n", g_passed, g_failed);
  return g_failed == 0 ? 0 : 1;
}
