#include "client/shell/ui_services.h"

UIServices::~UIServices() = default;

void UIServices::ShowAdmin(bool) {}
void UIServices::ShowMainWindow() {}
void UIServices::ShowLogViewer() {}
void UIServices::ShowTipOfTheDay() {}
int UIServices::ShowNoFilterAccess() { return 0; }
void UIServices::ShowPublicAccessLogin() {}
void UIServices::PickProgramToBlock() {}
void UIServices::ShowBrokenLSP() {}
void UIServices::ShowTimeExtend() {}
void UIServices::ShowBlockSite() {}
void UIServices::ShowBlockKeyword() {}
void UIServices::ShowRoamingDisabled() {}
void UIServices::ShowUpgrade() {}
void UIServices::ShowITunesNotice() {}
void UIServices::ShowAutoUpdateProgress() {}
void UIServices::HideAllWindows() {}
void UIServices::ShowFilterState(int) {}
bool UIServices::ShowLoginDialog(bool) { return false; }
void UIServices::SetAutoLoginDone(bool) {}
void UIServices::ShowTrayBalloon(const std::wstring&, const std::wstring&, int, int) {}
void UIServices::ShowEOLNotification(const std::wstring&) {}
