#include "tests/standin/standin_service.h"

#include "tests/standin/soap_report.h"
#include "tests/testkit/wait_until.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>

namespace tests::standin {
namespace {

using Form = std::vector<std::pair<std::string, std::string>>;

// How long the stand-in waits for a client's next bytes, and to send it
// more, before it hangs up: as long as the client's own stall limit.
constexpr time_t kPeerWaitSeconds = 60;

}  // namespace

std::string Md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

namespace {

bool IsUtf8(const std::string& bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    const std::size_t extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 4;
    if (extra == 4 || i + extra >= bytes.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(bytes[i + k]) >> 6) != 2) return false;
    }
    i += extra + 1;
  }
  return true;
}

std::string Latin1ToUtf8(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string XmlText(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// One feed entry in the form of the video site's public data feed.
std::string VideoEntry(const Video& video, bool withNamespaces) {
  std::string entry = "<entry";
  if (withNamespaces) {
    entry += " xmlns='http://www.w3.org/2005/Atom' xmlns:media='http://search.yahoo.com/mrss/'";
  }
  entry += ">\n<id>" + XmlText(video.id) + "</id>\n<title>" + XmlText(video.title) + "</title>\n<content>" +
           XmlText(video.content) + "</content>\n<author><name>" + XmlText(video.uploader) +
           "</name></author>\n<media:group>\n<media:keywords>" + XmlText(video.keywords) + "</media:keywords>\n";
  if (video.rating != 0) {
    entry += "<media:rating scheme='urn:simple'>" + std::to_string(video.rating) + "</media:rating>\n";
  }
  if (!video.thumbnail.empty()) {
    entry += "<media:thumbnail url='" + XmlText(video.thumbnail) + "' height='90' width='120'/>\n";
  }
  return entry + "</media:group>\n</entry>\n";
}

std::string VideoFeed(const std::vector<Video>& videos, bool single) {
  std::string feed = "<?xml version='1.0' encoding='UTF-8'?>\n";
  if (single) return feed + VideoEntry(videos.front(), true);
  feed += "<feed xmlns='http://www.w3.org/2005/Atom' xmlns:media='http://search.yahoo.com/mrss/'>\n";
  for (const Video& video : videos) feed += VideoEntry(video, false);
  return feed + "</feed>\n";
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string PercentDecode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i] == '+' ? ' ' : text[i]);
    }
  }
  return IsUtf8(out) ? out : Latin1ToUtf8(out);
}

std::string Value(const Form& form, const std::string& name) {
  for (const auto& [key, value] : form) {
    if (key == name) return value;
  }
  return std::string();
}

