#include "tests/standin/standin_store.h"

#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tests::standin {
namespace {

constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS accounts(
  name TEXT PRIMARY KEY COLLATE NOCASE, password TEXT NOT NULL, email TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS members(
  name TEXT PRIMARY KEY COLLATE NOCASE, account TEXT NOT NULL REFERENCES accounts(name),
  password TEXT NOT NULL, seconds_left INTEGER NOT NULL DEFAULT 473040000,
  prefs TEXT NOT NULL DEFAULT '', login_fields TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS lists(
  kind TEXT NOT NULL, locale TEXT NOT NULL DEFAULT '', content TEXT NOT NULL, PRIMARY KEY(kind, locale));
CREATE TABLE IF NOT EXISTS categories(host TEXT PRIMARY KEY COLLATE NOCASE, mask INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS offered_version(version TEXT NOT NULL, url TEXT NOT NULL, md5 TEXT NOT NULL,
  retries INTEGER NOT NULL DEFAULT 3, page_url TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS downloads(
  path TEXT PRIMARY KEY, content BLOB NOT NULL, cut_after INTEGER NOT NULL DEFAULT -1);
CREATE TABLE IF NOT EXISTS overrides(
  member TEXT NOT NULL, kind TEXT NOT NULL, value TEXT NOT NULL, global INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS alerts(member TEXT NOT NULL, kind TEXT NOT NULL, text TEXT NOT NULL,
  at INTEGER NOT NULL DEFAULT (strftime('%s','now')));
CREATE TABLE IF NOT EXISTS scripted_replies(command TEXT NOT NULL, user TEXT NOT NULL DEFAULT '*' COLLATE NOCASE,
  response TEXT NOT NULL, sid TEXT NOT NULL DEFAULT 'right', fields TEXT NOT NULL DEFAULT '',
  redirect TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS videos(id TEXT PRIMARY KEY, uploader TEXT NOT NULL COLLATE NOCASE,
  title TEXT NOT NULL DEFAULT '', content TEXT NOT NULL DEFAULT '', keywords TEXT NOT NULL DEFAULT '',
  rating INTEGER NOT NULL DEFAULT 0, thumbnail TEXT NOT NULL DEFAULT '', stall INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS requests(seq INTEGER PRIMARY KEY AUTOINCREMENT, route TEXT NOT NULL, command TEXT NOT NULL,
  agent TEXT NOT NULL, content_type TEXT NOT NULL, body BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS soap_reports(seq INTEGER PRIMARY KEY AUTOINCREMENT, verdict TEXT NOT NULL,
  soap_action TEXT NOT NULL, content_type TEXT NOT NULL, user TEXT NOT NULL, password TEXT NOT NULL,
  sid TEXT NOT NULL, report BLOB NOT NULL);
)SQL";

// A prepared statement, finalised with the object.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr); }
  ~Statement() { sqlite3_finalize(m_stmt); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(int index, const std::string& text) {
    sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Bind(int index, std::int64_t number) {
    sqlite3_bind_int64(m_stmt, index, number);
    return *this;
  }
  bool Step() { return m_stmt != nullptr && sqlite3_step(m_stmt) == SQLITE_ROW; }
  bool Run() { return m_stmt != nullptr && sqlite3_step(m_stmt) == SQLITE_DONE; }
  std::string Text(int column) {
    const auto* data = static_cast<const char*>(sqlite3_column_blob(m_stmt, column));
    if (data == nullptr) return std::string();
    return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, column)));
  }
  std::int64_t Number(int column) { return sqlite3_column_int64(m_stmt, column); }

 private:
  sqlite3_stmt* m_stmt = nullptr;
};

}  // namespace

StandInStore::~StandInStore() {
  if (m_db != nullptr) sqlite3_close(m_db);
}

bool StandInStore::Open(const std::filesystem::path& file) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (sqlite3_open(file.c_str(), &m_db) != SQLITE_OK) return false;
  sqlite3_busy_timeout(m_db, 5000);
  return sqlite3_exec(m_db, kSchema, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool StandInStore::Execute(const std::string& sql, std::string* error) {
  std::lock_guard<std::mutex> hold(m_lock);
  char* message = nullptr;
  if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
  if (error != nullptr) *error = message != nullptr ? message : "sqlite error";
  sqlite3_free(message);
  return false;
}

bool StandInStore::Seed(const std::filesystem::path& fixture, std::string* error) {
  std::ifstream in(fixture, std::ios::binary);
  if (!in) {
    if (error != nullptr) *error = "cannot read " + fixture.string();
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return Execute(text.str(), error);
}

std::optional<Member> StandInStore::FindMember(const std::string& name) {
  std::lock_guard<std::mutex> hold(m_lock);
  Statement q(m_db, "SELECT name, account, password, seconds_left, prefs, login_fields FROM members WHERE name = ?");
  q.Bind(1, name);
  if (!q.Step()) return std::nullopt;
  return Member{q.Text(0), q.Text(1), q.Text(2), q.Number(3), q.Text(4), q.Text(5)};
}

bool StandInStore::IsAccount(const std::string& name, const std::string& password) {
  std::lock_guard<std::mutex> hold(m_lock);
  Statement q(m_db, "SELECT 1 FROM accounts WHERE name = ? AND password = ?");
  q.Bind(1, name).Bind(2, password);
  return q.Step();
}

std::optional<ScriptedReply> StandInStore::FindScriptedReply(const std::string& command, const std::string& user) {
  std::lock_guard<std::mutex> hold(m_lock);
  Statement q(m_db,
              "SELECT response, sid, fields, redirect FROM scripted_replies WHERE command = ? AND (user = ? OR user = '*') "
              "ORDER BY user = '*' LIMIT 1");
  q.Bind(1, command).Bind(2, user);
  if (!q.Step()) return std::nullopt;
  return ScriptedReply{q.Text(0), q.Text(1), q.Text(2), q.Text(3)};
}

std::optional<std::string> StandInStore::FindList(const std::string& kind, const std::string& locale) {
  std::lock_guard<std::mutex> hold(m_lock);
  Statement q(m_db,
              "SELECT content FROM lists WHERE kind = ? AND (locale = ? OR locale = '') ORDER BY locale = '' LIMIT 1");
  q.Bind(1, kind).Bind(2, locale);
  if (!q.Step()) return std::nullopt;
  return q.Text(0);
}

std::optional<OfferedVersion> StandInStore::FindOfferedVersion() {
  std::lock_guard<std::mutex> hold(m_lock);
  Statement q(m_db, "SELECT version, url, md5, retries, page_url FROM offered_version LIMIT 1");
  if (!q.Step()) return std::nullopt;
  return OfferedVersion{q.Text(0), q.Text(1), q.Text(2), q.Number(3), q.Text(4)};
}

std::optional<Download> StandInStore::FindDownload(const std::string& path) {
  std::lock_guard<std::mutex> hold(m_lock);
  Statement q(m_db, "SELECT content, cut_after FROM downloads WHERE path = ?");
  q.Bind(1, path);
  if (!q.Step()) return std::nullopt;
  return Download{q.Text(0), q.Number(1)};
}

std::vector<Video> StandInStore::FindVideos(const std::string& id, const std::string& uploader) {
  std::lock_guard<std::mutex> hold(m_lock);
  Statement q(m_db,
              "SELECT id, uploader, title, content, keywords, rating, thumbnail, stall FROM videos "
              "WHERE (? <> '' AND id = ?) OR (? <> '' AND uploader = ?) ORDER BY id");
  q.Bind(1, id).Bind(2, id).Bind(3, uploader).Bind(4, uploader);
  std::vector<Video> videos;
  while (q.Step()) {
    videos.push_back(Video{q.Text(0), q.Text(1), q.Text(2), q.Text(3), q.Text(4), q.Number(5), q.Text(6),
                           q.Number(7) != 0});
  }
  return videos;
}

void StandInStore::AddOverride(const std::string& member, const std::string& kind, const std::string& value,
                               bool global) {
  std::lock_guard<std::mutex> hold(m_lock);
  Statement q(m_db, "INSERT INTO overrides(member, kind, value, global) VALUES(?, ?, ?, ?)");
  q.Bind(1, member).Bind(2, kind).Bind(3, value).Bind(4, std::int64_t{global ? 1 : 0}).Run();
}

namespace {

// `text` with "|localoverridesver|<n><BR>" raised by one (added as 1 when
// missing).
std::string RaiseOverridesVersion(const std::string& text) {
  const std::string key = "|localoverridesver|";
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return text + key + "1<BR>";
  const std::size_t start = at + key.size();
  const std::size_t end = text.find("<BR>", start);
  if (end == std::string::npos) return text;
  const long long version = std::atoll(text.substr(start, end - start).c_str());
  return text.substr(0, start) + std::to_string(version + 1) + text.substr(end);
}

// `prefs` with `line` first in `section`; nothing when the file has no such
// section (settings of another form, which the client does not read).
std::optional<std::string> AddSectionLine(const std::string& prefs, const std::string& section,
                                          const std::string& line) {
  const std::string header = section + "\n";
  std::size_t at = prefs.rfind(header, 0) == 0 ? 0 : prefs.find("\n" + header);
  if (at == std::string::npos) return std::nullopt;
  if (at != 0) ++at;
  const std::size_t after = at + header.size();
  return prefs.substr(0, after) + line + "\n" + prefs.substr(after);
}

}  // namespace

void StandInStore::AddSitePattern(const std::string& member, const std::string& section, const std::string& site,
                                  bool global) {
  std::lock_guard<std::mutex> hold(m_lock);
  std::vector<std::string> members;
  {
    Statement q(m_db, global ? "SELECT name FROM members WHERE account = (SELECT account FROM members WHERE name = ?)"
                             : "SELECT name FROM members WHERE name = ?");
    q.Bind(1, member);
    while (q.Step()) members.push_back(q.Text(0));
  }
  const std::string line = (global ? std::string("*") : member) + "," + site;
  for (const std::string& name : members) {
    Statement read(m_db, "SELECT prefs, login_fields FROM members WHERE name = ?");
    read.Bind(1, name);
    if (!read.Step()) continue;
    const std::optional<std::string> prefs = AddSectionLine(read.Text(0), section, line);
    if (!prefs) continue;
    const std::string fields = RaiseOverridesVersion(read.Text(1));
    Statement write(m_db, "UPDATE members SET prefs = ?, login_fields = ? WHERE name = ?");
    write.Bind(1, *prefs).Bind(2, fields).Bind(3, name).Run();
  }
}

void StandInStore::AddAlert(const std::string& member, const std::string& kind, const std::string& text) {
  std::lock_guard<std::mutex> hold(m_lock);
  Statement q(m_db, "INSERT INTO alerts(member, kind, text) VALUES(?, ?, ?)");
  q.Bind(1, member).Bind(2, kind).Bind(3, text).Run();
}

std::int64_t StandInStore::AddSeconds(const std::string& member, std::int64_t delta) {
  std::lock_guard<std::mutex> hold(m_lock);
  Statement update(m_db, "UPDATE members SET seconds_left = MAX(0, seconds_left + ?) WHERE name = ?");
  update.Bind(1, delta).Bind(2, member).Run();
  Statement q(m_db, "SELECT seconds_left FROM members WHERE name = ?");
  q.Bind(1, member);
  return q.Step() ? q.Number(0) : 0;
}

void StandInStore::LogRequest(const LoggedRequest& request) {
  std::lock_guard<std::mutex> hold(m_lock);
  Statement q(m_db, "INSERT INTO requests(route, command, agent, content_type, body) VALUES(?, ?, ?, ?, ?)");
  q.Bind(1, request.route).Bind(2, request.command).Bind(3, request.agent).Bind(4, request.contentType);
  q.Bind(5, request.body).Run();
}

void StandInStore::KeepSoapReport(const SoapReport& report) {
  std::lock_guard<std::mutex> hold(m_lock);
  Statement q(m_db,
              "INSERT INTO soap_reports(verdict, soap_action, content_type, user, password, sid, report) "
              "VALUES(?, ?, ?, ?, ?, ?, ?)");
  q.Bind(1, report.verdict).Bind(2, report.soapAction).Bind(3, report.contentType).Bind(4, report.user);
  q.Bind(5, report.password).Bind(6, report.sid).Bind(7, report.report).Run();
}

std::vector<SoapReport> StandInStore::SoapReports() {
  std::lock_guard<std::mutex> hold(m_lock);
  std::vector<SoapReport> out;
  Statement q(m_db,
              "SELECT verdict, soap_action, content_type, user, password, sid, report FROM soap_reports ORDER BY seq");
  while (q.Step()) out.push_back({q.Text(0), q.Text(1), q.Text(2), q.Text(3), q.Text(4), q.Text(5), q.Text(6)});
  return out;
}

std::vector<LoggedRequest> StandInStore::Requests() {
  std::lock_guard<std::mutex> hold(m_lock);
  std::vector<LoggedRequest> out;
  Statement q(m_db, "SELECT route, command, agent, content_type, body FROM requests ORDER BY seq");
  while (q.Step()) out.push_back({q.Text(0), q.Text(1), q.Text(2), q.Text(3), q.Text(4)});
  return out;
}

std::vector<std::string> StandInStore::Column(const std::string& sql) {
  std::lock_guard<std::mutex> hold(m_lock);
  std::vector<std::string> out;
  Statement q(m_db, sql.c_str());
  while (q.Step()) out.push_back(q.Text(0));
  return out;
}

}  // namespace tests::standin
