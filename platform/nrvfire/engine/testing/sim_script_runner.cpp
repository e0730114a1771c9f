#include "platform/nrvfire/engine/testing/sim_script_runner.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>

#include "platform/base/ref_ptr.h"
#include "platform/nrvfire/engine/engine.h"
#include "platform/nrvfire/engine/process_directory.h"
#include "platform/nrvfire/engine/testing/simulator.h"
#include "platform/nrvfire/engine/testing/stub_plugin.h"
#include "platform/nrvfire/fw_ids.h"
#include "platform/text/codec.h"

namespace platform::nrvfire {

using namespace NrvFire;

namespace {

constexpr GUID kSimProductClass = {0x5EED0000, 0, 0, {0x53, 0x49, 0x4D, 0, 0, 0, 0, 1}};
constexpr GUID kSimProduct = {0x5EED0000, 0, 0, {0x53, 0x49, 0x4D, 0, 0, 0, 0, 2}};
constexpr GUID kSimPlugin = {0x5EED0000, 0, 0, {0x53, 0x49, 0x4D, 0, 0, 0, 0, 3}};
constexpr GUID kSimPolicy = {0x5EED0000, 0, 0, {0x53, 0x49, 0x4D, 0, 0, 0, 0, 4}};

// A script line that cannot be carried out.
struct ScriptError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

template <typename Number>
Number ParseNumber(std::string_view text, const char* what) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    throw ScriptError(std::string("bad ") + what + " \"" + std::string(text) + "\"");
  }
  return value;
}

FW_ADDRESS ParseAddress(std::string_view text) {
  FW_ADDRESS address;
  address.ipVersion = FW_IP_VERSION_4;
  for (int i = 0; i < 4; ++i) {
    const std::size_t dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) throw ScriptError("bad address");
    address.bytes[i] = ParseNumber<std::uint8_t>(text.substr(0, dot), "address");
    text.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return address;
}

// "a.b.c.d:port".
std::pair<FW_ADDRESS, std::uint16_t> ParseEndpoint(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) throw ScriptError("endpoint without a port");
  return {ParseAddress(text.substr(0, colon)), ParseNumber<std::uint16_t>(text.substr(colon + 1), "port")};
}

std::optional<FW_ACTION> ParseAction(std::string_view text, bool forRule) {
  static const std::map<std::string_view, FW_ACTION> kActions = {
      {"allow", FW_ACTION_ALLOW},
      {"absorb", FW_ACTION_ABSORB},
      {"block-packet", FW_ACTION_BLOCK_PACKET},
      {"reset", FW_ACTION_BLOCK_AND_RESET_CONNECTION},
      {"block-host", FW_ACTION_BLOCK_HOST},
  };
  static const std::map<std::string_view, FW_ACTION> kRuleActions = {
      {"plugin", FW_ACTION_CALL_PLUGIN},
      {"ask", FW_ACTION_ASK_POINT_PRODUCT},
      {"continue", FW_ACTION_CONTINUE},
  };
  if (const auto it = kActions.find(text); it != kActions.end()) return it->second;
  if (forRule) {
    if (const auto it = kRuleActions.find(text); it != kRuleActions.end()) return it->second;
  } else if (text == "none") {
    return std::nullopt;
  }
  throw ScriptError("unknown action \"" + std::string(text) + "\"");
}

bool ParseYesNo(std::string_view text) {
  if (text == "yes") return true;
  if (text == "no") return false;
  throw ScriptError("expected yes or no, not \"" + std::string(text) + "\"");
}

FW_DIRECTION ParseDirection(std::string_view text) {
  if (text == "in") return FW_DIRECTION_INBOUND;
  if (text == "out") return FW_DIRECTION_OUTBOUND;
  throw ScriptError("expected in or out, not \"" + std::string(text) + "\"");
}

const std::string& Word(const SimCommand& command, std::size_t index, const char* what) {
  if (index >= command.words.size()) throw ScriptError(std::string("missing ") + what);
  return command.words[index];
}

std::wstring Wide(const std::string& text) { return platform::text::Utf8ToWide(text); }

class ScriptRun {
 public:
  ScriptRun(const SimRunOptions& options, const std::function<void(const std::string&)>& out)
      : m_out(out), m_processes(std::make_shared<FakeProcessDirectory>()), m_engine(Options(options, m_processes)),
        m_sim(m_engine.flows()) {
    m_engine.journal().SetObserver([this](const std::string& line) { m_out(line); });
    m_sim.SetObserver([this](FlowId flow, const SimEvent& event) { Report(flow, event); });
    m_factory.Reset(m_engine.CreateFactory());
  }

