#include "tools/kspipe/kspipe_command.h"

#include <gtest/gtest.h>

#include "common/pipeserver/named_pipe_server.h"

namespace {

class ReversingServer final : public CNamedPipeServer {
 public:
  ~ReversingServer() override { Stop(); }
  bool HandleRequest(const std::wstring& request, const platform::pipe::PeerCredentials&,
                     std::wstring& answer) override {
    answer.assign(request.rbegin(), request.rend());
    return false;
  }
};

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome RunTool(const std::vector<std::string>& args, const std::string& input = "") {
  Outcome outcome{};
  kspipe::Io io;
  io.out = [&](const std::string& text) { outcome.out += text; };
  io.err = [&](const std::string& text) { outcome.err += text; };
  io.readAll = [&] { return input; };
  outcome.status = kspipe::Run(args, io);
  return outcome;
}

TEST(Kspipe, SendsOneRequestAndPrintsTheAnswer) {
  ReversingServer server;
  ASSERT_TRUE(CreateCommunicationPipe(L"KsTest_Tool", server));
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out;
    bool errSaysWhy;
  } const cases[] = {
      {{"KsTest_Tool", "abc\xc3\xa9"}, "", 0, "\xc3\xa9" "cba\n", false},
      {{"\\\\.\\pipe\\KsTest_Tool", "-"}, "from stdin", 0, "nidts morf\n", false},
      {{"--timeout", "5000", "KsTest_Tool", ""}, "", 0, "\n", false},
      {{"--wait", "0", "KsTest_Nobody", "x"}, "", 3, "", true},
      {{"KsTest_Tool"}, "", 2, "", true},
      {{"--wait", "soon", "KsTest_Tool", "x"}, "", 2, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Outcome outcome = RunTool(c.args, c.input);
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(!outcome.err.empty(), c.errSaysWhy) << outcome.err;
  }
}

}  // namespace
