#include "platform/nrvfire/engine/control_objects.h"

#include <atomic>
#include <limits>

#include "platform/nrvfire/engine/com_object.h"
#include "platform/nrvfire/engine/engine_core.h"
#include "platform/nrvfire/engine/policy_objects.h"
#include "platform/nrvfire/fw_guid.h"
#include "platform/nrvfire/fw_ids.h"

namespace platform::nrvfire {

using namespace NrvFire;

namespace {

class ProcessInfo final : public RefCounted<IProcessInfo> {
 public:
  ProcessInfo(ProcessFacts facts) : m_facts(std::move(facts)) {}
  std::uint64_t GetProcessId() const override { return m_facts.pid; }
  std::wstring GetImagePath() const override { return m_facts.imagePath; }
  std::wstring GetUserSid() const override { return m_facts.uid ? UserSidText(*m_facts.uid) : std::wstring(); }

 private:
  ProcessFacts m_facts;
};

class ProcessInfoService final : public RefCounted<IProcessInfoService> {
 public:
  explicit ProcessInfoService(std::shared_ptr<EngineCore> core) : m_core(std::move(core)) {}

  FWSTATUS GetProcessInfo(std::uint64_t processId, std::uint32_t flags, IProcessInfo** info) override {
    return Guarded([&] {
      if (info == nullptr) return FWSTATUS_INVALID_PARAMETER;
      *info = nullptr;
      if (flags != 0) return FWSTATUS_NOT_SUPPORTED;
      if (processId == 0 || processId > std::numeric_limits<std::uint32_t>::max()) return FWSTATUS_NOT_FOUND;
      auto facts = m_core->processes().Find(static_cast<std::uint32_t>(processId));
      if (!facts) return FWSTATUS_NOT_FOUND;
      *info = new ProcessInfo(std::move(*facts));
      return FWSTATUS_SUCCESS;
    });
  }

 private:
  std::shared_ptr<EngineCore> m_core;
};

class Control final : public RefCounted<IPyrolithControl> {
 public:
  Control(std::shared_ptr<EngineCore> core, const GUID& pointProduct, std::uint64_t serial)
      : m_core(std::move(core)), m_pointProduct(pointProduct), m_serial(serial) {}

  ~Control() override {
    // The last reference went without UnregisterById: nothing of the point
    // product may outlive its only way in.
    if (m_core->IsRegistered(m_pointProduct, m_serial)) m_core->Unregister(m_pointProduct, m_serial, m_pointProduct);
  }

  FWSTATUS GetPolicyManager(IPolicyManager** manager, const IID& iid) override {
    return Guarded([&] {
      if (manager == nullptr) return FWSTATUS_INVALID_PARAMETER;
      *manager = nullptr;
      if (!(iid == IID_IPolicyManager)) return FWSTATUS_NOT_SUPPORTED;
      if (!m_core->IsRegistered(m_pointProduct, m_serial)) return FWSTATUS_INVALID_STATE;
      *manager = NewPolicyManager(m_core, m_pointProduct, m_serial);
      return FWSTATUS_SUCCESS;
    });
  }

  FWSTATUS RegisterUserModePlugin(const GUID& pluginId, IStreamInspectPlugin* plugin, const IID& sinkIid,
                                  IStreamInspectSink** sink) override {
    return Guarded([&] {
      if (sink == nullptr || plugin == nullptr) return FWSTATUS_INVALID_PARAMETER;
      *sink = nullptr;
      if (!(sinkIid == IID_IStreamInspectSink)) return FWSTATUS_NOT_SUPPORTED;
      return m_core->RegisterPlugin(m_pointProduct, m_serial, pluginId, plugin, sink);
    });
  }

  FWSTATUS UnregisterById(const GUID& id) override {
    return Guarded([&] { return m_core->Unregister(m_pointProduct, m_serial, id); });
  }

  FWSTATUS GetProcessInfoService(IProcessInfoService** service, const IID& iid) override {
    return Guarded([&] {
      if (service == nullptr) return FWSTATUS_INVALID_PARAMETER;
      *service = nullptr;
      if (!(iid == IID_IProcessInfoService)) return FWSTATUS_NOT_SUPPORTED;
      *service = new ProcessInfoService(m_core);
      return FWSTATUS_SUCCESS;
    });
  }

  FWSTATUS AnswerNotification(std::uint64_t notificationId, FW_ACTION action, std::uint32_t,
                              std::uint32_t) override {
    return Guarded([&] {
      if (!m_core->IsRegistered(m_pointProduct, m_serial)) return FWSTATUS_INVALID_STATE;
      return m_core->runner().Answer(m_pointProduct, notificationId, action);
    });
  }

  FWSTATUS RegisterNotificationHandler(IPointProductNotify* handler) override {
    return Guarded([&] { return m_core->SetNotifyHandler(m_pointProduct, m_serial, handler); });
  }

 private:
  std::shared_ptr<EngineCore> m_core;
  const GUID m_pointProduct;
  const std::uint64_t m_serial;
};

class PointProductFactory final : public RefCounted<IRegisterPointProduct> {
 public:
  explicit PointProductFactory(std::shared_ptr<EngineCore> core) : m_core(std::move(core)) {}

  FWSTATUS RegisterPointProduct(IPyrolithControl** control, const GUID& classId,
                                const GUID& pointProductId) override {
    return Guarded([&] {
      if (control == nullptr) return FWSTATUS_INVALID_PARAMETER;
      *control = nullptr;
      std::uint64_t serial = 0;
      const FWSTATUS status = m_core->RegisterPointProduct(classId, pointProductId, &serial);
      if (status != FWSTATUS_SUCCESS) return status;
      try {
        *control = new Control(m_core, pointProductId, serial);
      } catch (...) {
        m_core->Unregister(pointProductId, serial, pointProductId);
        throw;
      }
      return FWSTATUS_SUCCESS;
    });
  }

 private:
  std::shared_ptr<EngineCore> m_core;
};

}  // namespace

IRegisterPointProduct* NewPointProductFactory(std::shared_ptr<EngineCore> core) {
  return new PointProductFactory(std::move(core));
}

}  // namespace platform::nrvfire