  ~ScriptRun() {
    Stop();
    for (const auto& [number, handle] : m_connections) m_sim.Close(handle);
    m_factory.Reset();
    m_engine.journal().SetObserver(nullptr);
  }

  void Run(const SimCommand& command) {
    const std::string& verb = command.verb;
    if (verb == "process") return Process(command);
    if (verb == "rule") return AddRule(command);
    if (verb == "answer") return Answer(command);
    if (verb == "start") return Start();
    if (verb == "stop") return Stop();
    static const char* const kTraffic[] = {"connect", "send", "recv", "eof", "close", "expect"};
    if (std::find(std::begin(kTraffic), std::end(kTraffic), verb) == std::end(kTraffic)) {
      throw ScriptError("unknown command \"" + verb + "\"");
    }
    Start();
    if (verb == "connect") return Connect(command);
    if (verb == "send") return m_sim.Send(Handle(command), Word(command, 1, "text"));
    if (verb == "recv") return m_sim.Receive(Handle(command), Word(command, 1, "text"));
    if (verb == "eof") return m_sim.EndOfStream(Handle(command), ParseDirection(Word(command, 1, "direction")));
    if (verb == "close") return m_sim.Close(Handle(command));
    return Expect(command);
  }

 private:
  static EngineOptions Options(const SimRunOptions& run, std::shared_ptr<FakeProcessDirectory> processes) {
    EngineOptions options;
    options.journal = true;
    options.decisionWait = run.decisionWait;
    options.processes = std::move(processes);
    return options;
  }

  void Report(FlowId flow, const SimEvent& event) {
    const std::string conn = "sim conn=" + std::to_string(flow);
    switch (event.kind) {
      case SimEvent::Kind::kDeliver:
        m_out(conn + " deliver dir=" + (event.direction == FW_DIRECTION_INBOUND ? "in" : "out") +
             " len=" + std::to_string(event.bytes.size()) + " data=" + JournalValue(event.bytes.substr(0, 64)));
        break;
      case SimEvent::Kind::kShutdown:
        m_out(conn + " shutdown dir=" + (event.direction == FW_DIRECTION_INBOUND ? "in" : "out"));
        break;
      case SimEvent::Kind::kReset:
        m_out(conn + " reset");
        break;
    }
  }

  void Process(const SimCommand& command) {
    ProcessFacts facts;
    facts.pid = ParseNumber<std::uint32_t>(Word(command, 0, "pid"), "pid");
    if (const SimOption* exe = FindOption(command, "exe")) facts.imagePath = Wide(exe->value);
    if (const SimOption* uid = FindOption(command, "uid")) facts.uid = ParseNumber<std::uint32_t>(uid->value, "uid");
    const SimOption* signer = FindOption(command, "signer");
    m_processes->Add(facts, signer != nullptr ? Wide(signer->value) : std::wstring());
  }

  struct ScriptRule {
    std::string name;
    FW_ACTION action;
    std::vector<SimOption> conditions;
    int line;
  };

  void AddRule(const SimCommand& command) {
    if (m_started) throw ScriptError("rules go before start");
    const std::string& name = Word(command, 0, "rule name");
    m_rules.push_back(ScriptRule{name, *ParseAction(Word(command, 1, "rule action"), true), command.options,
                                command.line});
  }

  void Answer(const SimCommand& command) {
    static const std::map<std::string_view, StubCallback> kCallbacks = {
        {"redirect", StubCallback::kRedirect},     {"connect-in", StubCallback::kConnectInbound},
        {"connect-out", StubCallback::kConnectOutbound}, {"inbound", StubCallback::kInbound},
        {"outbound", StubCallback::kOutbound},
    };
    const auto which = kCallbacks.find(Word(command, 0, "callback"));
    if (which == kCallbacks.end()) throw ScriptError("unknown callback \"" + command.words[0] + "\"");
    StubAnswer answer;
    for (const SimOption& option : command.options) {
      if (option.key == "action") {
        answer.action = ParseAction(option.value, false);
      } else if (option.key == "data") {
        answer.needData = ParseYesNo(option.value);
      } else if (option.key == "to") {
        const auto [address, port] = ParseEndpoint(option.value);
        answer.redirectAddress = address;
        answer.redirectPort = port;
      } else if (option.key == "inject-in") {
        answer.injectInbound = option.value;
      } else if (option.key == "inject-out") {
        answer.injectOutbound = option.value;
      } else if (option.key == "inject" && option.value == "stale") {
        answer.injectStale = true;
      } else if (option.key == "on-inject-failure") {
        answer.onInjectFailure = ParseAction(option.value, false);
      } else if (option.key == "complete") {
        if (option.value == "before") {
          answer.completion = StubAnswer::Completion::kBeforeReturn;
        } else if (option.value == "none") {
          answer.completion = StubAnswer::Completion::kNone;
        } else if (option.value == "never") {
          answer.completion = StubAnswer::Completion::kNever;
        } else {
          throw ScriptError("complete is before, none or never");
        }
      } else {
        throw ScriptError("unknown answer option \"" + option.key + "\"");
      }
    }
    m_stub.SetAnswer(which->second, answer);
  }

