#include "platform/launch/transient_unit.h"

#include <poll.h>
#include <signal.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/folders/known_folders.h"
#include "platform/service/systemd_bus.h"

namespace platform::launch {
namespace {

using service::systemd_bus::BusPtr;
using service::systemd_bus::CallScope;
using service::systemd_bus::kDestination;
using service::systemd_bus::kManagerInterface;
using service::systemd_bus::kManagerPath;
using service::systemd_bus::kServiceInterface;
using service::systemd_bus::kUnitInterface;

struct SlotDropper {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotDropper>;

std::string ErrorText(const sd_bus_error& error, int code) {
  if (error.message != nullptr) return error.message;
  return "error " + std::to_string(-code);
}

// What the signals told: the unit's properties changed, and the results of
// the jobs systemd finished (the job of our start among them).
struct Watch {
  std::string jobPath;
  bool jobDone = false;
  std::string jobResult;
  bool changed = true;
};

int OnJobRemoved(sd_bus_message* message, void* data, sd_bus_error*) {
  auto* watch = static_cast<Watch*>(data);
  std::uint32_t id = 0;
  const char* path = nullptr;
  const char* unit = nullptr;
  const char* result = nullptr;
  if (sd_bus_message_read(message, "uoss", &id, &path, &unit, &result) < 0 || path == nullptr) return 0;
  if (!watch->jobPath.empty() && watch->jobPath == path) {
    watch->jobDone = true;
    watch->jobResult = result != nullptr ? result : "";
  }
  return 0;
}

int OnPropertiesChanged(sd_bus_message*, void* data, sd_bus_error*) {
  static_cast<Watch*>(data)->changed = true;
  return 0;
}

// The start request: a service of type "exec" (its start job ends once the
// program was executed, or fails when it could not be), held loaded by
// this connection until it closes (AddRef) so that its result can be read
// after it ended, and forgotten once ended, failed or not.
int AppendUnit(sd_bus_message* call, const std::string& unitName, const std::filesystem::path& program,
               const std::vector<std::string>& arguments) {
  std::vector<const char*> argv;
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  if (argv.empty()) argv.push_back(program.c_str());
  argv.push_back(nullptr);
  const std::string description = "Kinshield update: " + program.filename().string();
  int r = sd_bus_message_append(call, "ss", unitName.c_str(), "fail");
  if (r >= 0) r = sd_bus_message_open_container(call, 'a', "(sv)");
  if (r >= 0) {
    r = sd_bus_message_append(call, "(sv)(sv)(sv)(sv)", "Description", "s", description.c_str(), "Type", "s", "exec",
                              "AddRef", "b", 1, "CollectMode", "s", "inactive-or-failed");
  }
  if (r >= 0) r = sd_bus_message_open_container(call, 'r', "sv");
  if (r >= 0) r = sd_bus_message_append(call, "s", "ExecStart");
  if (r >= 0) r = sd_bus_message_open_container(call, 'v', "a(sasb)");
  if (r >= 0) r = sd_bus_message_open_container(call, 'a', "(sasb)");
  if (r >= 0) r = sd_bus_message_open_container(call, 'r', "sasb");
  if (r >= 0) r = sd_bus_message_append(call, "s", program.c_str());
  if (r >= 0) r = sd_bus_message_append_strv(call, const_cast<char**>(argv.data()));
  if (r >= 0) r = sd_bus_message_append(call, "b", 0);
  for (int open = 5; r >= 0 && open > 0; --open) r = sd_bus_message_close_container(call);
  if (r >= 0) r = sd_bus_message_append(call, "a(sa(sv))", 0);
  return r;
}

// The unit's state once its start job is done: true with `run` filled when
// it has ended.
bool ReadEnd(sd_bus* bus, const std::string& unitPath, InstallerRun& run) {
  CallScope scope;
  char* active = nullptr;
  if (sd_bus_get_property_string(bus, kDestination, unitPath.c_str(), kUnitInterface, "ActiveState", &scope.error,
                                 &active) < 0) {
    return false;
  }
  const std::string state = active != nullptr ? active : "";
  std::free(active);
  if (state != "inactive" && state != "failed") return false;
  std::int32_t code = 0;
  std::int32_t status = 0;
  CallScope codeScope;
  CallScope statusScope;
  if (sd_bus_get_property_trivial(bus, kDestination, unitPath.c_str(), kServiceInterface, "ExecMainCode",
                                  &codeScope.error, 'i', &code) < 0 ||
      sd_bus_get_property_trivial(bus, kDestination, unitPath.c_str(), kServiceInterface, "ExecMainStatus",
                                  &statusScope.error, 'i', &status) < 0) {
    code = 0;
  }
  run.ended = true;
  run.exitCode = code == CLD_EXITED ? status : -1;
  return true;
}

// How long the bus may wait before it has something to do (a call's time
// out), at most `limit`.
long long BusWaitMs(sd_bus* bus, long long limit) {
  std::uint64_t due = UINT64_MAX;
  if (sd_bus_get_timeout(bus, &due) < 0 || due == UINT64_MAX) return limit;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t nowUs = static_cast<std::uint64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  return due <= nowUs ? 0 : std::min<long long>(limit, static_cast<long long>((due - nowUs + 999) / 1000));
}

// Waits for the start job, then for the end, within `limit` and until
// `stopFd`; gives up, the program left running, when the bus is lost.
void WaitForUnit(sd_bus* bus, const std::string& unitPath, Watch& watch, std::chrono::milliseconds limit, int stopFd,
                 InstallerRun& run) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int r;
    while ((r = sd_bus_process(bus, nullptr)) > 0) {
    }
    if (r < 0) return;
    if (watch.jobDone) {
      if (watch.jobResult != "done") return;  // not executed: started stays false
      run.started = true;
      if (watch.changed) {
        watch.changed = false;
        if (ReadEnd(bus, unitPath, run)) return;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd watchFds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {stopFd, POLLIN, 0}};
    const long long waitMs = BusWaitMs(bus, std::min<long long>(left.count(), 1 << 30));
    const int ready = ::poll(watchFds, stopFd >= 0 ? 2 : 1, static_cast<int>(waitMs));
    if (ready < 0 && errno != EINTR) return;
    if (ready > 0 && stopFd >= 0 && (watchFds[1].revents & POLLIN) != 0) return;
  }
}

}  // namespace

bool TransientUnitsAvailable() { return folders::Root().empty() && sd_booted() > 0; }

TransientUnitRun RunProgramInTransientUnit(const std::string& unitName, const std::filesystem::path& program,
                                           const std::vector<std::string>& arguments,
                                           std::chrono::milliseconds limit, int stopFd) {
  TransientUnitRun result;
  sd_bus* opened = nullptr;
  if (const int r = sd_bus_open_system(&opened); r < 0 || opened == nullptr) {
    result.error = "the system bus cannot be reached (error " + std::to_string(-r) + ")";
    return result;
  }
  BusPtr bus(opened);
  char* encoded = nullptr;
  if (sd_bus_path_encode("/org/freedesktop/systemd1/unit", unitName.c_str(), &encoded) < 0) {
    result.error = "no unit path for " + unitName;
    return result;
  }
  const std::string unitPath = encoded;
  std::free(encoded);

  // The signals are matched before the start, so that none is missed.
  Watch watch;
  sd_bus_slot* jobSlot = nullptr;
  sd_bus_slot* unitSlot = nullptr;
  sd_bus_match_signal(bus.get(), &jobSlot, kDestination, kManagerPath, kManagerInterface, "JobRemoved", OnJobRemoved,
                      &watch);
  sd_bus_match_signal(bus.get(), &unitSlot, kDestination, unitPath.c_str(), "org.freedesktop.DBus.Properties",
                      "PropertiesChanged", OnPropertiesChanged, &watch);
  const SlotPtr jobMatch(jobSlot);
  const SlotPtr unitMatch(unitSlot);
  {
    CallScope scope;
    sd_bus_call_method(bus.get(), kDestination, kManagerPath, kManagerInterface, "Subscribe", &scope.error, nullptr,
                       "");
  }

  CallScope call;
  sd_bus_message* request = nullptr;
  int r = sd_bus_message_new_method_call(bus.get(), &request, kDestination, kManagerPath, kManagerInterface,
                                         "StartTransientUnit");
  if (r >= 0) r = AppendUnit(request, unitName, program, arguments);
  if (r >= 0) r = sd_bus_call(bus.get(), request, 0, &call.error, &call.reply);
  sd_bus_message_unref(request);
  const char* job = nullptr;
  if (r >= 0) r = sd_bus_message_read(call.reply, "o", &job);
  if (r < 0 || job == nullptr) {
    result.error = "systemd did not start the unit " + unitName + ": " + ErrorText(call.error, r);
    return result;
  }
  result.queued = true;
  watch.jobPath = job;
  WaitForUnit(bus.get(), unitPath, watch, limit, stopFd, result.run);
  return result;
}

}  // namespace platform::launch
