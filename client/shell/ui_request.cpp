#include "client/shell/ui_request.h"

CUIRequest::~CUIRequest() = default;