  void Check(FWSTATUS status, const std::string& what) {
    if (status != FWSTATUS_SUCCESS) throw ScriptError(what + " failed with " + std::to_string(status));
  }

  void BuildRule(IRuleBuilder* builder, const ScriptRule& rule, int index) {
    Check(builder->Reset(), "Reset");
    Check(builder->CreateRule(GUID{0x5EED0001, 0, 0, {0, 0, 0, 0, 0, 0, static_cast<BYTE>(index >> 8),
                                                      static_cast<BYTE>(index)}}),
          "CreateRule");
    Check(builder->SetName(Wide(rule.name).c_str()), "SetName");
    Check(builder->SetAction(rule.action, kSimPlugin, 30), "SetAction");
    for (const SimOption& c : rule.conditions) {
      const std::uint32_t flags = c.negated ? FW_CONDITION_EXCLUDE : 0;
      const std::wstring text = Wide(c.value);
      const auto length = static_cast<std::uint32_t>(text.size());
      FWSTATUS status = FWSTATUS_SUCCESS;
      if (c.key == "app") {
        status = builder->AddApplicationCondition(text.c_str(), length, flags);
      } else if (c.key == "user") {
        status = builder->AddUserSidCondition(text.c_str(), length, flags);
      } else if (c.key == "signer") {
        status = builder->AddSignerCondition(text.c_str(), length, flags, 0);
      } else if (c.key == "proto") {
        status = builder->AddProtocolCondition(ParseNumber<std::uint8_t>(c.value, "protocol"), flags);
      } else if (c.key == "dir") {
        status = builder->AddDirectionCondition(ParseDirection(c.value), flags);
      } else if (c.key == "rport" || c.key == "lport") {
        status = builder->AddPortCondition(c.key == "rport" ? FW_PORT_REMOTE : FW_PORT_LOCAL,
                                           htons(ParseNumber<std::uint16_t>(c.value, "port")), flags);
      } else if (c.key == "raddr") {
        const std::size_t slash = c.value.find('/');
        const FW_ADDRESS address = ParseAddress(std::string_view(c.value).substr(0, slash));
        const std::uint8_t bits =
            slash == std::string::npos ? 32 : ParseNumber<std::uint8_t>(c.value.substr(slash + 1), "prefix");
        status = builder->AddAddressCondition(address, bits, flags);
      } else {
        throw ScriptError("line " + std::to_string(rule.line) + ": unknown condition \"" + c.key + "\"");
      }
      Check(status, "condition " + c.key + " of rule " + rule.name);
    }
  }

  void Start() {
    if (m_started) return;
    m_started = true;
    if (m_rules.empty()) m_rules.push_back(ScriptRule{"all to plug-in", FW_ACTION_CALL_PLUGIN, {}, 0});
    Check(m_factory->RegisterPointProduct(m_control.Receive(), kSimProductClass, kSimProduct), "RegisterPointProduct");
    Check(m_control->GetPolicyManager(m_manager.Receive(), IID_IPolicyManager), "GetPolicyManager");
    platform::RefPtr<IPolicyBuilder> policy;
    platform::RefPtr<IRuleBuilder> builder;
    Check(m_manager->CreatePolicyBuilder(policy.Receive()), "CreatePolicyBuilder");
    Check(m_manager->GetRuleBuilder(builder.Receive()), "GetRuleBuilder");
    Check(policy->SetPolicyId(kSimPolicy, FW_POLICY_TYPE_STREAM), "SetPolicyId");
    for (std::size_t i = 0; i < m_rules.size(); ++i) {
      BuildRule(builder.Get(), m_rules[i], static_cast<int>(i));
      Check(policy->AddRule(builder.Get()), "AddRule");
    }
    Check(m_manager->ApplyPolicyBuilder(policy.Get()), "ApplyPolicyBuilder");
    IStreamInspectSink* sink = nullptr;
    Check(m_control->RegisterUserModePlugin(kSimPlugin, &m_stub, IID_IStreamInspectSink, &sink),
          "RegisterUserModePlugin");
    m_stub.SetSink(sink);
  }

