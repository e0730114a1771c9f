// The update road's two workers.
//
// CDownloadUpdateThread fetches one offered package (and its detached
// signature, "<package>.sig", which the update service checks) into the
// updates folder, once per StartWork; when the package's MD5 matches the
// offer it records UpdateFile and UpdateFileMD5, forgets the version's
// attempt counter, asks the user and on Yes asks the update service to run
// it. It holds the process's download claim (update_manager.h) from its
// construction until its download has ended.
//
// CUpdateThread wakes every check period (UpdateCheckPeriodMs) and asks the
// user again, at most once in 24 hours, about a recorded package of a newer
// version than the one running.
//
// Both are CMegaThread workers: the owner creates them with new, starts
// their threads and stops them once; they delete themselves.
#pragma once

#include <memory>
#include <string>

#include "client/server/update_host.h"
#include "common/refreshd/refreshd_client.h"
#include "common/thread/mega_thread.h"

namespace client::server {

// The signature's address: ".sig" added to the URL's path (before any query
// or fragment).
std::wstring SignatureUrlFor(const std::wstring& url);

class CDownloadUpdateThread : public CMegaThread {
 public:
  CDownloadUpdateThread(IUpdateRoadHost& host, std::wstring version, std::wstring url, std::wstring md5,
                        std::wstring folder, std::wstring fileName);
  ~CDownloadUpdateThread() override;

  void StartWork() { RequestWork(); }
  // One download; nothing once a stop was requested. Runs once per StartWork.
  bool DoWork() override;

 private:
  void ReleaseClaim();

  IUpdateRoadHost& m_host;
  const std::wstring m_version;
  const std::wstring m_url;
  const std::wstring m_md5;
  const std::wstring m_folder;
  const std::wstring m_fileName;
  std::unique_ptr<common::refreshd::CRefreshdClient> m_client;
  bool m_holdsClaim = true;
};

class CUpdateThread : public CMegaThread {
 public:
  CUpdateThread(IUpdateRoadHost& host, DWORD periodMs);
  ~CUpdateThread() override;

  // Sets the work event and keeps the thread running.
  bool OnTimeout() override;
  bool DoWork() override;

 private:
  IUpdateRoadHost& m_host;
  std::unique_ptr<common::refreshd::CRefreshdClient> m_client;
};

}  // namespace client::server
