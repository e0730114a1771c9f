// The data of our stand-in of the maker's services, in one SQLite database:
// the parent's accounts, the family members with their settings and time,
// the lists the client downloads (keywords, search terms, video patterns,
// dictionaries, packet rules, e-mail clients, global settings), the category
// map, the offered version, the files served for download, what the service
// was told (overrides, alerts, reports) and every request it received.
// Scripted replies let a test make a command answer as it needs.
//
// The schema is made on open; a fixture (SQL statements, see fixtures/) seeds
// it. Later services of the maker (the categorisation server, the report
// route, the video feed) grow the same tables. Every call is serialised, so
// the server's threads may share one store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace tests::standin {

struct Member {
  std::string name;
  std::string account;
  std::string password;
  std::int64_t secondsLeft = 0;
  std::string prefs;        // the getuserprefs data
  std::string loginFields;  // field text added to a successful login reply
};

struct ScriptedReply {
  std::string response;        // the "|response|" value
  std::string sid = "right";   // "right", "wrong" or "none"
  std::string fields;          // field text that follows, in place of the command's own
  // "307 <address>": the command is answered with that status and Location
  // instead (the redirect a hostile network or a misconfigured service
  // could send); empty: a normal answer.
  std::string redirect;
};

struct OfferedVersion {
  std::string version, url, md5;
  std::int64_t retries = 3;  // download attempts the client may make
  std::string pageUrl;       // the new version's page
};

struct Download {
  std::string content;
  std::int64_t cutAfter = -1;  // >= 0: the connection closes after that many bytes
};

// One video of the video site's public feed.
struct Video {
  std::string id;
  std::string uploader;
  std::string title;
  std::string content;   // the description
  std::string keywords;  // comma-separated
  std::int64_t rating = 0;  // 1: restricted content
  std::string thumbnail;
  bool stall = false;  // the feed never answers for this video or its uploader
};

struct LoggedRequest {
  std::string route;        // "command", "download", "other"
  std::string command;      // the command word, for commands
  std::string agent;
  std::string contentType;
  std::string body;         // the raw body
};

// A summary report received on the SOAP route.
struct SoapReport {
  std::string verdict;      // "ok", or what the request got wrong
  std::string soapAction;   // the headers as received
  std::string contentType;
  std::string user;         // the report's account attributes, the password decoded
  std::string password;
  std::string sid;
  std::string report;       // the report's XML text (UTF-8)
};

class StandInStore {
 public:
  StandInStore() = default;
  ~StandInStore();
  StandInStore(const StandInStore&) = delete;
  StandInStore& operator=(const StandInStore&) = delete;

  // Opens (creating) the database and its schema. False on any error.
  bool Open(const std::filesystem::path& file);
  // Runs the statements of a fixture file; false, with `error` set, when one fails.
  bool Seed(const std::filesystem::path& fixture, std::string* error);
  bool Execute(const std::string& sql, std::string* error);

  std::optional<Member> FindMember(const std::string& name);
  // True when the name and password are a parent's account.
  bool IsAccount(const std::string& name, const std::string& password);
  std::optional<ScriptedReply> FindScriptedReply(const std::string& command, const std::string& user);
  // The list of that kind for the locale, else the one without a locale.
  std::optional<std::string> FindList(const std::string& kind, const std::string& locale);
  std::optional<OfferedVersion> FindOfferedVersion();
  std::optional<Download> FindDownload(const std::string& path);
  // The video of that id, or every video of that uploader, by id.
  std::vector<Video> FindVideos(const std::string& id, const std::string& uploader);

  void AddOverride(const std::string& member, const std::string& kind, const std::string& value, bool global);
  // A site override as the service hands it back to the client: the line
  // "<member>,<site>" ("*,<site>" when global) goes at the head of the
  // `section` ("[SODENIES]", "[SOALLOWS]") of the member's settings file
  // (every member of her account when global; a file without that section
  // is in another form and stays as it is), and "|localoverridesver|" in
  // their login replies goes up by one (added as 1 when missing), so their
  // clients fetch the file again at their next login.
  void AddSitePattern(const std::string& member, const std::string& section, const std::string& site, bool global);
  void AddAlert(const std::string& member, const std::string& kind, const std::string& text);
  // Adds `delta` to the member's seconds; the seconds left afterwards.
  std::int64_t AddSeconds(const std::string& member, std::int64_t delta);
  void LogRequest(const LoggedRequest& request);
  std::vector<LoggedRequest> Requests();
  void KeepSoapReport(const SoapReport& report);
  std::vector<SoapReport> SoapReports();
  // Values of one column of a query, as text, for tests.
  std::vector<std::string> Column(const std::string& sql);

 private:
  std::mutex m_lock;
  sqlite3* m_db = nullptr;
};

}  // namespace tests::standin
