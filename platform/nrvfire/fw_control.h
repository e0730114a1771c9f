// A point product's way into the engine: the factory that the control
// library's entry point hands out ("PyrolithRegisterPointProduct3",
// fw_ids.h) and the control object of one registered point product.
//
// Both are reference counted: whoever obtains one owns one reference and
// calls Release once. Releasing the last reference of a control object
// whose point product is still registered unregisters it. Any thread may
// call; no call throws.
#pragma once

#include <cstdint>

#include "platform/base/win_types.h"
#include "platform/nrvfire/fw_notify.h"
#include "platform/nrvfire/fw_plugin.h"
#include "platform/nrvfire/fw_policy.h"
#include "platform/nrvfire/fw_process_info.h"
#include "platform/nrvfire/fw_sink.h"
#include "platform/nrvfire/fw_types.h"

namespace NrvFire {

class IPyrolithControl {
 public:
  // The point product's policy manager; `iid` must be IID_IPolicyManager
  // (FWSTATUS_NOT_SUPPORTED otherwise).
  virtual FWSTATUS GetPolicyManager(IPolicyManager** manager, const IID& iid) = 0;
  // Registers `plugin` under `pluginId` for the rules that call it and
  // hands back the engine's sink for it (owned by the engine, see
  // fw_sink.h); `sinkIid` must be IID_IStreamInspectSink. Calls
  // plugin->OnRegistered first and fails with its result when that is not 0.
  // FWSTATUS_ALREADY_EXISTS when the id is registered already.
  virtual FWSTATUS RegisterUserModePlugin(const GUID& pluginId, IStreamInspectPlugin* plugin, const IID& sinkIid,
                                          IStreamInspectSink** sink) = 0;
  // Ends the registration of this point product's plug-in `id`, or, for the
  // point product's own id, of the point product with its plug-ins, its
  // notification handler and its policies. Returns once no callback of what
  // it ends runs any more (except one on the calling thread); pending
  // decisions of an ended plug-in are given up (the connections reset).
  // FWSTATUS_NOT_FOUND for an id that names nothing registered here.
  virtual FWSTATUS UnregisterById(const GUID& id) = 0;
  // The engine's process information; `iid` must be IID_IProcessInfoService.
  virtual FWSTATUS GetProcessInfoService(IProcessInfoService** service, const IID& iid) = 0;
  // Answers the notification `notificationId` of this point product with
  // one of the rule actions that decide a connection (FW_ACTION_ALLOW,
  // FW_ACTION_ABSORB, FW_ACTION_BLOCK_PACKET,
  // FW_ACTION_BLOCK_AND_RESET_CONNECTION, FW_ACTION_BLOCK_HOST);
  // `reserved1` and `reserved2` are ignored. FWSTATUS_NOT_FOUND when it is
  // not waiting (answered already, given up).
  virtual FWSTATUS AnswerNotification(std::uint64_t notificationId, FW_ACTION action, std::uint32_t reserved1,
                                      std::uint32_t reserved2) = 0;
  // The point product's notification handler (fw_notify.h); null removes it.
  virtual FWSTATUS RegisterNotificationHandler(IPointProductNotify* handler) = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IPyrolithControl() = default;
};

// The object of the interface "PyrolithRegisterPointProduct3".
class IRegisterPointProduct {
 public:
  // Registers the point product `pointProductId` of class `classId` and
  // hands back its control object. FWSTATUS_ALREADY_EXISTS when that id is
  // registered already; FWSTATUS_INVALID_PARAMETER for a null out pointer.
  virtual FWSTATUS RegisterPointProduct(IPyrolithControl** control, const GUID& classId,
                                        const GUID& pointProductId) = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IRegisterPointProduct() = default;
};

}  // namespace NrvFire
