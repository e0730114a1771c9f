// How the login's workers and the windows meet: the windows live on the
// user-interface thread, and the login's steps that wait for the web
// service run beside it, so the loop keeps turning while a member waits.
#pragma once

#include <functional>

namespace client::shell {

// Runs `task` on the user-interface thread and waits for it (at once when
// called there). False when there is no user-interface thread or it stopped
// taking work: the task did not run.
bool RunOnUiThread(std::function<void()> task);

// The login's run beside the loop (RunBesideTheLoop, dialog_template.h): on
// the user-interface thread, runs `work` on a thread of its own while the
// loop keeps turning and answers true once it ended; when the loop is asked
// to quit meanwhile, the open login windows are abandoned so that `work`
// ends without waiting for a window. False, without running `work`, on any
// other thread.
bool RunBesideUiLoop(const std::function<void()>& work);

}  // namespace client::shell
