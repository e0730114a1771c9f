// ksstandin: our stand-in of the maker's services as a program, for the demo
// and for tests that want it in a process of its own.
//
//   ksstandin --db FILE [--seed FIXTURE.sql]... [--listen ADDRESS:PORT]
//             [--certs FOLDER --host NAME]... [--plain] --word WORD [--log FILE]
//             [--categorisation PORT [--hold-log-answers]]
//
// With --certs it makes a fresh test CA and a certificate for the host names
// (and the listen address) in that folder, and serves HTTPS with it; the
// client trusts FOLDER/ca.pem. It prints "listening ADDRESS:PORT" once it
// accepts connections, and runs until SIGTERM or SIGINT.
//
// With --categorisation it also serves the categorisation protocol on
// 127.0.0.1:PORT (0: a free port) for every member of the database, with
// the categories table's hosts as "http://" and "https://" prefixes; login
// replies then name that server, and a second line "categorisation
// 127.0.0.1:PORT" follows the first. With --hold-log-answers it never
// answers a usage-log line (until it stops) and prints "log line: " and
// the line for each as it comes, and "query: " with each query and how
// many lines wait for their answers meanwhile.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "platform/text/codec.h"
#include "tests/standin/categorisation_standin.h"
#include "tests/standin/standin_service.h"
#include "tests/standin/standin_store.h"
#include "tests/standin/test_ca.h"

namespace {

int Usage() {
  std::cerr << "usage: ksstandin --db FILE [--seed FIXTURE.sql]... [--listen ADDRESS:PORT] "
               "[--certs FOLDER --host NAME]... [--plain] --word WORD [--log FILE] [--categorisation PORT "
               "[--hold-log-answers]]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string db;
  std::vector<std::string> seeds;
  std::vector<std::string> hosts;
  std::string listen = "127.0.0.1:0";
  std::string certs;
  tests::standin::StandInOptions options;
  int categorisationPort = -1;
  bool holdLogAnswers = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--db" && hasValue) {
      db = argv[++i];
    } else if (arg == "--seed" && hasValue) {
      seeds.push_back(argv[++i]);
    } else if (arg == "--listen" && hasValue) {
      listen = argv[++i];
    } else if (arg == "--certs" && hasValue) {
      certs = argv[++i];
    } else if (arg == "--host" && hasValue) {
      hosts.push_back(argv[++i]);
    } else if (arg == "--plain") {
      options.plainHttp = true;
    } else if (arg == "--word" && hasValue) {
      options.serviceWord = argv[++i];
    } else if (arg == "--log" && hasValue) {
      options.logFile = argv[++i];
    } else if (arg == "--categorisation" && hasValue) {
      categorisationPort = std::atoi(argv[++i]);
    } else if (arg == "--hold-log-answers") {
      holdLogAnswers = true;
    } else {
      return Usage();
    }
  }
  const std::size_t colon = listen.rfind(':');
  if (db.empty() || options.serviceWord.empty() || colon == std::string::npos) return Usage();
  options.address = listen.substr(0, colon);
  if (!options.address.empty() && options.address.front() == '[') {
    options.address = options.address.substr(1, options.address.size() - 2);
  }
  options.port = std::atoi(listen.c_str() + colon + 1);
  if (!options.plainHttp) {
    if (certs.empty()) return Usage();
    tests::standin::TestCertificates made;
    if (!tests::standin::MakeTestCertificates(certs, hosts, {options.address}, made)) {
      std::cerr << "ksstandin: cannot make the test certificates in " << certs << "\n";
      return 1;
    }
    options.certFile = made.certFile;
    options.keyFile = made.keyFile;
  }

  tests::standin::StandInStore store;
  if (!store.Open(db)) {
    std::cerr << "ksstandin: cannot open " << db << "\n";
    return 1;
  }
  for (const std::string& seed : seeds) {
    std::string error;
    if (!store.Seed(seed, &error)) {
      std::cerr << "ksstandin: " << seed << ": " << error << "\n";
      return 1;
    }
  }

  // The signals are taken by sigwait below, never by a handler.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  tests::standin::CategorisationStandIn categorisation;
  if (categorisationPort >= 0) {
    const auto names = store.Column("SELECT name FROM members ORDER BY name");
    const auto passwords = store.Column("SELECT password FROM members ORDER BY name");
    for (std::size_t i = 0; i < names.size() && i < passwords.size(); ++i) {
      categorisation.AddMember(platform::text::Utf8ToWide(names[i]), platform::text::Utf8ToWide(passwords[i]));
    }
    const auto hosts = store.Column("SELECT host FROM categories ORDER BY host");
    const auto masks = store.Column("SELECT mask FROM categories ORDER BY host");
    for (std::size_t i = 0; i < hosts.size() && i < masks.size(); ++i) {
      for (const char* scheme : {"http://", "https://"}) {
        categorisation.SetCategory(platform::text::Utf8ToWide(scheme + hosts[i]), std::atoll(masks[i].c_str()));
      }
    }
    if (holdLogAnswers) {
      categorisation.HoldLogAnswers(true);
      categorisation.OnLogLine([](const std::wstring& line) {
        std::cout << "log line: " << platform::text::WideToUtf8(line) << std::endl;
      });
      categorisation.OnQuery([](const std::wstring& url, int linesWaiting) {
        std::cout << "query: " << platform::text::WideToUtf8(url) << " (lines waiting: " << linesWaiting << ")"
                  << std::endl;
      });
    }
    if (!categorisation.Start(static_cast<std::uint16_t>(categorisationPort))) {
      std::cerr << "ksstandin: cannot serve categorisation on port " << categorisationPort << "\n";
      return 1;
    }
    options.agencyServer = "127.0.0.1";
    options.agencyPort = categorisation.Port();
  }

  tests::standin::StandInService service(store, options);
  std::string error;
  if (!service.Start(&error)) {
    std::cerr << "ksstandin: " << error << "\n";
    return 1;
  }
  std::cout << "listening " << options.address << ":" << service.port() << std::endl;
  if (options.agencyPort != 0) std::cout << "categorisation 127.0.0.1:" << options.agencyPort << std::endl;
  int signal = 0;
  sigwait(&stopSignals, &signal);
  service.Stop();
  categorisation.Stop();
  return 0;
}
