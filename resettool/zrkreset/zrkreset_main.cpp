// The reset tool: no options, no window; the exit code is its only answer.
#include "resettool/reset_tool.h"

int main() { return resettool::RunResetTool(); }
