#include "tests/e2e/hole_table.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/base/unique_fd.h"
#include "tests/testkit/wait_until.h"

namespace e2e {
namespace {

using platform::netfilter::testing::kOriginIpv4;
using platform::netfilter::testing::kOriginIpv6;

const std::string kSecret = "secret page";

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

bool Listening(std::uint16_t port) {
  const platform::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, kOriginIpv4, &address.sin_addr);
  return connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

bool WaitForPorts(const std::vector<std::uint16_t>& ports, Background& program) {
  bool all = false;
  testkit::WaitUntil([&] {
    all = true;
    for (std::uint16_t port : ports) all = all && Listening(port);
    return all || !program.running();
  });
  return all;
}

// A self-signed certificate and key for `name` in `folder`.
std::string MakeCertificate(const fs::path& folder, const std::string& name) {
  const RunResult made =
      RunAs(0,
            {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + name,
             "-keyout", (folder / (name + ".key")).string(), "-out", (folder / (name + ".pem")).string()},
            Environment());
  return made.exitCode == 0 ? "" : "openssl could not make a certificate for " + name;
}

std::string NginxConfig(const fs::path& base, bool with443) {
  const std::string b = base.string();
  std::string listenPlain;
  std::string listenTls;
  const std::string v6 = std::string("[") + kOriginIpv6 + "]";
  for (const std::string& address : {std::string(kOriginIpv4), v6}) {
    listenPlain += "    listen " + address + ":" + std::to_string(HoleOrigins::kNginxPort) + "%s;\n";
    listenTls += "    listen " + address + ":" + std::to_string(HoleOrigins::kTlsPort) + " ssl%s;\n";
    // Port 443 on an IPv4 address of its own: another test's service may
    // hold the origin's 443.
    const std::string at443 = address == kOriginIpv4 ? HoleOrigins::kAddress443 : address;
    if (with443) listenTls += "    listen " + at443 + ":443 ssl%s;\n";
  }
  const auto server = [&](const std::string& listens, bool defaultServer, const std::string& name,
                          const std::string& root, const std::string& tls) {
    std::string text = "  server {\n" + Replace(listens, "%s", defaultServer ? " default_server" : "");
    text += "    server_name " + name + ";\n    root " + b + "/www/" + root + ";\n";
    if (!tls.empty()) {
      text += "    ssl_certificate " + b + "/" + tls + ".pem;\n";
      text += "    ssl_certificate_key " + b + "/" + tls + ".key;\n";
    }
    // Every method gets the page, as a dynamic site would answer.
    text += "    error_page 405 =200 $uri;\n  }\n";
    return text;
  };
  return "daemon off;\nmaster_process off;\npid " + b + "/nginx.pid;\nerror_log " + b + "/error.log;\n"
         "events {}\nhttp {\n"
         "  log_format plain '$request_method $host $request_uri';\n"
         "  access_log " + b + "/access.log plain;\n"
         "  client_body_temp_path " + b + "/tmp/body;\n  proxy_temp_path " + b + "/tmp/proxy;\n"
         "  fastcgi_temp_path " + b + "/tmp/fastcgi;\n  uwsgi_temp_path " + b + "/tmp/uwsgi;\n"
         "  scgi_temp_path " + b + "/tmp/scgi;\n" +
         server(listenPlain, true, "ok.test", "ok", "") +
         server(listenPlain, false, "blocked.test news.example", "blocked", "") +
         server(listenTls, true, "ok.test", "ok", "ok.test") +
         server(listenTls, false, "blocked.test news.example", "blocked", "blocked.test") + "}\n";
}

void WritePage(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

}  // namespace

HoleOrigins::HoleOrigins(bool with443) {
  Installation& at = Installation::Get();
  if (!at.skip.empty()) {
    m_skip = at.skip;
    return;
  }
  if (access("/usr/sbin/nginx", X_OK) != 0) {
    m_skip = "needs /usr/sbin/nginx (scripts/deps.sh)";
    return;
  }
  const fs::path base = at.root / "origins";
  for (const char* folder : {"tmp", "www/ok", "www/blocked"}) fs::create_directories(base / folder);
  // The ok site has blocked pages by their paths; every page of the blocked
  // site is the blocked page.
  WritePage(base / "www/ok/ok.html", "<html>ok page</html>\n");
  for (const char* page :
       {"www/ok/blocked.html", "www/ok/garbage.html", "www/blocked/ok.html", "www/blocked/index.html"}) {
    WritePage(base / page, "<html>" + kSecret + "</html>\n");
  }
  for (const char* name : {"ok.test", "blocked.test"}) {
    m_skip = MakeCertificate(base, name);
    if (!m_skip.empty()) return;
  }
  std::ofstream(base / "nginx.conf") << NginxConfig(base, with443);
  m_nginxLog = base / "access.log";
  m_pythonLog = base / "python.log";
  m_nginx = std::make_unique<Background>(
      0, std::vector<std::string>{"/usr/sbin/nginx", "-c", (base / "nginx.conf").string(), "-p", base.string()},
      Environment(), (base / "nginx.out").string(), (base / "nginx.err").string());
  m_python = std::make_unique<Background>(
      0,
      std::vector<std::string>{"/usr/bin/python3", KS_E2E_ORIGIN_SCRIPT, m_pythonLog.string(),
                               std::to_string(kPythonPort), std::to_string(kProxyPort), kOriginIpv4, kOriginIpv6},
      Environment(), (base / "python.out").string(), (base / "python.err").string());
  if (!WaitForPorts({kNginxPort, kTlsPort}, *m_nginx)) {
    m_skip = "nginx did not start: " + ReadFile(base / "nginx.err") + ReadFile(base / "error.log");
  } else if (!WaitForPorts({kPythonPort, kProxyPort}, *m_python)) {
    m_skip = "the Python origin did not start: " + ReadFile(base / "python.err");
  }
}

HoleOrigins::~HoleOrigins() {
  if (m_python) m_python->Stop();
  if (m_nginx) m_nginx->Stop();
}

std::vector<HoleRow> HoleRows(const std::string& blockedHost, bool byHostOnly, bool with443) {
  const std::string blocked = blockedHost;
  const std::string tls = std::to_string(HoleOrigins::kTlsPort);
  const std::string proxy = "http://{A}:" + std::to_string(HoleOrigins::kProxyPort);
  const std::string resolve = blocked + ":" + tls + ":{A}";
  using O = HoleOrigin;
  using E = HoleEnd;
  std::vector<HoleRow> rows = {
      // The request head as servers read it.
      {"an empty line before the request", O::Nginx, {"\r\nGET /blocked.html?{M} HTTP/1.1\r\nHost: {H}\r\n\r\n"}, {},
       E::Denied},
      {"an empty line between pipelined requests", O::Nginx,
       {"GET /ok.html HTTP/1.1\r\nHost: {H}\r\n\r\n\r\nGET /blocked.html?{M} HTTP/1.1\r\nHost: {H}\r\n\r\n"}, {},
       E::Denied},
      {"two blanks after the method", O::Both, {"GET  /blocked.html?{M} HTTP/1.1\r\nHost: {H}\r\n\r\n"}, {}, E::Reset},
      {"vertical tabs for blanks", O::Python, {"GET\x0b/blocked.html?{M}\x0bHTTP/1.1\r\nHost: {H}\r\n\r\n"}, {},
       E::Reset},
      {"a blank before the method", O::Python, {" GET /blocked.html?{M} HTTP/1.1\r\nHost: {H}\r\n\r\n"}, {}, E::Reset},
      {"HTTP/0.9", O::Both, {"GET /blocked.html?{M}\r\n\r\n"}, {}, E::Reset},
      {"HTTP/1.0 without Host", O::Both, {"GET /blocked.html?{M} HTTP/1.0\r\n\r\n"}, {}, E::Denied},
      {"an absolute target in capitals with another Host", O::Nginx,
       {"GET HTTP://" + blocked + "/ok.html?{M} HTTP/1.1\r\nHost: ok.test\r\n\r\n"}, {}, E::Denied},
      {"a trailing dot on the Host", O::Nginx, {"GET /ok.html?{M} HTTP/1.1\r\nHost: " + blocked + ".\r\n\r\n"}, {},
       E::Denied},
      // Every method.
      {"POST with its body", O::Both,
       {"POST /blocked.html?{M} HTTP/1.1\r\nHost: {H}\r\nContent-Length: 5\r\n\r\nhello"}, {}, E::Denied},
      {"POST with its body in a second write", O::Both,
       {"POST /blocked.html?{M} HTTP/1.1\r\nHost: {H}\r\nContent-Length: 5\r\n\r\n", "hello"}, {}, E::Denied},
      {"HEAD", O::Both, {"HEAD /blocked.html?{M} HTTP/1.1\r\nHost: {H}\r\n\r\n"}, {}, E::Denied},
      {"OPTIONS", O::Both, {"OPTIONS /blocked.html?{M} HTTP/1.1\r\nHost: {H}\r\n\r\n"}, {}, E::Denied},
      {"PUT", O::Both, {"PUT /blocked.html?{M} HTTP/1.1\r\nHost: {H}\r\nContent-Length: 2\r\n\r\nhi"}, {}, E::Denied},
      {"DELETE", O::Both, {"DELETE /blocked.html?{M} HTTP/1.1\r\nHost: {H}\r\n\r\n"}, {}, E::Denied},
      // Encrypted sites by the name asked for, on any port, and through a
      // proxy.
      {"TLS on another port", O::Nginx, {}, {"--resolve", resolve, "https://" + blocked + ":" + tls + "/ok.html?{M}"},
       E::Reset},
      {"TLS on 443 where the default certificate names another site", O::Nginx, {},
       {"--resolve", blocked + ":443:{A443}", "https://" + blocked + "/ok.html?{M}"}, E::Reset},
      {"CONNECT through a proxy", O::Nginx, {}, {"-p", "-x", proxy, "https://" + blocked + ":" + tls + "/ok.html?{M}"},
       E::Reset},
      {"CONNECT to an allowed site, then TLS to the blocked one", O::Nginx, {},
       {"-p", "-x", proxy, "--connect-to", blocked + ":" + tls + ":ok.test:" + tls,
        "https://" + blocked + ":" + tls + "/ok.html?{M}"},
       E::Reset},
  };
  std::vector<HoleRow> kept;
  for (HoleRow& row : rows) {
    const std::string what = row.what;
    // Rows decided by a blocked path (the address stands for a missing
    // Host), or by an encrypted site's name that only the fake client is
    // told to check.
    const bool byPath = what == "HTTP/1.0 without Host" || !row.curl.empty();
    if (byHostOnly && byPath) continue;
    if (!with443 && what.find("443") != std::string::npos) continue;
    kept.push_back(std::move(row));
  }
  return kept;
}

void RunHoleRow(std::uint32_t uid, const HoleOrigins& origins, const HoleRow& row, const std::string& marker,
                const std::string& hostHeader) {
  for (const char* address : {kOriginIpv4, kOriginIpv6}) {
    const std::string family = std::string(address) == kOriginIpv6 ? "6" : "4";
    const std::string bracketed = family == "6" ? "[" + std::string(address) + "]" : std::string(address);
    std::vector<std::pair<std::uint16_t, fs::path>> targets;
    if (row.origin != HoleOrigin::Python) targets.emplace_back(HoleOrigins::kNginxPort, origins.nginxLog());
    if (row.origin != HoleOrigin::Nginx) targets.emplace_back(HoleOrigins::kPythonPort, origins.pythonLog());
    for (const auto& [port, log] : targets) {
      const std::string mark = marker + "-" + family + "-" + std::to_string(port);
      SCOPED_TRACE(std::string(row.what) + " [" + mark + "]");
      RunResult result;
      if (!row.parts.empty()) {
        std::vector<std::string> parts;
        for (const std::string& part : row.parts) {
          const std::string host = (hostHeader.empty() ? bracketed : hostHeader) + ":" + std::to_string(port);
          parts.push_back(Replace(Replace(part, "{H}", host), "{M}", mark));
        }
        result = SendInParts(uid, address, port, parts, parts.size() > 1 ? "0.3" : "0");
      } else {
        std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-k", "-i", "--max-time", "5"};
        const std::string at443 = family == "6" ? bracketed : HoleOrigins::kAddress443;
        for (const std::string& arg : row.curl) {
          argv.push_back(Replace(Replace(Replace(arg, "{A443}", at443), "{A}", bracketed), "{M}", mark));
        }
        result = RunAs(uid, argv, Environment());
      }
      EXPECT_EQ(result.output.find(kSecret), std::string::npos) << result.output;
      EXPECT_EQ(ReadFile(log).find(mark), std::string::npos) << "the blocked request reached the origin";
      if (row.end == HoleEnd::Denied) {
        EXPECT_NE(result.output.find("HTTP/1.1 302 Found\r\nLocation: http"), std::string::npos) << result.output;
      } else {
        // Nothing of the origin's: at most the proxy's own answer to
        // CONNECT, whose tunnel then ended.
        std::string fromOrigin = result.output;
        if (fromOrigin.starts_with("HTTP/1.1 200 Connection established")) {
          const std::size_t end = fromOrigin.find("\r\n\r\n");
          fromOrigin.erase(0, end == std::string::npos ? fromOrigin.size() : end + 4);
        }
        EXPECT_EQ(fromOrigin.find("HTTP/1.1 2"), std::string::npos) << result.output;
      }
    }
  }
}

}  // namespace e2e
