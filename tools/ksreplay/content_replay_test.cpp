// The content rules replayed through a user's filter against the fake
// client, over the listener pipe and in-process: a bad word, private data in
// a form posted over two chunks, a listed search engine and a packet rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string ReadFixture(const std::string& name) {
  std::ifstream file(std::string(KSREPLAY_TESTDATA) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string Replay(const std::string& mode, int& status) {
  const std::string data = KSREPLAY_TESTDATA;
  const std::string command = std::string("'") + KSREPLAY_PROGRAM + "' " + mode + "--questions --client '" + data +
                              "/content.table' '" + data + "/content.replay' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    status = -1;
    return {};
  }
  std::string output;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  status = ::pclose(pipe);
  return output;
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The replay's lines in order, then the client's questions sorted: each
// question has a pipe connection of its own, and a report sent without
// waiting may reach the client after a later connection's questions.
std::string InOrderThenQuestionsSorted(const std::string& output) {
  std::string steps;
  std::vector<std::string> questions;
  std::size_t at = 0;
  while (at < output.size()) {
    std::size_t end = output.find('\n', at);
    end = end == std::string::npos ? output.size() : end + 1;
    const std::string line = output.substr(at, end - at);
    if (line.rfind("question ", 0) == 0) {
      questions.push_back(line);
    } else {
      steps += line;
    }
    at = end;
  }
  std::sort(questions.begin(), questions.end());
  for (const std::string& question : questions) steps += question;
  return steps;
}

TEST(ContentReplayTest, BadWordPrivateDataSafeSearchAndPacketRule) {
  const std::string expected = ReadFixture("content.expected");
  ASSERT_FALSE(expected.empty());
  for (const char* mode : {"", "--in-process "}) {
    int status = -1;
    const std::string output = Replay(mode, status);
    EXPECT_EQ(status, 0) << mode;
    EXPECT_EQ(InOrderThenQuestionsSorted(output), InOrderThenQuestionsSorted(expected)) << mode;

    // The points of the fixture, spelled out.
    EXPECT_NE(output.find("&r=keyword%26word%3Dcasino\\r\\n\\r\\n"), std::string::npos) << mode;
    EXPECT_EQ(Count(output, "question PX:logbadword casino\\x01http://play.example/games/Casino-Royale.html\n"), 1u)
        << mode;
    EXPECT_EQ(Count(output, "question PX:logpostdata "), 1u) << mode;
    EXPECT_NE(output.find("question PX:logpostdata http://forms.example/contact\\x01555-0142\\x01\n"),
              std::string::npos)
        << mode;
    EXPECT_NE(output.find("inject 3 90 bytes: HTTP/1.1 302 Found\\r\\nLocation: "
                          "http://www.google.com/search?q=kittens&safe=active&hl=en\\r\\n\\r\\n"),
              std::string::npos)
        << mode;
    EXPECT_NE(output.find("question AF:21\n"), std::string::npos) << mode;
    EXPECT_NE(output.find("out 4 bittorrent.bin -> NetAction_BlockAndReset\n"), std::string::npos) << mode;
  }
}

}  // namespace