// A line of the request log: bytes outside printable ASCII as "\xHH".
std::string Printable(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

struct Context {
  StandInStore& store;
  const Form& form;
  std::string user;
  std::string& fields;  // extra fields of the reply
  const StandInOptions& options;
};

// The outcome text of a command ("+" or a failure code).
using Handler = std::function<std::string(Context&)>;

bool MemberLogin(StandInStore& store, const Form& form) {
  auto member = store.FindMember(Value(form, "user"));
  return member && member->password == Value(form, "password");
}

// The member's or the parent's credentials.
bool AnyLogin(StandInStore& store, const Form& form) {
  return MemberLogin(store, form) || store.IsAccount(Value(form, "user"), Value(form, "password"));
}

constexpr const char* kBadLogin = "-501 invalid user name or password";
constexpr const char* kUnknownUser = "-502 unknown user";

Handler ListHandler(const std::string& kind, bool needsLogin, bool byLocale) {
  return [kind, needsLogin, byLocale](Context& c) -> std::string {
    if (needsLogin && !AnyLogin(c.store, c.form)) return kBadLogin;
    auto list = c.store.FindList(kind, byLocale ? Value(c.form, "loc") : std::string());
    c.fields += Field("data", list.value_or(""));
    return "+";
  };
}

Handler OverrideHandler(const std::string& kind, const std::string& valueField) {
  return [kind, valueField](Context& c) -> std::string {
    if (!AnyLogin(c.store, c.form)) return kBadLogin;
    const std::string who = Value(c.form, "foruser").empty() ? c.user : Value(c.form, "foruser");
    const bool global = Value(c.form, "isglobal") == "on";
    c.store.AddOverride(who, kind, Value(c.form, valueField), global);
    // The member's client reads site overrides from her settings file.
    if (kind == "blocksite" || kind == "allowsite") {
      c.store.AddSitePattern(who, kind == "blocksite" ? "[SODENIES]" : "[SOALLOWS]", Value(c.form, valueField), global);
    }
    return "+";
  };
}

// The offered build, under the names the client reads ("appver",
// "appdownloadurl", "appdownloadmd5", "appdownloadretries", "appverurl") and
// the older short names.
std::string OfferFields(const OfferedVersion& offered) {
  return Field("appver", offered.version) + Field("appverurl", offered.pageUrl) +
         Field("appdownloadurl", offered.url) + Field("appdownloadmd5", offered.md5) +
         Field("appdownloadretries", std::to_string(offered.retries)) + Field("latestversion", offered.version) +
         Field("updateurl", offered.url) + Field("updatemd5", offered.md5);
}

const std::map<std::string, Handler>& Handlers() {
  static const auto* handlers = new std::map<std::string, Handler>{
      {"login",
       [](Context& c) -> std::string {
         auto member = c.store.FindMember(c.user);
         if (!member || member->password != Value(c.form, "password")) return kBadLogin;
         c.fields += member->loginFields;
         // The bank as it stands now, unless the member's fields name one.
         if (member->loginFields.find("|timebank|") == std::string::npos && member->secondsLeft < 473040000) {
           c.fields += Field("timebank", std::to_string(member->secondsLeft));
         }
         // The usage-log switches every real login reply carries; a member's
         // own fields come first and so win.
         c.fields += Field("logmask", std::string(64, '1')) + Field("logging", "YYYYN") + Field("logim", "Y") +
                     Field("logdays", "30");
         c.fields += Field("remaining", std::to_string(member->secondsLeft));
         if (c.options.agencyPort != 0) {
           c.fields += Field("agencyserver", c.options.agencyServer) +
                       Field("agencyport", std::to_string(c.options.agencyPort));
         }
         if (auto offered = c.store.FindOfferedVersion()) {
           c.fields += OfferFields(*offered);
         }
         return "+";
       }},
      {"chronos",
       [](Context& c) -> std::string {
         c.fields += Field("chronos", std::to_string(static_cast<long long>(std::time(nullptr))));
         return "+";
       }},
      // The connection test names the categorisation server, which the
      // first run tests next.
      {"commtest",
       [](Context& c) -> std::string {
         if (c.options.agencyPort != 0) {
           c.fields += Field("agencyserver", c.options.agencyServer) +
                       Field("agencyport", std::to_string(c.options.agencyPort));
         }
         return "+";
       }},
      {"allowsite", OverrideHandler("allowsite", "url")},
      {"blocksite", OverrideHandler("blocksite", "url")},
      {"blockword", OverrideHandler("blockword", "word")},
      {"blockapp",
       [](Context& c) -> std::string {
         if (!AnyLogin(c.store, c.form)) return kBadLogin;
         c.store.AddOverride(c.user, "blockapp", Value(c.form, "app") + "\t" + Value(c.form, "title"), false);
         c.fields += Field("data", "+");
         return "+";
       }},
      {"getuserprefs",
       [](Context& c) -> std::string {
         if (!MemberLogin(c.store, c.form)) return kBadLogin;
         c.fields += Field("data", c.store.FindMember(c.user)->prefs);
         return "+";
       }},
      {"getkeywords", ListHandler("keywords", true, false)},
      {"getsearchterms", ListHandler("searchterms", true, false)},
      {"getvideopatterns", ListHandler("videopatterns", true, false)},
      {"getdictionaries", ListHandler("dictionaries", true, true)},
      {"getpacketrules", ListHandler("packetrules", false, false)},
      {"getemailclients", ListHandler("emailclients", false, false)},
      {"getglobalprefs", ListHandler("globalprefs", false, false)},
      {"notify",
       [](Context& c) -> std::string {
         if (!c.store.FindMember(c.user)) return kUnknownUser;
         if (!Value(c.form, "urllist").empty()) {
           c.store.AddAlert(c.user, "usage", Value(c.form, "urllist"));
         } else {
           c.store.AddAlert(c.user, "privacy", Value(c.form, "piiurl") + "\t" + Value(c.form, "piikeyword"));
         }
         return "+";
       }},
      {"timebank",
       [](Context& c) -> std::string {
         if (!c.store.FindMember(c.user)) return kUnknownUser;
         const long long used = std::atoll(Value(c.form, "seconds").c_str());
         c.fields += Field("remaining", std::to_string(c.store.AddSeconds(c.user, -used)));
         return "+";
       }},
      {"timeextend",
       [](Context& c) -> std::string {
         auto member = c.store.FindMember(c.user);
         if (!member) return kUnknownUser;
         if (!c.store.IsAccount(Value(c.form, "adminuser"), Value(c.form, "adminpass")) ||
             member->account != Value(c.form, "adminuser")) {
           return kBadLogin;
         }
         const long long added = std::atoll(Value(c.form, "seconds").c_str());
         c.fields += Field("remaining", std::to_string(c.store.AddSeconds(c.user, added)));
         return "+";
       }},
      {"checkversion",
       [](Context& c) -> std::string {
         if (!AnyLogin(c.store, c.form)) return kBadLogin;
         if (auto offered = c.store.FindOfferedVersion()) {
           c.fields += OfferFields(*offered);
         }
         return "+";
       }},
      {"sendemailreport",
       [](Context& c) -> std::string {
         if (!AnyLogin(c.store, c.form)) return kBadLogin;
         c.store.AddAlert(c.user, "report", Value(c.form, "daterange") + "\t" + Value(c.form, "computername"));
         return "+";
       }},
  };
  return *handlers;
}

// The "command" parameter of the request line's query, as it was sent.
std::string CommandOf(const std::string& target) {
  const std::size_t query = target.find('?');
  if (query == std::string::npos) return std::string();
  std::size_t start = query + 1;
  while (start < target.size()) {
    std::size_t end = target.find('&', start);
    if (end == std::string::npos) end = target.size();
    if (target.compare(start, 8, "command=") == 0) return PercentDecode(target.substr(start + 8, end - start - 8));
    start = end + 1;
  }
  return std::string();
}

std::string ContentTypeOf(const httplib::Request& request) {
  return request.has_header("Content-Type") ? request.get_header_value("Content-Type") : std::string();
}

// The page names the blocked site and the reason, as the service's does.
std::string DeniedPage(const std::string& site, const std::string& reason) {
  return "<html><head><title>Kinshield: page blocked</title></head><body>\n<h1>This page is blocked</h1>\n<p>Site: " +
         XmlText(site) + "</p>\n<p>Reason: " + XmlText(reason) + "</p>\n</body></html>\n";
}

std::string AgentOf(const httplib::Request& request) {
  return request.has_header("User-Agent") ? request.get_header_value("User-Agent") : std::string();
}

}  // namespace

