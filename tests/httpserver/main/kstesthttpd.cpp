// kstesthttpd: the loopback test HTTP server as a program, for the demo.
//
//   kstesthttpd [ADDRESS:]PORT PATH=BODY...
//
// Serves each PATH with its BODY on ADDRESS (IPv4; 127.0.0.1 when not
// given) at PORT until SIGTERM or SIGINT,
// printing "serving <port>" once it listens. Exit status: 0, 1 for a bad
// command line, 2 when it cannot listen.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "tests/httpserver/http_server.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kstesthttpd [ADDRESS:]PORT PATH=BODY...\n");
    return 1;
  }
  const std::string at = argv[1];
  const std::size_t colon = at.rfind(':');
  const std::string address = colon == std::string::npos ? "127.0.0.1" : at.substr(0, colon);
  const std::string portText = colon == std::string::npos ? at : at.substr(colon + 1);
  char* end = nullptr;
  const long port = std::strtol(portText.c_str(), &end, 10);
  if (portText.empty() || *end != '\0' || port < 0 || port > 65535) {
    std::fprintf(stderr, "kstesthttpd: bad port \"%s\"\n", argv[1]);
    return 1;
  }
  std::map<std::string, std::string> pages;
  for (int i = 2; i < argc; ++i) {
    const std::string page = argv[i];
    const std::size_t equals = page.find('=');
    if (equals == std::string::npos || page.empty() || page[0] != '/') {
      std::fprintf(stderr, "kstesthttpd: bad page \"%s\" (PATH=BODY, PATH beginning with /)\n", argv[i]);
      return 1;
    }
    pages[page.substr(0, equals)] = page.substr(equals + 1) + "\n";
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  testkit::HttpServer server(std::move(pages));
  std::string error;
  if (!server.Start(static_cast<std::uint16_t>(port), &error, address)) {
    std::fprintf(stderr, "kstesthttpd: %s\n", error.c_str());
    return 2;
  }
  std::printf("serving %u\n", server.port());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&signals, &signal);
  server.Stop();
  return 0;
}
