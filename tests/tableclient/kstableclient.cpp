// kstableclient: a small client program for end-to-end tests. It loads the
// core client interface library the way the client does (through the
// platform-library loader, signature checked), asks it for the
// parental-control object, installs a content listener that answers the
// core's questions from a table, and serves until SIGTERM.
//
//   kstableclient --library PATH [--rule REGEX=>REPLY]... [--default REPLY]
//                 [--log FILE]
//
// A question's body (the request message without its id and end marks) is
// matched against each rule's pattern in order, whole; the first match's
// reply is sent back framed with the question's id, else the default
// (empty: no answer). It prints "listening" once the listener is installed
// (and appends it to FILE), and appends "question <body>" to FILE for each
// question. It begins as the suite's client programs do
// (platform/launch/client_process.h), so that the core may start it as a
// user's client. Exit status: 0 after SIGTERM, 1 for a bad command line, 2
// when the library cannot be loaded or refuses the listener.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// GCC 12 warns about its own <regex> internals under the sanitizers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

#include "common/loader/platform_library_loader.h"
#include "common/protocol/client_protocol.h"
#include "core/clientlib/nrvbkwcore.h"
#include "platform/launch/client_process.h"
#include "platform/text/codec.h"

namespace {

struct Rule {
  std::wregex pattern;
  std::wstring reply;
};

class TableListener final : public NrvBKWCore::IContentListener {
 public:
  TableListener(std::vector<Rule> rules, std::wstring fallback, std::string log)
      : m_rules(std::move(rules)), m_default(std::move(fallback)), m_log(std::move(log)) {}

  HRESULT InspectInbound(const wchar_t* request, wchar_t* answer, DWORD answerSize) override {
    common::protocol::ClientRequest parsed;
    if (!common::protocol::ParseClientRequest(request, parsed)) return NrvBKWCore::kResultFail;
    Record(parsed.body);
    std::wstring reply = m_default;
    for (const Rule& rule : m_rules) {
      if (std::regex_match(parsed.body, rule.pattern)) {
        reply = rule.reply;
        break;
      }
    }
    if (reply.empty()) return NrvBKWCore::kResultFail;
    const std::wstring framed = common::protocol::FormatReply(reply, parsed.id);
    if (framed.size() >= answerSize) return NrvBKWCore::kResultFail;
    std::wmemcpy(answer, framed.c_str(), framed.size() + 1);
    return 0;
  }

 private:
  void Record(const std::wstring& body) {
    if (m_log.empty()) return;
    std::lock_guard<std::mutex> hold(m_lock);
    std::ofstream(m_log, std::ios::app) << "question " << platform::text::WideToUtf8(body) << '\n';
  }

  std::vector<Rule> m_rules;
  std::wstring m_default;
  std::string m_log;
  std::mutex m_lock;
};

int Usage() {
  std::cerr << "usage: kstableclient --library PATH [--rule REGEX=>REPLY]... [--default REPLY] [--log FILE]\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  platform::launch::BeginClientProcess();
  std::string library;
  std::string log;
  std::wstring fallback;
  std::vector<Rule> rules;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (arg == "--library") {
      library = value;
    } else if (arg == "--log") {
      log = value;
    } else if (arg == "--default") {
      fallback = platform::text::Utf8ToWide(value);
    } else if (arg == "--rule") {
      const std::size_t at = value.find("=>");
      if (at == std::string::npos) return Usage();
      try {
        rules.push_back({std::wregex(platform::text::Utf8ToWide(value.substr(0, at))),
                         platform::text::Utf8ToWide(value.substr(at + 2))});
      } catch (const std::regex_error&) {
        return Usage();
      }
    } else {
      return Usage();
    }
  }
  if (library.empty()) return Usage();

  // SIGTERM is taken by sigwait below, on this thread; every thread the
  // library starts inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  void* object = nullptr;
  const std::wstring path = platform::text::Utf8ToWide(library);
  const HRESULT loaded = common::loader::NotComDllGetInterface(path.c_str(), NrvBKWCore::kCreateName, &object, nullptr);
  if (loaded != 0 || object == nullptr) {
    std::cerr << "kstableclient: the library gave no object (" << std::hex << static_cast<std::uint32_t>(loaded)
              << ")\n";
    return 2;
  }
  auto* ctrl = static_cast<NrvBKWCore::IParentalCtrl*>(object);
  TableListener listener(std::move(rules), std::move(fallback), log);
  if (ctrl->AddContentListener(&listener) != 0) {
    std::cerr << "kstableclient: the listener pipe could not be served\n";
    return 2;
  }
  std::cout << "listening" << std::endl;
  if (!log.empty()) std::ofstream(log, std::ios::app) << "listening\n";
  int signal = 0;
  sigwait(&stopSignals, &signal);
  // Joins the listener thread, so the listener may go with this frame.
  ctrl->RemoveContentListener(&listener);
  return 0;
}
