// The user-interface request queue: the one road by which any thread of the
// client gets something shown. Posted requests are taken in order by the
// queue's own thread, which shows notes as toasts itself when toasts are on
// and hands every other request to the user-interface thread: it appends
// the request to the main-thread list and posts WM_UIREQUEST to the main
// window, whose handler calls RunMainThreadRequests.
//
// Threads: any thread posts; only the queue's thread takes from the queue;
// only the user-interface thread takes from the main-thread list. Each list
// has its own lock, held for one count, append or pop, never while a
// request runs, so a slow dialog never holds up posting or toasts.
//
// Ownership: a request posted successfully belongs to the queue, which
// deletes it after it ran or when Stop discards it. A refused post leaves it
// to the caller.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

#include "client/shell/recent_key_throttle.h"
#include "client/shell/ui_toast.h"
#include "common/thread/thread.h"
#include "platform/sync/event.h"

class CUIRequest;
class UIServices;

class UIRequestManager : public Thread {
 public:
  // With `toastFlag` notes are shown on the queue's thread with the toast
  // object `toastFactory` makes there (dropped when it makes none) and never
  // reach the user-interface thread; without it they become tray balloons.
  explicit UIRequestManager(bool toastFlag = false, UIToastFactory toastFactory = {});
  // Stops the thread when it still runs and discards what waits.
  ~UIRequestManager() override;

  // Starts the queue's thread when none runs and waits for it to begin.
  // True when the thread runs; false when it cannot be made.
  bool Start();
  // False for a null request or while no thread runs (the request stays the
  // caller's). Otherwise queues it and answers true.
  bool Post(CUIRequest* request);
  // When the thread runs: tells it to stop and waits for it. Then deletes,
  // without running them, the requests still waiting in either list. Posts
  // are refused from then on until the next Start.
  void Stop();

  // User-interface thread, on WM_UIREQUEST: runs and deletes every request
  // waiting for this thread at that moment, in posting order.
  void RunMainThreadRequests();
  // User-interface thread: runs one request by its kind and type. Does not
  // delete it.
  void HandleMainThreadRequest(CUIRequest* request);

  // Turns toasts on (a factory) or off (empty) for the next Start; ignored
  // while the thread runs.
  void SetToasts(UIToastFactory toastFactory);
  bool ToastsOn() const { return m_bToast; }

  // The operations requests run; null restores the default, which does
  // nothing. The object must outlive its use; set it before Start.
  void SetUIServices(UIServices* services);

 protected:
  DWORD Run() override;

 private:
  void Dispatch(CUIRequest* request, UIToast* toast);
  UIServices& Services() const;

  platform::Event m_started;
  platform::Event m_request;
  platform::Event m_stop;

  std::mutex m_queueLock;
  std::deque<CUIRequest*> m_queue;
  std::mutex m_mainThreadLock;
  std::deque<CUIRequest*> m_mainThreadList;

  bool m_bToast;
  UIToastFactory m_toastFactory;
  // Used by the queue's thread (toasts) or the user-interface thread
  // (balloons), never both: the toast flag picks one.
  CRecentKeyThrottle m_throttle;
  std::atomic<UIServices*> m_pServices{nullptr};
};

// The process's queue, made at first use and never destroyed (the client's
// shut-down stops it). Making it also routes CTimedCallbackRepeating::Start
// through it. Notes become tray balloons: no toast bridge is installed yet.
UIRequestManager& GetUIRequestManager();