std::string Field(const std::string& key, const std::string& value) { return "|" + key + "|" + value + "<BR>\n"; }

Form ParseForm(const std::string& body) {
  Form form;
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    const std::string pair = body.substr(start, end - start);
    const std::size_t equals = pair.find('=');
    if (equals == std::string::npos) {
      form.emplace_back(PercentDecode(pair), std::string());
    } else {
      form.emplace_back(PercentDecode(pair.substr(0, equals)), PercentDecode(pair.substr(equals + 1)));
    }
    start = end + 1;
  }
  return form;
}

bool IsPermittedAddress(const std::string& address) {
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) return true;
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  struct stat own {};
  struct stat first {};
  if (stat("/proc/self/ns/net", &own) != 0 || stat("/proc/1/ns/net", &first) != 0) return false;
  return own.st_ino != first.st_ino || own.st_dev != first.st_dev;
}

StandInService::StandInService(StandInStore& store, StandInOptions options)
    : m_store(store), m_options(std::move(options)) {}

StandInService::~StandInService() { Stop(); }

std::string StandInService::Answer(const std::string& command, const std::string& body) {
  const Form form = ParseForm(body);
  const std::string sidText = Value(form, "sid");
  std::string fields;
  std::string response;
  std::string sidMode = "right";
  Context context{m_store, form, Value(form, "user"), fields, m_options};
  auto scripted = m_store.FindScriptedReply(command, context.user);
  const auto handler = Handlers().find(command);
  if (scripted) {
    response = scripted->response;
    sidMode = scripted->sid;
  } else if (handler == Handlers().end()) {
    response = "-500 unknown command";
  } else if (sidText.empty()) {
    response = "-500 no request number";
  } else {
    response = handler->second(context);
  }
  std::string reply = Field("response", response);
  if (sidMode == "right") {
    reply += Field("sid", Md5Hex(sidText + m_options.serviceWord));
  } else if (sidMode == "wrong") {
    reply += Field("sid", Md5Hex(sidText + "1" + m_options.serviceWord));
  }
  reply += scripted ? scripted->fields : fields;
  return reply;
}

