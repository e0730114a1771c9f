// The records of the user-interface request queue: what another thread asks
// the user-interface thread to show or do. A poster makes one on the heap
// and posts it; from a successful post on the queue owns it and deletes it
// after it has run or when it is discarded at stop.
#pragma once

#include <memory>
#include <string>

#include "common/timer/timed_callback.h"
#include "common/timer/timed_callback_start_ticket.h"

// Which record a request is; kind 4 is not used.
enum UIRequestKind : int {
  UIRequestKind_Plain = 0,
  UIRequestKind_Int = 1,
  UIRequestKind_Flagged = 2,
  UIRequestKind_Note = 3,
  UIRequestKind_Callback = 5,
  UIRequestKind_URLEOL = 6,
};

// The type of a plain (kind 0) request: the operation it runs. 16 is not
// used; any type not listed does nothing.
enum UIRequestType : int {
  UIRequestType_ShowAdmin = 0,
  UIRequestType_ShowAdminAutoLogin = 1,
  UIRequestType_ShowMainWindow = 2,
  UIRequestType_ShowLogViewer = 3,
  UIRequestType_ShowTipOfTheDay = 4,
  UIRequestType_ShowNoFilterAccess = 5,
  UIRequestType_ShowPublicAccessLogin = 6,
  UIRequestType_PickProgramToBlock = 7,
  UIRequestType_ShowBrokenLSP = 8,
  UIRequestType_ShowTimeExtend = 9,
  UIRequestType_ShowBlockSite = 10,
  UIRequestType_ShowBlockKeyword = 11,
  UIRequestType_ShowRoamingDisabled = 12,
  UIRequestType_ShowUpgrade = 13,
  UIRequestType_ShowITunesNotice = 14,
  UIRequestType_ShowAutoUpdateProgress = 15,
  UIRequestType_HideAllWindows = 17,
};

// The filter state a kind-1 request carries, shown as the tray icon.
enum FilterState : int {
  FilterState_LoggedOut = 0,
  FilterState_LoggingIn = 1,
  FilterState_Filtering = 2,
  FilterState_Disabled = 3,
};

// The base record, and the plain request of kind 0.
class CUIRequest {
 public:
  explicit CUIRequest(int type) : m_nType(type), m_nKind(UIRequestKind_Plain) {}
  virtual ~CUIRequest();
  CUIRequest(const CUIRequest&) = delete;
  CUIRequest& operator=(const CUIRequest&) = delete;

  // Meaning depends on the kind; for kind 0 a UIRequestType.
  virtual int GetType() const { return m_nType; }
  virtual int GetKind() const { return m_nKind; }

 protected:
  CUIRequest(int type, int kind) : m_nType(type), m_nKind(kind) {}

 private:
  int m_nType;
  int m_nKind;
};

// Kind 1: a FilterState (type 0).
class CUIRequestInt : public CUIRequest {
 public:
  CUIRequestInt(int type, int value) : CUIRequest(type, UIRequestKind_Int), m_nValue(value) {}
  int GetValue() const { return m_nValue; }

 private:
  int m_nValue;
};

// Kind 2: the login dialog (type 0) or the end of an automatic login (type 1).
class CUIRequestFlagged : public CUIRequest {
 public:
  CUIRequestFlagged(int type, bool flag) : CUIRequest(type, UIRequestKind_Flagged), m_bFlag(flag) {}
  bool GetFlag() const { return m_bFlag; }

 private:
  bool m_bFlag;
};

// Kind 3: a note shown as a toast or a tray balloon.
class CUIRequestNote : public CUIRequest {
 public:
  // `icon`: 0 none, 1 information, 2 warning, 3 error, 4 user.
  CUIRequestNote(int type, std::wstring title, std::wstring text, int icon, int displayTimeMs)
      : CUIRequest(type, UIRequestKind_Note),
        m_strTitle(std::move(title)),
        m_strText(std::move(text)),
        m_nIcon(icon),
        m_nDisplayTime(displayTimeMs) {}
  const std::wstring& GetTitle() const { return m_strTitle; }
  const std::wstring& GetText() const { return m_strText; }
  int GetIcon() const { return m_nIcon; }
  int GetDisplayTime() const { return m_nDisplayTime; }

 private:
  std::wstring m_strTitle;
  std::wstring m_strText;
  int m_nIcon;
  int m_nDisplayTime;
};

// Kind 5: start a repeating callback's timer on the user-interface thread.
// The request shares the callback's start ticket rather than the callback,
// so a callback deleted while the request waits is simply not started.
class CUIRequestCallback : public CUIRequest {
 public:
  CUIRequestCallback(int type, CTimedCallbackRepeating* callback)
      : CUIRequest(type, UIRequestKind_Callback),
        m_startTicket(callback != nullptr ? callback->GetStartTicket() : nullptr) {}
  // On the user-interface thread: starts the callback's timer when the
  // callback still exists; false when there is none (any more).
  bool StartTimer() const { return m_startTicket != nullptr && m_startTicket->StartTimer(); }

 private:
  std::shared_ptr<TimedCallbackStartTicket> m_startTicket;
};

// Kind 6: the end-of-life page to show.
class CUIRequestURLEOL : public CUIRequest {
 public:
  CUIRequestURLEOL(int type, std::wstring url) : CUIRequest(type, UIRequestKind_URLEOL), m_strURL(std::move(url)) {}
  const std::wstring& GetURL() const { return m_strURL; }

 private:
  std::wstring m_strURL;
};
