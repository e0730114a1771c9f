#include "tools/kspipe/kspipe_command.h"

#include <charconv>

#include "platform/pipe/pipe_client.h"
#include "platform/pipe/pipe_name.h"
#include "platform/pipe/pipe_peer_check.h"
#include "platform/text/codec.h"

namespace kspipe {
namespace {

constexpr const char* kUsage =
    "usage: kspipe [--wait MS] [--timeout MS] PIPE REQUEST|-\n"
    "  sends REQUEST (or stdin for -) to the named pipe PIPE and prints the answer\n";

bool ReadMs(const std::string& text, DWORD& out) {
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 0xFFFFFFFEul) return false;
  out = static_cast<DWORD>(value);
  return true;
}

}  // namespace

int Run(const std::vector<std::string>& args, const Io& io) {
  platform::pipe::TransactOptions options;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--wait" || arg == "--timeout") {
      if (i + 1 >= args.size() || !ReadMs(args[i + 1], arg == "--wait" ? options.waitMs : options.timeoutMs)) {
        io.err(kUsage);
        return 2;
      }
      ++i;
    } else if (arg == "-h" || arg == "--help") {
      io.out(kUsage);
      return 0;
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2) {
    io.err(kUsage);
    return 2;
  }
  const std::string request = positional[1] == "-" ? io.readAll() : positional[1];
  // A user's listener is asked only while the client serving it is the one
  // the suite started and found genuine: check it first (root can).
  platform::pipe::PipeAddress address;
  if (platform::pipe::ResolvePipeName(platform::text::Utf8ToWide(positional[0]), address) ==
          platform::pipe::PipeResult::Ok &&
      address.perUser) {
    platform::pipe::VerifyListenerServer(address.userId);
  }
  std::wstring answer;
  const platform::pipe::PipeResult result = platform::pipe::TransactPipeText(
      platform::text::Utf8ToWide(positional[0]), platform::text::Utf8ToWide(request), answer, options);
  if (result != platform::pipe::PipeResult::Ok) {
    io.err(std::string("kspipe: no answer from ") + positional[0] + ": " + platform::pipe::PipeResultName(result) +
           "\n");
    return 3;
  }
  io.out(platform::text::WideToUtf8(answer) + "\n");
  return 0;
}

}  // namespace kspipe