void StandInService::Log(const LoggedRequest& request) {
  m_store.LogRequest(request);
  if (m_options.logFile.empty()) return;
  std::lock_guard<std::mutex> hold(m_logLock);
  std::ofstream out(m_options.logFile, std::ios::app | std::ios::binary);
  out << request.route << '\t' << request.command << '\t' << Printable(request.agent) << '\t'
      << Printable(request.contentType) << '\t' << Printable(request.body) << '\n';
}

bool StandInService::Start(std::string* error) {
  if (!IsPermittedAddress(m_options.address)) {
    *error = "refusing to listen on " + m_options.address + ": only loopback or a namespace of our own";
    return false;
  }
  if (m_options.plainHttp) {
    m_server = std::make_unique<httplib::Server>();
  } else {
    auto secure = std::make_unique<httplib::SSLServer>(m_options.certFile.c_str(), m_options.keyFile.c_str());
    if (!secure->is_valid()) {
      *error = "cannot load the certificate or key";
      return false;
    }
    m_server = std::move(secure);
  }
  // The client's own limits decide when a slow exchange is given up; the
  // library's 5 s would hang up on a client that a busy machine (a
  // sanitized build beside a full test run) keeps from its next step.
  m_server->set_read_timeout(kPeerWaitSeconds, 0);
  m_server->set_write_timeout(kPeerWaitSeconds, 0);

  m_server->Post("/2_0/commando.php", [this](const httplib::Request& request, httplib::Response& response) {
    const std::string command = CommandOf(request.target);
    Log({"command", command, AgentOf(request), ContentTypeOf(request), request.body});
    if (m_options.beforeCommand) m_options.beforeCommand(command);
    if (auto scripted = m_store.FindScriptedReply(command, Value(ParseForm(request.body), "user"));
        scripted && !scripted->redirect.empty()) {
      const std::size_t blank = scripted->redirect.find(' ');
      response.status = std::atoi(scripted->redirect.substr(0, blank).c_str());
      response.set_header("Location", blank == std::string::npos ? std::string() : scripted->redirect.substr(blank + 1));
      response.set_content("moved", "text/plain");
      return;
    }
    response.set_content(Answer(command, request.body), "text/html; charset=utf-8");
  });
  m_server->Get(R"(/downloads/(.*))", [this](const httplib::Request& request, httplib::Response& response) {
    Log({"download", std::string(), AgentOf(request), ContentTypeOf(request), request.target});
    auto download = m_store.FindDownload(request.path);
    if (!download) {
      response.status = 404;
      response.set_content("not found", "text/plain");
      return;
    }
    if (download->cutAfter < 0) {
      response.set_content(download->content, "application/octet-stream");
      return;
    }
    // Promise the whole length, send part of it and close.
    auto content = std::make_shared<std::string>(download->content);
    const auto cut = static_cast<std::size_t>(download->cutAfter);
    response.set_content_provider(content->size(), "application/octet-stream",
                                  [content, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    if (offset >= cut) return false;
                                    sink.write(content->data() + offset, cut - offset);
                                    return true;
                                  });
  });
  // The video site's public data feed: one video, or a user's uploads.
  const auto feed = [this](const httplib::Request& request, httplib::Response& response, bool single) {
    Log({"videofeed", std::string(), AgentOf(request), ContentTypeOf(request), request.path});
    const std::string key = request.matches[1];
    const std::vector<Video> videos = m_store.FindVideos(single ? key : std::string(), single ? std::string() : key);
    for (const Video& video : videos) {
      if (!video.stall) continue;
      // Answer nothing until the service stops.
      std::unique_lock hold(m_stallLock);
      m_stallWake.wait(hold, [this] { return m_stopping; });
      return;
    }
    if (videos.empty()) {
      response.status = 404;
      response.set_content("Video not found", "text/plain");
      return;
    }
    response.set_content(VideoFeed(videos, single), "application/atom+xml; charset=UTF-8");
  };
  m_server->Get(R"(/feeds/api/videos/([^/]+))", [feed](const httplib::Request& request, httplib::Response& response) {
    feed(request, response, true);
  });
  m_server->Get(R"(/feeds/api/users/([^/]+)/uploads)",
                [feed](const httplib::Request& request, httplib::Response& response) {
                  feed(request, response, false);
                });
  m_server->Post(kSoapReportPath, [this](const httplib::Request& request, httplib::Response& response) {
    Log({"soap", "sendEmailReport", AgentOf(request), ContentTypeOf(request), request.body});
    SoapExchange exchange;
    exchange.host = request.get_header_value("Host");
    if (const auto colon = exchange.host.rfind(':'); colon != std::string::npos && exchange.host.find(']') == std::string::npos) {
      exchange.host.resize(colon);
    }
    exchange.soapAction = request.get_header_value("SOAPAction");
    exchange.contentType = ContentTypeOf(request);
    exchange.body = request.body;
    const SoapAnswer answer = AnswerSoapReport(m_store, m_options.serviceWord, exchange);
    response.status = answer.status;
    response.set_content(answer.body, "text/xml; charset=utf-8");
  });
  // The denied page a member's blocked page is sent to, as the service
  // serves it under its denied-page host ("http://<host>/ksd.php?...").
  m_server->Get("/ksd.php", [this](const httplib::Request& request, httplib::Response& response) {
    Log({"denied", std::string(), AgentOf(request), ContentTypeOf(request), request.target});
    response.set_content(DeniedPage(request.get_param_value("site"), request.get_param_value("r")),
                         "text/html; charset=utf-8");
  });
  m_server->Post("/", [this](const httplib::Request& request, httplib::Response& response) {
    Log({"ping", std::string(), AgentOf(request), ContentTypeOf(request), request.body});
    response.set_content("", "text/plain");
  });

  m_port = m_options.port == 0 ? m_server->bind_to_any_port(m_options.address)
                               : (m_server->bind_to_port(m_options.address, m_options.port) ? m_options.port : -1);
  if (m_port <= 0) {
    *error = "cannot bind " + m_options.address + ":" + std::to_string(m_options.port);
    return false;
  }
  m_listenEnded = false;
  m_thread = std::thread([this] {
    m_server->listen_after_bind();
    m_listenEnded = true;
  });
  // The server only takes a stop once it listens: a Stop before that would
  // find nothing to stop, and the thread would then serve for ever.
  return testkit::WaitUntil([&] { return m_server->is_running() || m_listenEnded; }, testkit::kWaitLimit,
                            std::chrono::milliseconds(1));
}

void StandInService::Stop() {
  {
    std::lock_guard hold(m_stallLock);
    m_stopping = true;
  }
  m_stallWake.notify_all();
  if (m_server) m_server->stop();
  if (m_thread.joinable()) m_thread.join();
}

}  // namespace tests::standin