  void Stop() {
    if (!m_started) return;
    m_started = false;
    if (m_control) {
      m_control->UnregisterById(kSimPlugin);
      if (m_manager) {
        m_manager->DeletePolicy(kSimPolicy);
        m_manager.Reset();
      }
      m_control->UnregisterById(kSimProduct);
      m_control.Reset();
    }
  }

  void Connect(const SimCommand& command) {
    const std::string& number = Word(command, 0, "connection number");
    if (m_connections.count(number) != 0) throw ScriptError("connection " + number + " exists already");
    SimConnect plan;
    for (std::size_t i = 1; i < command.words.size(); ++i) {
      if (command.words[i] != "in") throw ScriptError("unknown word \"" + command.words[i] + "\"");
      plan.direction = FW_DIRECTION_INBOUND;
    }
    const SimOption* remote = FindOption(command, "remote");
    if (remote == nullptr) throw ScriptError("connect needs remote=<a.b.c.d:port>");
    std::tie(plan.remoteAddress, plan.remotePort) = ParseEndpoint(remote->value);
    if (const SimOption* pid = FindOption(command, "pid")) plan.processId = ParseNumber<std::uint32_t>(pid->value, "pid");
    if (const SimOption* uid = FindOption(command, "uid")) plan.userId = ParseNumber<std::uint32_t>(uid->value, "uid");
    if (const SimOption* local = FindOption(command, "local")) {
      plan.localPort = ParseNumber<std::uint16_t>(local->value, "port");
    }
    m_connections[number] = m_sim.Connect(plan);
  }

  std::size_t Handle(const SimCommand& command) {
    const std::string& number = Word(command, 0, "connection number");
    const auto it = m_connections.find(number);
    if (it == m_connections.end()) throw ScriptError("no connection " + number);
    return it->second;
  }

  void Expect(const SimCommand& command) {
    const SimRecord record = m_sim.Record(Handle(command));
    for (const SimOption& option : command.options) {
      std::string actual;
      if (option.key == "decision") {
        switch (record.decision.kind) {
          case FlowVerdict::Kind::kConnect: actual = record.decision.redirected ? "redirect" : "connect"; break;
          case FlowVerdict::Kind::kAbsorb: actual = "absorb"; break;
          case FlowVerdict::Kind::kReset: actual = "reset"; break;
          case FlowVerdict::Kind::kPending: actual = "pending"; break;
        }
      } else if (option.key == "reset") {
        actual = record.reset ? "yes" : "no";
      } else if (option.key == "to-remote") {
        actual = record.toRemote;
      } else if (option.key == "to-program") {
        actual = record.toProgram;
      } else {
        throw ScriptError("unknown expectation \"" + option.key + "\"");
      }
      if (actual != option.value) {
        throw ScriptError("expected " + option.key + "=" + JournalValue(option.value) + ", got " +
                          JournalValue(actual));
      }
    }
  }

  const std::function<void(const std::string&)>& m_out;
  std::shared_ptr<FakeProcessDirectory> m_processes;
  Engine m_engine;
  Simulator m_sim;
  StubPlugin m_stub{kSimPlugin};
  platform::RefPtr<IRegisterPointProduct> m_factory;
  platform::RefPtr<IPyrolithControl> m_control;
  platform::RefPtr<IPolicyManager> m_manager;
  bool m_started = false;
  std::vector<ScriptRule> m_rules;
  std::map<std::string, std::size_t> m_connections;
};

}  // namespace

bool RunSimScript(const std::vector<SimCommand>& commands, const SimRunOptions& options,
                  const std::function<void(const std::string&)>& out) {
  std::string failure;
  {
    ScriptRun run(options, out);
    for (const SimCommand& command : commands) {
      try {
        run.Run(command);
      } catch (const std::exception& error) {
        failure = "error line " + std::to_string(command.line) + ": " + error.what();
        break;
      }
    }
  }
  // Last, after the lines of the wind-down, where a reader looks first.
  if (!failure.empty()) out(failure);
  return failure.empty();
}

}  // namespace platform::nrvfire
