// Provider mode end to end: real programs of a test user (curl, wget, a
// python3 socket client) run with the socket filter preloaded, first by
// LD_PRELOAD and then from /etc/ld.so.preload, and their connections are
// refused or let through as the user's client answers. The client is the
// client's own request server (client/requests) with recorded answers, and
// at last the real client program (ksd), logged in as a member of the
// stand-in web service, answering by the member's program rules.
#include "tests/e2e/provider/provider_setup.h"

namespace {

using namespace provider_e2e;

TEST_F(ProviderModeTest, TheUsersProgramsAreAskedForAndRefusedOrLetThrough) {
  const std::string allowedPort = std::to_string(S().allowed->port());
  const std::string blockedPort = std::to_string(S().blocked->port());
  struct Case {
    const char* what;
    std::string command;
    std::string program;  // as the question names it
    bool refused;
    std::string clearError;  // what the program says when refused
  };
  const std::vector<Case> cases = {
      {"curl, allowed", Curl("/usr/bin/curl", S().Url(*S().allowed)), "curl", false, ""},
      {"curl, blocked port", Curl("/usr/bin/curl", S().Url(*S().blocked)), "curl", true, "Failed to connect"},
      {"wget, allowed", Wget(S().Url(*S().allowed)), "wget", false, ""},
      {"wget, blocked port", Wget(S().Url(*S().blocked)), "wget", true, "Permission denied"},
      {"python3, allowed", Python(S().allowed->port()), "python3", false, ""},
      {"python3, blocked port", Python(S().blocked->port()), "python3", true, "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const e2e::RunResult result = Run(S().uid, c.command, S().testLibrary);
    const auto questions = S().client.TakeQuestions();
    if (c.refused) {
      EXPECT_NE(result.exitCode, 0) << result.output;
      EXPECT_EQ(result.output.find("blocked page"), std::string::npos) << result.output;
      EXPECT_NE(result.output.find(c.clearError), std::string::npos) << result.output;
    } else {
      EXPECT_EQ(result.exitCode, 0) << result.output;
      EXPECT_NE(result.output.find("allowed page"), std::string::npos) << result.output;
    }
    const std::string port = c.refused ? blockedPort : allowedPort;
    // The question names the port and the program file (python3 runs as
    // the interpreter's own file, python3.x).
    EXPECT_TRUE(Holds(questions, "AB:" + port + "," + c.program)) << ::testing::PrintToString(questions);
    EXPECT_TRUE(Holds(questions, "AR:" + c.program)) << ::testing::PrintToString(questions);
  }
}

// The denied page's answer for a page of the allowed server.
std::string DeniedLocation(std::uint16_t port, const std::string& path) {
  std::string site = std::string("http%3A%2F%2F") + kOriginIpv4 + "%3A" + std::to_string(port);
  for (char c : path) site += c == '/' ? std::string("%2F") : std::string(1, c);
  return "Location: http://blocked.kinshield.net/ksd.php?lang=en-US&site=" + site + "&r=cat";
}

// A python3 program that sends `requests` in one send on one connection to
// the origin's `port` and prints all it reads until the connection ends.
std::string PythonPipelined(std::uint16_t port, const std::vector<std::string>& paths) {
  std::string requests;
  for (const std::string& path : paths) {
    requests += "GET " + path + " HTTP/1.1\\r\\nHost: " + std::string(kOriginIpv4) + ":" + std::to_string(port) +
                "\\r\\n\\r\\n";
  }
  return "/usr/bin/python3 -c \"import socket, sys\ns = socket.create_connection(('" + std::string(kOriginIpv4) +
         "', " + std::to_string(port) + "), timeout=15)\ns.sendall(b'" + requests +
         "')\nwhile True:\n  b = s.recv(7)\n  if not b: break\n  sys.stdout.write(b.decode())\n\"";
}

TEST_F(ProviderModeTest, ABlockedPageNeverLeavesAndTheProgramReadsTheDeniedPage) {
  const std::uint16_t port = S().allowed->port();
  const std::string blocked = S().Url(*S().allowed, "/blocked-site.html");
  const std::string denied = DeniedLocation(port, "/blocked-site.html");
  struct Case {
    const char* what;
    std::string command;
    std::vector<std::string> expected;  // in this order in the output
  };
  const std::vector<Case> cases = {
      {"curl -si", "/usr/bin/curl -si --max-time 15 " + blocked, {"HTTP/1.1 302 Found", denied}},
      {"wget", "/usr/bin/wget -S --max-redirect=0 --tries=1 --timeout=15 -O - " + blocked, {"302 Found", denied}},
      {"curl, a blocked page after an allowed one on the kept connection",
       "/usr/bin/curl -si --max-time 15 " + S().Url(*S().allowed) + " " + blocked,
       {"allowed page", "HTTP/1.1 302 Found", denied}},
      {"python3, a pipelined pair", PythonPipelined(port, {"/ok.html", "/blocked-site.html"}),
       {"allowed page", "HTTP/1.1 302 Found", denied}},
      {"python3 http.client",
       "/usr/bin/python3 -c \"import http.client\nc = http.client.HTTPConnection('" + std::string(kOriginIpv4) +
           "', " + std::to_string(port) + ", timeout=15)\nc.request('GET', '/blocked-site.html')\nr = c.getresponse()\n"
           "print(r.status, r.getheader('Location'))\"",
       {"302 http://blocked.kinshield.net/ksd.php?lang=en-US&site="}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t servedBefore = S().allowed->Requests().size();
    const e2e::RunResult result = Run(S().uid, c.command, S().testLibrary);
    std::size_t at = 0;
    for (const std::string& text : c.expected) {
      const std::size_t found = result.output.find(text, at);
      EXPECT_NE(found, std::string::npos) << text << "\n" << result.output;
      if (found != std::string::npos) at = found + text.size();
    }
    EXPECT_EQ(result.output.find("the blocked site's page"), std::string::npos) << result.output;
    const std::vector<std::string> served = S().allowed->Requests();
    for (std::size_t i = servedBefore; i < served.size(); ++i) EXPECT_EQ(served[i], "GET /ok.html");
    EXPECT_TRUE(Holds(S().client.TakeQuestions(), "URL:http://" + std::string(kOriginIpv4) + ":" +
                                                      std::to_string(port) + "/blocked-site.html"));
  }
}

// The user's lists act inside her programs: a search of an engine held to
// safe search with safe search off is sent back with it on, and a form
// that carries her private data goes, and is reported to the client.
TEST_F(ProviderModeTest, SafeSearchAndPrivateDataInsideTheProgram) {
  const std::size_t servedBefore = S().allowed->Requests().size();
  const e2e::RunResult search =
      Run(S().uid, "/usr/bin/curl -si --max-time 15 -H 'Host: www.google.com' '" +
                       S().Url(*S().allowed, "/search?q=cats&safe=off") + "'",
          S().testLibrary);
  EXPECT_NE(search.output.find("HTTP/1.1 302 Found\r\nLocation: http://www.google.com/search?q=cats&safe=active\r\n"),
            std::string::npos)
      << search.output;
  EXPECT_EQ(S().allowed->Requests().size(), servedBefore);
  std::vector<std::string> questions = S().client.TakeQuestions();
  EXPECT_TRUE(Holds(questions, "PX:fetchsearchterms")) << ::testing::PrintToString(questions);

  Run(S().uid, "/usr/bin/curl -s --max-time 15 -d 'user=kim&card=1 2 3 4' " + S().Url(*S().allowed), S().testLibrary);
  questions = S().client.TakeQuestions();
  const std::string url = std::string("http://") + kOriginIpv4 + ":" + std::to_string(S().allowed->port()) + "/ok.html";
  EXPECT_TRUE(Holds(questions, "PX:logpostdata " + url + "\x01" "1234\x01" "1 2 3 4"))
      << ::testing::PrintToString(questions);
  // The list files were read and deleted by the user's program.
  std::size_t left = 0;
  for (const auto& entry : fs::directory_iterator(S().userPrograms)) {
    left += entry.path().filename().string().starts_with("LW_");
  }
  EXPECT_EQ(left, 0u);
}

// A connection the program hands on is still inspected: to a new program
// over exec (whose filter never saw it made), and at a descriptor number
// past the filter's records.
TEST_F(ProviderModeTest, AHandedOnConnectionIsStillInspected) {
  const fs::path inner = S().userPrograms / "inherited_request.py";
  std::ofstream(inner) << "import os, sys\n"
                          "fd = int(sys.argv[1])\n"
                          "os.write(fd, b'GET /blocked-site.html HTTP/1.1\\r\\nHost: x.test\\r\\n\\r\\n')\n"
                          "out = b''\n"
                          "while True:\n"
                          "  b = os.read(fd, 4096)\n"
                          "  if not b: break\n"
                          "  out += b\n"
                          "print(out.decode())\n";
  const fs::path outer = S().userPrograms / "hand_on.py";
  std::ofstream(outer) << "import os, resource, socket, sys\n"
                          "s = socket.create_connection(('" << kOriginIpv4 << "', " << S().allowed->port() << "))\n"
                          "fd = s.fileno()\n"
                          "if sys.argv[1] == 'high':\n"
                          "  hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]\n"
                          "  resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))\n"
                          "  fd = os.dup2(fd, min(hard - 1, 70000))\n"
                          "os.set_inheritable(fd, True)\n"
                          "os.execv('/usr/bin/python3', ['python3', '" << inner.string() << "', str(fd)])\n";
  chmod(inner.c_str(), 0755);
  chmod(outer.c_str(), 0755);
  for (const char* how : {"exec", "high"}) {
    SCOPED_TRACE(how);
    const std::size_t servedBefore = S().allowed->Requests().size();
    const e2e::RunResult result = Run(S().uid, "/usr/bin/python3 " + outer.string() + " " + how, S().testLibrary);
    EXPECT_NE(result.output.find("HTTP/1.1 302 Found"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("the blocked site's page"), std::string::npos) << result.output;
    EXPECT_EQ(S().allowed->Requests().size(), servedBefore);
  }
}

// The client's packet rules act on the program's own protocols: a send
// that holds a rule's pattern is put to the client first and, stopped,
// never leaves: the server never reads it, and the program's connection is
// reset.
TEST_F(ProviderModeTest, APacketRuleTheClientConfirmsStopsTheSend) {
  const std::size_t servedBefore = S().allowed->Requests().size();
  const std::string program =
      "/usr/bin/python3 -c \"import socket\ns = socket.create_connection(('" + std::string(kOriginIpv4) + "', " +
      std::to_string(S().allowed->port()) +
      "), timeout=15)\ntry:\n  s.sendall(b'HELLO CHAT\\r\\n'); print('read', repr(s.recv(100)))\n"
      "except ConnectionResetError:\n  print('stopped')\"";
  const e2e::RunResult result = Run(S().uid, program, S().testLibrary);
  EXPECT_NE(result.output.find("stopped"), std::string::npos) << result.output;
  EXPECT_EQ(S().allowed->Requests().size(), servedBefore);
  const std::vector<std::string> questions = S().client.TakeQuestions();
  EXPECT_TRUE(Holds(questions, "PX:packetrules")) << ::testing::PrintToString(questions);
  EXPECT_TRUE(Holds(questions, "AF:40")) << ::testing::PrintToString(questions);
}

// An encrypted connection is decided on its hello, by its address and the
// name the hello asks for: to a blocked site the hello never leaves, the
// program's connection fails, and the user is told once; an allowed one
// reaches the server (openssl's own test server).
TEST_F(ProviderModeTest, AnEncryptedConnectionToABlockedSiteIsStoppedAndToldOnce) {
  const fs::path folder = testkit::MakeTempDir("provider-tls");
  chmod(folder.c_str(), 0755);
  const std::string cert = (folder / "cert.pem").string();
  const std::string key = (folder / "key.pem").string();
  ASSERT_EQ(e2e::RunAs(0, {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                           "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert, "-subj",
                           "/CN=ok.test", "-days", "2"},
                       S().Environment(fs::path()))
                .exitCode,
            0);
  const std::uint16_t port = FreeOriginPort();
  ASSERT_NE(port, 0);
  const std::string origin = std::string(kOriginIpv4) + ":" + std::to_string(port);
  e2e::Background server(0,
                         {"/usr/bin/openssl", "s_server", "-accept", origin, "-cert", cert, "-key", key, "-www"},
                         S().Environment(fs::path()), (folder / "server.out").string());
  ASSERT_TRUE(testkit::WaitUntil([&] { return OriginListens(port); }));
  S().client.TakeQuestions();
  const auto curl = [&](const std::string& name) {
    return "/usr/bin/curl -sSk --max-time 15 --resolve " + name + ":" + std::to_string(port) + ":" + kOriginIpv4 +
           " https://" + name + ":" + std::to_string(port) + "/";
  };
  struct Case {
    const char* what;
    std::string command;
    std::string name;  // the hello's server name
    bool blocked;
  };
  const std::vector<Case> cases = {
      {"curl, allowed", curl("ok.test"), "ok.test", false},
      {"curl, blocked", curl("blocked.test"), "blocked.test", true},
      {"openssl s_client, blocked",
       "/usr/bin/openssl s_client -connect " + origin + " -servername blocked.test </dev/null", "blocked.test", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const e2e::RunResult result = Run(S().uid, c.command, S().testLibrary);
    const std::vector<std::string> questions = S().client.TakeQuestions();
    EXPECT_TRUE(Holds(questions, "PX:categorizessl")) << ::testing::PrintToString(questions);
    EXPECT_TRUE(Holds(questions, "URL:https://" + origin + "/")) << ::testing::PrintToString(questions);
    EXPECT_TRUE(Holds(questions, "URL:https://" + c.name + ":" + std::to_string(port) + "/"))
        << ::testing::PrintToString(questions);
    EXPECT_EQ(std::count(questions.begin(), questions.end(), "PX:notifysslblock"), c.blocked ? 1 : 0)
        << ::testing::PrintToString(questions);
    if (c.blocked) {
      EXPECT_NE(result.exitCode, 0) << result.output;
      EXPECT_EQ(result.output.find("s_server -accept"), std::string::npos) << result.output;
    } else {
      EXPECT_EQ(result.exitCode, 0) << result.output;
      EXPECT_NE(result.output.find("s_server -accept"), std::string::npos) << result.output;
    }
  }
}

// The answers an event-driven client printed ("== <path> <bytes>\n", the
// bytes, "\n"), by path.
std::map<std::string, std::string> PrintedPages(const std::string& output) {
  std::map<std::string, std::string> pages;
  std::size_t at = 0;
  while (output.compare(at, 3, "== ") == 0) {
    const std::size_t lineEnd = output.find('\n', at);
    const std::size_t blank = output.rfind(' ', lineEnd);
    if (lineEnd == std::string::npos || blank <= at + 3) break;
    const std::string path = output.substr(at + 3, blank - at - 3);
    const std::size_t length = std::stoul(output.substr(blank + 1, lineEnd - blank - 1));
    pages[path] = output.substr(lineEnd + 1, length);
    at = lineEnd + 1 + length + 1;
  }
  return pages;
}

// Programs that wait for many non-blocking connections at once (epoll,
// poll, select) are woken for what the filter decided: each of 50 pages
// fetched in parallel, 10 of them blocked, is read whole, the allowed ones
// byte for byte as without the filter, the blocked ones as the denied page
// alone, each on its own connection; no blocked page is ever asked of the
// server.
TEST_F(ProviderModeTest, EventDrivenProgramsReadEveryPageAndEveryDeniedPageWhole) {
  std::map<std::string, std::string> content;
  std::vector<std::string> paths;
  for (int i = 0; i < 50; ++i) {
    if (i % 5 == 2) {
      paths.push_back("/blocked-site-" + std::to_string(i) + ".html");
      content[paths.back()] = "a blocked page\n";
    } else {
      // Sizes from a few bytes to past a socket buffer's worth.
      paths.push_back("/page-" + std::to_string(i) + ".html");
      std::string body;
      for (int n = 0; body.size() < static_cast<std::size_t>(i * i * 97 + 5); ++n) body += std::to_string(n) + ' ';
      content[paths.back()] = body;
    }
  }
  testkit::HttpServer pages(content);
  std::string why;
  ASSERT_TRUE(pages.Start(0, &why, kOriginIpv4)) << why;
  const std::string port = std::to_string(pages.port());
  const fs::path client = S().userPrograms / "epoll_pages_client";
  fs::copy_file(KS_EPOLL_PAGES_CLIENT, client, fs::copy_options::overwrite_existing);
  chmod(client.c_str(), 0755);
  const fs::path script = S().userPrograms / "asyncio_pages.py";
  fs::copy_file(KS_ASYNCIO_PAGES_SCRIPT, script, fs::copy_options::overwrite_existing);
  chmod(script.c_str(), 0644);
  std::string pathList;
  for (const std::string& path : paths) pathList += " " + path;
  const fs::path curlOut = S().userPrograms / "parallel";
  fs::create_directories(curlOut);
  chmod(curlOut.c_str(), 0777);
  // Each client gives up after two minutes without progress, not after a
  // share of the machine; the run's own bound is above theirs.
  std::string curl =
      "/usr/bin/curl -sS --speed-limit 1 --speed-time 120 -i --parallel --parallel-immediate --parallel-max 50";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    curl += " -o " + (curlOut / std::to_string(i)).string() + " http://" + kOriginIpv4 + ":" + port + paths[i];
  }
  struct Case {
    const char* what;
    std::string command;
    bool files;  // curl's answers are in files
  };
  const std::vector<Case> cases = {
      {"our epoll client", client.string() + " " + kOriginIpv4 + " " + port + pathList, false},
      {"python asyncio on epoll", "/usr/bin/python3 " + script.string() + " epoll " + kOriginIpv4 + " " + port + pathList,
       false},
      {"python asyncio on select",
       "/usr/bin/python3 " + script.string() + " select " + kOriginIpv4 + " " + port + pathList, false},
      {"curl --parallel (poll)", curl, true},
  };
  const auto answers = [&](const Case& c, const fs::path& library, std::size_t& served) {
    const std::size_t before = pages.Requests().size();
    const e2e::RunResult result =
        e2e::RunAs(S().uid, {"/bin/sh", "-c", c.command}, S().Environment(library), 2 * testkit::kWaitLimit);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    served = pages.Requests().size() - before;
    if (!c.files) return PrintedPages(result.output);
    std::map<std::string, std::string> read;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      read[paths[i]] = ReadText(curlOut / std::to_string(i));
      fs::remove(curlOut / std::to_string(i));
    }
    return read;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t servedPlain = 0, servedFiltered = 0;
    const std::map<std::string, std::string> plain = answers(c, fs::path(), servedPlain);
    S().client.TakeQuestions();
    const std::map<std::string, std::string> filtered = answers(c, S().testLibrary, servedFiltered);
    const std::vector<std::string> questions = S().client.TakeQuestions();
    EXPECT_EQ(servedPlain, 50u);
    EXPECT_EQ(servedFiltered, 40u);
    ASSERT_EQ(plain.size(), 50u);
    ASSERT_EQ(filtered.size(), 50u);
    for (const std::string& path : paths) {
      SCOPED_TRACE(path);
      if (path.starts_with("/blocked-site")) {
        EXPECT_EQ(filtered.at(path), "HTTP/1.1 302 Found\r\n" + DeniedLocation(pages.port(), path) + "\r\n\r\n");
        EXPECT_NE(plain.at(path).find("a blocked page"), std::string::npos);
      } else {
        EXPECT_NE(plain.at(path).find(content.at(path)), std::string::npos);
        EXPECT_TRUE(filtered.at(path) == plain.at(path)) << filtered.at(path).size() << " bytes, not "
                                                         << plain.at(path).size();
      }
    }
    EXPECT_EQ(std::count_if(questions.begin(), questions.end(),
                            [](const std::string& q) { return q.starts_with("URL:"); }),
              50);
  }
  // Pipelined on one connection: the denied page waits until the answer
  // owed before it has been read, and the loop is woken for each.
  const auto ok = [&](const std::string& path) {
    const std::string& body = content.at(path);
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  const e2e::RunResult pipelined = Run(
      S().uid, client.string() + " " + kOriginIpv4 + " " + port + " /page-1.html+/blocked-site-2.html /page-3.html+/page-4.html",
      S().testLibrary);
  const std::map<std::string, std::string> read = PrintedPages(pipelined.output);
  ASSERT_EQ(read.size(), 2u) << pipelined.output;
  EXPECT_EQ(read.at("/page-1.html+/blocked-site-2.html"),
            ok("/page-1.html") + "HTTP/1.1 302 Found\r\n" + DeniedLocation(pages.port(), "/blocked-site-2.html") +
                "\r\n\r\n");
  EXPECT_EQ(read.at("/page-3.html+/page-4.html"), ok("/page-3.html") + ok("/page-4.html"));
}

// One socket used by several threads at once, as threaded programs do: a
// thread blocked in a receive never holds up another thread's send on the
// same socket, and a close from another thread while a receive is in
// flight ends it cleanly; the next socket at that number starts afresh.
TEST_F(ProviderModeTest, AReceiveInFlightHoldsUpNoSendAndACloseFromAnotherThreadEndsIt) {
  const fs::path program = S().userPrograms / "threads_on_one_socket.py";
  std::ofstream(program) << "import socket, sys, threading\n"
                            "O = ('" << kOriginIpv4 << "', " << S().allowed->port() << ")\n"
                            "def in_receive(tid):\n"
                            "  # the thread waits in the kernel's receive (recvfrom is 45 on x86_64)\n"
                            "  while True:\n"
                            "    try:\n"
                            "      with open('/proc/self/task/%d/syscall' % tid) as f:\n"
                            "        if f.read().split()[0] == '45': return\n"
                            "    except OSError:\n"
                            "      pass\n"
                            "s = socket.create_connection(O)\n"
                            "got = []\n"
                            "ready = threading.Event(); first = threading.Event()\n"
                            "def reader():\n"
                            "  ready.tid = threading.get_native_id(); ready.set()\n"
                            "  data = b''\n"
                            "  while b'allowed page' not in data:\n"
                            "    data += s.recv(4096)\n"
                            "  got.append(data); first.set()\n"
                            "  got.append(s.recv(4096))\n"
                            "t = threading.Thread(target=reader); t.start(); ready.wait(); in_receive(ready.tid)\n"
                            "s.sendall(b'GET /ok.html HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n')\n"
                            "first.wait(); in_receive(ready.tid)\n"
                            "fd = s.fileno(); s.shutdown(socket.SHUT_RDWR); s.close(); t.join()\n"
                            "print('first', b'allowed page' in got[0], 'then', repr(got[1]))\n"
                            "again = socket.create_connection(O)\n"
                            "print('same number', again.fileno() == fd)\n"
                            "again.sendall(b'GET /blocked-site.html HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n')\n"
                            "print(again.recv(4096).split(b'\\r\\n')[0].decode())\n";
  chmod(program.c_str(), 0644);
  const e2e::RunResult result =
      e2e::RunAs(S().uid, {"/usr/bin/python3", program.string()}, S().Environment(S().testLibrary),
                 std::chrono::seconds(60));
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.output, "first True then b''\nsame number True\nHTTP/1.1 302 Found\n");
}

// A send whose question takes a while while another thread of the program
// puts another connection at its descriptor's number (dup2): the send's
// bytes belong to the connection they were written to, and are decided on
// its stream in the filter's helper; they never go to the other
// connection, whatever the program does with the number meanwhile.
TEST_F(ProviderModeTest, ASendWhoseSocketIsReplacedWhileItIsDecidedGoesNowhere) {
  testkit::HttpServer other(std::map<std::string, std::string>{{"/ok.html", "other page\n"}});
  std::string why;
  ASSERT_TRUE(other.Start(0, &why, kOriginIpv4)) << why;
  const fs::path hold = S().userPrograms / "hold";
  fs::remove_all(hold);
  fs::create_directories(hold);
  chmod(hold.c_str(), 0777);
  S().client.SetHoldFolder(hold);
  const fs::path program = S().userPrograms / "replaced_while_decided.py";
  std::ofstream(program) << "import os, socket, threading\n"
                            "y = socket.create_connection(('" << kOriginIpv4 << "', " << other.port() << "))\n"
                            "s = socket.create_connection(('" << kOriginIpv4 << "', " << S().allowed->port() << "))\n"
                            "out = []\n"
                            "def sender():\n"
                            "  try:\n"
                            "    s.send(b'GET /held-question HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n'); out.append('sent')\n"
                            "  except OSError as e:\n"
                            "    out.append('error %d' % e.errno)\n"
                            "t = threading.Thread(target=sender); t.start()\n"
                            "while not os.path.exists('" << (hold / "asked").string() << "'): t.join(0.01)\n"
                            "os.dup2(y.fileno(), s.fileno())\n"
                            "open('" << (hold / "release").string() << "', 'w').close()\n"
                            "t.join(); print(out[0])\n";
  chmod(program.c_str(), 0644);
  const e2e::RunResult result =
      e2e::RunAs(S().uid, {"/usr/bin/python3", program.string()}, S().Environment(S().testLibrary),
                 std::chrono::seconds(60));
  S().client.SetHoldFolder({});
  EXPECT_EQ(result.output, "sent\n");
  EXPECT_TRUE(other.Requests().empty()) << ::testing::PrintToString(other.Requests());
}

// A python3 program that connects to the origin's `port` in some way and
// prints "refused" or "connected" for each connect.
std::string PythonSteps(std::uint16_t port, const std::string& steps) {
  return "/usr/bin/python3 -c \"import os, socket, sys\nO = ('" + std::string(kOriginIpv4) + "', " +
         std::to_string(port) +
         ")\ndef attempt(s):\n"
         "  try:\n    s.connect(O); print('connected', flush=True)\n"
         "  except PermissionError:\n    print('refused', flush=True)\n" +
         steps + "\"";
}

TEST_F(ProviderModeTest, DecisionsFollowSocketsThroughDupForkAndExec) {
  const std::uint16_t blocked = S().blocked->port();
  const std::uint16_t allowed = S().allowed->port();
  struct Case {
    const char* what;
    std::string steps;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a socket dup2'ed onto another open socket",
       "a = socket.socket(); b = socket.socket(); os.dup2(a.fileno(), b.fileno()); a.close()\nattempt(b)\n",
       "refused\n"},
      {"fcntl F_DUPFD, the original closed",
       "import fcntl\na = socket.socket(); n = fcntl.fcntl(a.fileno(), fcntl.F_DUPFD, 50); a.close()\n"
       "attempt(socket.socket(fileno=n))\n",
       "refused\n"},
      {"a forked child asks on a link of its own, and the parent's still works",
       "attempt(socket.socket())\npid = os.fork()\nif pid == 0:\n  attempt(socket.socket()); os._exit(0)\n"
       "os.waitpid(pid, 0)\nattempt(socket.socket())\n",
       "refused\nrefused\nrefused\n"},
      {"a socket inherited across exec",
       "s = socket.socket(); os.set_inheritable(s.fileno(), True)\n"
       "os.execv('/usr/bin/python3', ['python3', '-c', 'import socket; s = socket.socket(fileno=%d)\\n'"
       " 'try:\\n  s.connect(%r)\\nexcept PermissionError:\\n  print(\\\\'refused\\\\')' % (s.fileno(), O)])\n",
       "refused\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const e2e::RunResult result = Run(S().uid, PythonSteps(blocked, c.steps), S().testLibrary);
    EXPECT_EQ(result.output, c.expected);
    EXPECT_FALSE(S().client.TakeQuestions().empty());
  }
  // Many threads of one program asking at once each get their answer.
  const std::string threads =
      "import threading\nout = []\ndef one(p):\n  s = socket.socket()\n"
      "  try:\n    s.connect(('" + std::string(kOriginIpv4) + "', p)); out.append('c')\n"
      "  except PermissionError:\n    out.append('r')\n"
      "ts = [threading.Thread(target=one, args=(" + std::to_string(blocked) + " if i % 2 else " +
      std::to_string(allowed) + ",)) for i in range(16)]\n"
      "[t.start() for t in ts]; [t.join() for t in ts]\nprint(''.join(sorted(out)))\n";
  const e2e::RunResult result = Run(S().uid, PythonSteps(blocked, threads), S().testLibrary);
  EXPECT_EQ(result.output, "ccccccccrrrrrrrr\n");
}

// Root's programs are not asked about; a program of the suite's is asked
// like any other when the member runs it: only the genuine client that the
// core started is not (ProviderWithRealClientTest), never a name.
TEST_F(ProviderModeTest, RootIsNeverAskedAndTheSuitesNamesSpareNoProgram) {
  const fs::path suiteKsd = InstallProgram("/usr/bin/curl", S().root / "opt" / "suite", "ksd");
  const fs::path usersKsd = S().userPrograms / "ksd";
  fs::copy_file("/usr/bin/curl", usersKsd, fs::copy_options::overwrite_existing);
  chmod(usersKsd.c_str(), 0755);
  struct Case {
    const char* what;
    std::uint32_t uid;
    std::string program;
    bool asked;
  };
  const std::vector<Case> cases = {
      {"root's curl", 0, "/usr/bin/curl", false},
      {"the suite's client program, run by the member", S().uid, suiteKsd.string(), true},
      {"a program the member named after the client", S().uid, usersKsd.string(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const e2e::RunResult result = Run(c.uid, Curl(c.program, S().Url(*S().blocked)), S().testLibrary);
    const auto questions = S().client.TakeQuestions();
    EXPECT_EQ(!questions.empty(), c.asked) << ::testing::PrintToString(questions);
    EXPECT_EQ(result.exitCode == 0, !c.asked) << result.output;
  }
}

TEST_F(ProviderModeTest, WithoutProviderModeNothingIsAsked) {
  SetProviderMode(false);
  const e2e::RunResult result = Run(S().uid, Curl("/usr/bin/curl", S().Url(*S().blocked)), S().testLibrary);
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(result.output.find("blocked page"), std::string::npos) << result.output;
  EXPECT_TRUE(S().client.TakeQuestions().empty());
}

// Provider mode switched off and on again while a program runs (the core
// restarts the member's client in the new mode): the program's connects
// follow the switch without a restart of the program; off, they are left to
// the core unasked, on again, they are asked again.
TEST_F(ProviderModeTest, ARunningProgramFollowsTheSwitch) {
  const fs::path steps = S().userPrograms / "switch-steps";
  fs::remove_all(steps);
  fs::create_directories(steps);
  chmod(steps.c_str(), 0755);
  const std::string program = PythonSteps(
      S().blocked->port(),
      "import time\ndef until(name):\n  while not os.path.exists('" + steps.string() +
          "/' + name): time.sleep(0.05)\n"
          "attempt(socket.socket()); print('off?', flush=True); until('off')\n"
          "attempt(socket.socket()); print('on?', flush=True); until('on')\n"
          "attempt(socket.socket())\n");
  const fs::path output = steps / "output";
  std::vector<std::string> environment = S().Environment(S().testLibrary);
  e2e::Background running(S().uid, {"/bin/sh", "-c", program}, environment, output.string());
  auto said = [&](const std::string& text) {
    return testkit::WaitUntil([&] { return ReadText(output).find(text) != std::string::npos || !running.running(); }) &&
           ReadText(output).find(text) != std::string::npos;
  };
  ASSERT_TRUE(said("off?")) << ReadText(output);
  EXPECT_TRUE(Holds(S().client.TakeQuestions(), "AB:"));
  SetProviderMode(false);
  std::ofstream(steps / "off") << "";
  ASSERT_TRUE(said("on?")) << ReadText(output);
  EXPECT_TRUE(S().client.TakeQuestions().empty());
  SetProviderMode(true);
  std::ofstream(steps / "on") << "";
  EXPECT_EQ(running.WaitForExit(testkit::kWaitLimit), 0);
  EXPECT_EQ(ReadText(output), "refused\noff?\nconnected\non?\nrefused\n");
  EXPECT_TRUE(Holds(S().client.TakeQuestions(), "AB:"));
  fs::remove_all(steps);
}

TEST_F(ProviderModeTest, TheProductionLibraryNeverTakesItsSettingsFromTheProgramsEnvironment) {
  // The environment names the test root, whose settings would block; the
  // production library reads the machine's own settings instead, where
  // provider mode is off, so it asks nobody.
  const e2e::RunResult result = Run(S().uid, Curl("/usr/bin/curl", S().Url(*S().blocked)), S().productionLibrary);
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_TRUE(S().client.TakeQuestions().empty());
}

TEST_F(ProviderModeTest, TheSameFromLdSoPreloadWithoutTheVariable) {
  const fs::path preload = S().etc / "ld.so.preload";
  std::ofstream(preload) << S().testLibrary.string() << "\n";
  chmod(preload.c_str(), 0644);
  struct Case {
    const char* what;
    std::string command;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"curl, allowed", Curl("/usr/bin/curl", S().Url(*S().allowed)), false},
      {"curl, blocked", Curl("/usr/bin/curl", S().Url(*S().blocked)), true},
      {"wget, blocked", Wget(S().Url(*S().blocked)), true},
      {"python3, blocked", Python(S().blocked->port()), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const e2e::RunResult result = Run(S().uid, c.command, fs::path());
    EXPECT_EQ(result.exitCode != 0, c.refused) << result.output;
    EXPECT_FALSE(S().client.TakeQuestions().empty());
  }
  // Root's programs load it too, and are not asked.
  const e2e::RunResult root = Run(0, Curl("/usr/bin/curl", S().Url(*S().blocked)), fs::path());
  EXPECT_EQ(root.exitCode, 0) << root.output;
  EXPECT_TRUE(S().client.TakeQuestions().empty());
  fs::remove(preload);
}

// ---- mail programs ----------------------------------------------------------------

// The user's mail programs reach the real Dovecot and Postfix on the
// origin's address through her mail proxy: the core's provider-mode proxy,
// made as the core makes it for her filter, which publishes its ports and
// asks her client (the recorded one) on her request port.
class ProviderMailTest : public ProviderModeTest {
 protected:
  void SetUp() override {
    ProviderModeTest::SetUp();
    if (IsSkipped()) return;
    if (!Servers().Skip().empty()) GTEST_SKIP() << Servers().Skip();
    ASSERT_EQ(Servers().Failure(), "");
    if (access("/usr/bin/swaks", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/swaks";
    S().client.mailControl = true;
    // The proxy's lines go to the core's debug log, as in the core.
    core::service::WriteRegistryDWORD(core::service::kCoreLoggingKey, core::service::kCoreLogLevelValue, 1);
    fs::create_directories(core::service::CoreDebugLogPath(0).parent_path());
    core::service::CCoreDebugLog::Create();
    const std::uint16_t requestPort = S().server->Port();
    m_proxy = std::make_unique<core::service::mail::CProviderMailProxy>(
        L"S-1-22-1-" + std::to_wstring(S().uid), S().uid, kUserName, [requestPort] { return requestPort; });
  }
  void TearDown() override {
    m_proxy.reset();
    S().client.mailControl = false;
    if (HasFailure()) {
      std::ifstream in(core::service::CoreDebugLogPath(0));
      const std::string log{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      std::cerr << "The proxy's log:\n" << log.substr(log.size() > 20000 ? log.size() - 20000 : 0) << "\n";
    }
    core::service::CCoreDebugLog::DestroyInstance();
  }
  static e2e::MailServers& Servers() {
    static e2e::MailServers servers(testkit::MakeTempDir("mail"), 110, 25);
    return servers;
  }
  std::string Pop3Url(const std::string& path) const {
    return std::string("pop3://") + kOriginIpv4 + ":110" + path;
  }
  static std::string Swaks(const std::string& to) {
    return std::string("/usr/bin/swaks --timeout 20 --server ") + kOriginIpv4 + ":25 --from kid@home.test --to " + to;
  }
  static std::string WithCrLf(const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '\n') out += '\r';
      out += c;
    }
    return out;
  }
  std::unique_ptr<core::service::mail::CProviderMailProxy> m_proxy;
};

TEST_F(ProviderMailTest, MailProgramsReachTheirServersThroughTheUsersProxyWhichStopsWhatHerClientBlocks) {
  using core::service::mail::kPop3AccountBlocked;
  using core::service::mail::kSmtpRecipientRefusal;
  // The ports are where the socket filter reads them, and only root's.
  const DWORD pop3 = core::service::ReadRegistryDWORD(core::service::mail::kPop3PortsKey,
                                                      platform::text::Utf8ToWide(kUserName), 0);
  ASSERT_EQ(pop3, m_proxy->Proxy().Pop3Port());
  ASSERT_NE(pop3, 0u);

  const std::string user = std::string("-u ") + e2e::kMailUser + ":" + e2e::kMailPassword + " ";
  const e2e::RunResult friendly = Run(S().uid, "/usr/bin/curl -sS --max-time 20 " + user + Pop3Url("/1"), S().testLibrary);
  EXPECT_EQ(friendly.output, WithCrLf(e2e::Mailbox()[0].file));
  const e2e::RunResult stranger = Run(S().uid, "/usr/bin/curl -sS --max-time 20 " + user + Pop3Url("/2"), S().testLibrary);
  EXPECT_NE(stranger.output.find("A message from <spammer@x.test> was blocked."), std::string::npos) << stranger.output;
  EXPECT_EQ(stranger.output.find("Buy now."), std::string::npos) << stranger.output;
  const e2e::RunResult refused = Run(
      S().uid, "/usr/bin/curl -v --max-time 20 -u alice:alicepw " + Pop3Url("/"), S().testLibrary);
  std::string accountRefusal(kPop3AccountBlocked);
  while (!accountRefusal.empty() && (accountRefusal.back() == '\n' || accountRefusal.back() == '\r')) {
    accountRefusal.pop_back();
  }
  EXPECT_NE(refused.output.find("< " + accountRefusal), std::string::npos) << refused.output;

  const std::size_t deliveredBefore = Servers().Delivered("friend").size();
  const e2e::RunResult sent = Run(S().uid, Swaks("friend@x.test"), S().testLibrary);
  EXPECT_EQ(sent.exitCode, 0) << sent.output;
  // Delivery is Postfix's own business after its "250 queued".
  EXPECT_TRUE(Servers().WaitForPostfixLog("to=<friend@x.test>")) << Servers().PostfixLog();
  EXPECT_TRUE(Servers().WaitForPostfixLog("status=sent")) << Servers().PostfixLog();
  EXPECT_EQ(Servers().Delivered("friend").size(), deliveredBefore + 1) << Servers().PostfixLog();
  const e2e::RunResult blocked = Run(S().uid, Swaks("stranger@x.test"), S().testLibrary);
  std::string refusal(kSmtpRecipientRefusal);
  while (!refusal.empty() && (refusal.back() == '\n' || refusal.back() == '\r')) refusal.pop_back();
  EXPECT_NE(blocked.output.find(refusal), std::string::npos) << blocked.output;
  EXPECT_TRUE(Servers().Delivered("stranger").empty());

  // The socket filter asked, and the proxy asked the client about the mail.
  const std::vector<std::string> questions = S().client.TakeQuestions();
  for (const char* asked : {"EM:?", "PX:fetchemailclients", "EM:ACC,kid", "EM:MSG,i,From: <spammer@x.test>",
                            "EM:ACC,alice", "EM:MSG,o,TO:<stranger@x.test>"}) {
    EXPECT_TRUE(Holds(questions, asked)) << asked;
  }
  EXPECT_NE(Servers().DovecotLog().find("Login: user=<kid>"), std::string::npos) << Servers().DovecotLog();
}

// A listed mail program that reaches POP3 at the server's IPv4-mapped
// address (an IPv6 socket) goes to her proxy as at the IPv4 address.
TEST_F(ProviderMailTest, MailAtAnIpv4MappedAddressGoesThroughTheProxyToo) {
  const std::string user = std::string("-u ") + e2e::kMailUser + ":" + e2e::kMailPassword + " ";
  const e2e::RunResult stranger = Run(
      S().uid, "/usr/bin/curl -sS --max-time 20 " + user + "pop3://[::ffff:" + kOriginIpv4 + "]:110/2", S().testLibrary);
  EXPECT_NE(stranger.output.find("A message from <spammer@x.test> was blocked."), std::string::npos) << stranger.output;
  EXPECT_EQ(stranger.output.find("Buy now."), std::string::npos) << stranger.output;
}

TEST_F(ProviderMailTest, ProgramsNotListedAndMailWithoutAProxyAreNotRelayed) {
  // wget is no mail program of hers: its connection to port 110 goes
  // straight to the server (which speaks no HTTP), not to the proxy.
  const e2e::RunResult other = Run(
      S().uid, std::string("/usr/bin/python3 -c \"import socket; s = socket.create_connection(('") + kOriginIpv4 +
                   "', 110), timeout=15); print(s.getpeername()[1], s.recv(100).decode().split()[0])\"",
      S().testLibrary);
  EXPECT_NE(other.output.find("110 +OK"), std::string::npos) << other.output;
  // Without the proxy's ports the mail program's connection is refused,
  // never sent on unchecked nor to a port that anyone could listen on.
  m_proxy.reset();
  EXPECT_EQ(core::service::ReadRegistryDWORD(core::service::mail::kPop3PortsKey,
                                             platform::text::Utf8ToWide(kUserName), 0),
            0u);
  const e2e::RunResult refused =
      Run(S().uid, "/usr/bin/curl -sS --max-time 20 -u kid:kidpw " + Pop3Url("/1"), S().testLibrary);
  EXPECT_NE(refused.exitCode, 0) << refused.output;
  EXPECT_EQ(refused.output.find("Hello kid."), std::string::npos) << refused.output;
}

TEST_F(ProviderWithRealClientTest, TheMembersRulesRefuseWhatTheyBlockAndLetTheRestThrough) {
  StartService(EllaSeed());
  Remember("ella", "ella-pass");
  StartClient();
  const std::string ksdPort = ReadText(m_portEntry);
  ASSERT_NE(ksdPort, "");
  ASSERT_NE(ksdPort, m_savedPort);

  struct Case {
    const char* what;
    std::string command;
    bool refused;
    std::string clearError;  // what the program says when refused
  };
  const std::vector<Case> cases = {
      {"curl, allowed", Curl("/usr/bin/curl", S().Url(*S().allowed)), false, ""},
      {"curl, to the port her rules block", Curl("/usr/bin/curl", S().Url(*S().blocked)), true, "Failed to connect"},
      {"wget, the program her rules block", Wget(S().Url(*S().allowed)), true, "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const e2e::RunResult result = Run(S().uid, c.command, S().testLibrary);
    if (c.refused) {
      EXPECT_NE(result.exitCode, 0) << result.output;
      EXPECT_EQ(result.output.find(" page"), std::string::npos) << result.output;
      EXPECT_NE(result.output.find(c.clearError), std::string::npos) << result.output;
    } else {
      EXPECT_EQ(result.exitCode, 0) << result.output;
      EXPECT_NE(result.output.find("allowed page"), std::string::npos) << result.output;
    }
  }
  // ksd answered, not the recorded client (whose port is no longer in the
  // table): it logged in through the stand-in and told of both refusals.
  EXPECT_TRUE(S().client.TakeQuestions().empty());
  EXPECT_NE(ReadText(m_folder / "requests.log").find("user=ella&password=ella%2Dpass"), std::string::npos);
  const std::string log = ClientLog();
  EXPECT_NE(log.find("blocked the downloader from using the Internet"), std::string::npos) << log;
  EXPECT_NE(log.find("blocked chat from using the Internet"), std::string::npos) << log;
}

}  // namespace
