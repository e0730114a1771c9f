// The showing half of the user-interface requests: the operations the
// request queue runs on the user-interface thread. Every operation here does
// nothing; the client shell's windows derive from this class and install
// themselves with UIRequestManager::SetUIServices.
#pragma once

#include <string>

class UIServices {
 public:
  virtual ~UIServices();

  virtual void ShowAdmin(bool autoLogin);
  virtual void ShowMainWindow();
  virtual void ShowLogViewer();
  virtual void ShowTipOfTheDay();
  // The notice's result.
  virtual int ShowNoFilterAccess();
  virtual void ShowPublicAccessLogin();
  virtual void PickProgramToBlock();
  virtual void ShowBrokenLSP();
  virtual void ShowTimeExtend();
  virtual void ShowBlockSite();
  virtual void ShowBlockKeyword();
  virtual void ShowRoamingDisabled();
  virtual void ShowUpgrade();
  virtual void ShowITunesNotice();
  virtual void ShowAutoUpdateProgress();
  virtual void HideAllWindows();
  // `state`: a FilterState.
  virtual void ShowFilterState(int state);
  // True when a login happened.
  virtual bool ShowLoginDialog(bool automatic);
  virtual void SetAutoLoginDone(bool done);
  virtual void ShowTrayBalloon(const std::wstring& title, const std::wstring& text, int displayTimeMs, int icon);
  virtual void ShowEOLNotification(const std::wstring& url);
};
