#include "tests/e2e/hole_table.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace e2e {
namespace {

const std::string kSecret = "secret page";

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

bool Listening(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

bool WaitForPorts(const std::vector<std::uint16_t>& ports, Background& program) {
  const auto until = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < until && program.running()) {
    bool all = true;
    for (std::uint16_t port : ports) all = all && Listening(port);
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A self-signed certificate and key for `name` in `folder`.
std::string MakeCertificate(const fs::path& folder, const std::string& name) {
  const RunResult made =
      RunAs(0, {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                "/CN=" + name, "-keyout", (folder / (name + ".key")).string(), "-out", (folder / (name + ".pem")).string()},
            Environment());
  return made.exitCode == 0 ? "" : "openssl could not make a certificate for " + name;
}

std::string NginxConfig(const fs::path& base) {
  const std::string b = base.string();
  std::string listenPlain;
  std::string listenTls;
  for (const char* address : {"127.0.0.1", "[::1]"}) {
    listenPlain += std::string("    listen ") + address + ":" + std::to_string(HoleOrigins::kNginxPort) + "%s;\n";
    for (std::uint16_t port : {HoleOrigins::kTlsPort, std::uint16_t{443}}) {
      listenTls += std::string("    listen ") + address + ":" + std::to_string(port) + " ssl%s;\n";
    }
  }
  const auto server = [&](const std::string& listens, bool defaultServer, const std::string& name,
                          const std::string& root, const std::string& tls) {
    std::string text = "  server {\n" + Replace(listens, "%s", defaultServer ? " default_server" : "");
    text += "    server_name " + name + ";\n    root " + b + "/www/" + root + ";\n";
    if (!tls.empty()) text += "    ssl_certificate " + b + "/" + tls + ".pem;\n    ssl_certificate_key " + b + "/" + tls + ".key;\n";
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
         server(listenPlain, true, "ok.test", "ok", "") + server(listenPlain, false, "blocked.test", "blocked", "") +
         server(listenTls, true, "ok.test", "ok", "ok.test") +
         server(listenTls, false, "blocked.test", "blocked", "blocked.test") + "}\n";
}

void WritePage(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

}  // namespace

HoleOrigins& HoleOrigins::Get() {
  static HoleOrigins origins = [] {
    HoleOrigins made;
    Installation& at = Installation::Get();
    if (!at.skip.empty()) {
      made.skip = at.skip;
      return made;
    }
    if (access("/usr/sbin/nginx", X_OK) != 0) {
      made.skip = "needs /usr/sbin/nginx (scripts/deps.sh)";
      return made;
    }
    const fs::path base = at.root / "origins";
    for (const char* folder : {"tmp", "www/ok", "www/blocked"}) fs::create_directories(base / folder);
    // The ok site has a blocked page by its path; every page of the blocked
    // site is the blocked page.
    WritePage(base / "www/ok/ok.html", "<html>ok page</html>\n");
    WritePage(base / "www/ok/blocked.html", "<html>" + kSecret + "</html>\n");
    WritePage(base / "www/ok/garbage.html", "<html>" + kSecret + "</html>\n");
    WritePage(base / "www/blocked/ok.html", "<html>" + kSecret + "</html>\n");
    WritePage(base / "www/blocked/index.html", "<html>" + kSecret + "</html>\n");
    for (const char* name : {"ok.test", "blocked.test"}) {
      made.skip = MakeCertificate(base, name);
      if (!made.skip.empty()) return made;
    }
    std::ofstream(base / "nginx.conf") << NginxConfig(base);
    made.nginxLog = base / "access.log";
    made.pythonLog = base / "python.log";
    made.nginx = std::make_unique<Background>(
        0, std::vector<std::string>{"/usr/sbin/nginx", "-c", (base / "nginx.conf").string(), "-p", base.string()},
        Environment(), (base / "nginx.out").string(), (base / "nginx.err").string());
    made.python = std::make_unique<Background>(
        0,
        std::vector<std::string>{"/usr/bin/python3", KS_E2E_ORIGIN_SCRIPT, made.pythonLog.string(),
                                 std::to_string(kPythonPort), std::to_string(kProxyPort)},
        Environment(), (base / "python.out").string(), (base / "python.err").string());
    if (!WaitForPorts({kNginxPort, kTlsPort, 443}, *made.nginx)) {
      made.skip = "nginx did not start: " + ReadFile(base / "nginx.err") + ReadFile(base / "error.log");
    } else if (!WaitForPorts({kPythonPort, kProxyPort}, *made.python)) {
      made.skip = "the Python origin did not start: " + ReadFile(base / "python.err");
    }
    return made;
  }();
  return origins;
}

std::vector<HoleRow> HoleRows(const std::string& blockedHost) {
  const std::string blocked = blockedHost;
  const std::string tls = std::to_string(HoleOrigins::kTlsPort);
  const std::string proxy = "http://{A}:" + std::to_string(HoleOrigins::kProxyPort);
  const std::string resolve = blocked + ":" + tls + ":{A}";
  using O = HoleOrigin;
  using E = HoleEnd;
  return {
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
       {"--resolve", blocked + ":443:{A}", "https://" + blocked + "/ok.html?{M}"}, E::Reset},
      {"CONNECT through a proxy", O::Nginx, {}, {"-p", "-x", proxy, "https://" + blocked + ":" + tls + "/ok.html?{M}"},
       E::Reset},
      {"CONNECT to an allowed site, then TLS to the blocked one", O::Nginx, {},
       {"-p", "-x", proxy, "--connect-to", blocked + ":" + tls + ":ok.test:" + tls,
        "https://" + blocked + ":" + tls + "/ok.html?{M}"},
       E::Reset},
  };
}

void RunHoleRow(std::uint32_t uid, const HoleRow& row, const std::string& marker, const std::string& blockedHost) {
  HoleOrigins& origins = HoleOrigins::Get();
  for (const char* address : {"127.0.0.1", "::1"}) {
    const std::string family = std::string(address) == "::1" ? "6" : "4";
    const std::string bracketed = family == "6" ? "[::1]" : "127.0.0.1";
    std::vector<std::pair<std::uint16_t, fs::path>> targets;
    if (row.origin != HoleOrigin::Python) targets.emplace_back(HoleOrigins::kNginxPort, origins.nginxLog);
    if (row.origin != HoleOrigin::Nginx) targets.emplace_back(HoleOrigins::kPythonPort, origins.pythonLog);
    for (const auto& [port, log] : targets) {
      const std::string mark = marker + "-" + family + "-" + std::to_string(port);
      SCOPED_TRACE(std::string(row.what) + " [" + mark + "]");
      RunResult result;
      if (!row.parts.empty()) {
        std::vector<std::string> parts;
        for (const std::string& part : row.parts) {
          parts.push_back(Replace(Replace(part, "{H}", bracketed + ":" + std::to_string(port)), "{M}", mark));
        }
        result = SendInParts(uid, address, port, parts, parts.size() > 1 ? "0.3" : "0");
      } else {
        std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-k", "-i", "--max-time", "5"};
        for (const std::string& arg : row.curl) argv.push_back(Replace(Replace(arg, "{A}", bracketed), "{M}", mark));
        result = RunAs(uid, argv, Environment());
      }
      EXPECT_EQ(result.output.find(kSecret), std::string::npos) << result.output;
      EXPECT_EQ(ReadFile(log).find(mark), std::string::npos) << "the blocked request reached the origin";
      if (row.end == HoleEnd::Denied) {
        EXPECT_NE(result.output.find("HTTP/1.1 302 Found\r\nLocation: http"), std::string::npos) << result.output;
      } else {
        EXPECT_EQ(result.output.find("HTTP/1.1 2"), std::string::npos) << result.output;
      }
      (void)blockedHost;
    }
  }
}

}  // namespace e2e
