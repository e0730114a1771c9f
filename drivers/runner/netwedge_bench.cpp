#include "drivers/runner/netwedge_bench.h"

#include <atomic>

#include "drivers/runner/script_words.h"

namespace driverrunner {

using netwedge::testing::TestClient;
using netwedge::testing::Verdict;

struct NetwedgeBench::Card {
  std::string name;
  ntemu::MacAddress address{};
  std::unique_ptr<ntemu::EmulatedAdapter> adapter;
  std::unique_ptr<ntemu::UpperProtocol> stack;
  // Frames the card put on the wire and the stack took, from any thread.
  std::atomic<std::size_t> wire{0};
  std::atomic<std::size_t> up{0};
};

namespace {

constexpr ntemu::MacAddress kPeer = {0x02, 0x00, 0x00, 0x00, 0x00, 0xfe};

bool ParseVerdict(const std::string& word, TestClient::Decide& decide) {
  Verdict verdict;
  if (word == "pass") verdict = Verdict::Pass;
  else if (word == "drop") verdict = Verdict::Drop;
  else if (word == "hold") verdict = Verdict::Hold;
  else return false;
  decide = [verdict](netwedge::NetwedgePacket*, bool) { return verdict; };
  return true;
}

std::vector<UCHAR> MakeFrame(const ntemu::MacAddress& to, const ntemu::MacAddress& from, USHORT type,
                             std::size_t payload) {
  std::vector<UCHAR> frame(to.begin(), to.end());
  frame.insert(frame.end(), from.begin(), from.end());
  frame.push_back(static_cast<UCHAR>(type >> 8));
  frame.push_back(static_cast<UCHAR>(type));
  for (std::size_t i = 0; i < payload; ++i) frame.push_back(static_cast<UCHAR>(i));
  return frame;
}

}  // namespace

NetwedgeBench::NetwedgeBench(ntemu::NdisWorld& world, std::ostream& out) : m_world(world), m_out(out) {}

NetwedgeBench::~NetwedgeBench() { UnbindAll(); }

bool NetwedgeBench::Knows(const std::string& command) {
  for (const char* known : {"card", "stack", "attach", "verdict", "frame", "resume", "unbind"}) {
    if (command == known) return true;
  }
  return false;
}

bool NetwedgeBench::Error(const std::string& message) {
  m_out << "error: " << message << "\n";
  return false;
}

NetwedgeBench::Card* NetwedgeBench::FindCard(const std::string& name) {
  for (auto& card : m_cards) {
    if (card->name == name) return card.get();
  }
  return nullptr;
}

NetwedgeBench::Client* NetwedgeBench::FindClient(const std::string& name) {
  for (Client& client : m_clients) {
    if (client.name == name) return &client;
  }
  return nullptr;
}

NetwedgeBench::Counts NetwedgeBench::Count() {
  // Frames deferred to the packet DPCs are done once these have run.
  KeFlushQueuedDpcs();
  Counts counts;
  for (auto& card : m_cards) {
    counts.up += card->up.load();
    counts.wire += card->wire.load();
  }
  for (Client& client : m_clients) counts.held[client.name] = client.driver->Held();
  return counts;
}

std::string NetwedgeBench::Went(const Counts& before, const Counts& after) const {
  std::string where;
  auto add = [&](const std::string& what, std::size_t count) {
    if (count == 0) return;
    where += (where.empty() ? "" : ", ") + (count == 1 ? what : std::to_string(count) + " " + what);
  };
  add("up", after.up - before.up);
  add("on the wire", after.wire - before.wire);
  for (const auto& [name, held] : after.held) {
    const auto was = before.held.find(name);
    const std::size_t earlier = was == before.held.end() ? 0 : was->second;
    if (held > earlier) add("held by " + name, held - earlier);
  }
  return where.empty() ? "dropped" : where;
}

bool NetwedgeBench::Run(const std::vector<std::string>& w) {
  const std::string& command = w[0];
  if (command == "card" && w.size() == 2) return AddCard(w[1]);
  if (command == "stack" && w.size() == 2) return AddStack(w[1]);
  if (command == "attach" && (w.size() == 2 || w.size() == 3)) return Attach(w);
  if (command == "verdict" && w.size() == 3) {
    Client* client = FindClient(w[1]);
    TestClient::Decide decide;
    if (client == nullptr) return Error("no client named " + w[1]);
    if (!ParseVerdict(w[2], decide)) return Error("a verdict is pass, drop or hold, not " + w[2]);
    client->driver->SetDecide(std::move(decide));
    m_out << Joined(w) << "\n";
    return true;
  }
  if (command == "frame" && w.size() == 5) return SendFrame(w);
  if (command == "resume" && w.size() == 2) {
    Client* client = FindClient(w[1]);
    if (client == nullptr) return Error("no client named " + w[1]);
    const Counts before = Count();
    const std::size_t resumed = client->driver->ResumeHeld();
    Counts after = Count();
    // What was held is not held any more; only the frames held anew count.
    after.held[w[1]] += resumed;
    m_out << "resume " << w[1] << ": " << resumed << " resumed; " << Went(before, after) << "\n";
    return true;
  }
  if (command == "unbind" && w.size() == 2) return Unbind(w[1]);
  return Error("cannot read: " + Joined(w));
}

bool NetwedgeBench::AddCard(const std::string& name) {
  if (FindCard(name) != nullptr) return Error("a card named " + name + " exists");
  auto card = std::make_unique<Card>();
  card->name = name;
  card->address = {0x02, 0x00, 0x00, 0x00, 0x00, static_cast<UCHAR>(m_cards.size() + 1)};
  ntemu::AdapterConfig config;
  config.name = u"\\Device\\" + Widen(name);
  config.upperBinding = u"\\Device\\netwedge_" + Widen(name);
  config.address = card->address;
  Card* raw = card.get();
  card->adapter = std::make_unique<ntemu::EmulatedAdapter>(m_world, config,
                                                           [raw](const UCHAR*, std::size_t) { ++raw->wire; });
  m_cards.push_back(std::move(card));
  const NDIS_STATUS status = m_world.BindAdapter(*raw->adapter);
  m_out << "card " << name << ": " << StatusText(status);
  for (const std::u16string& miniport : m_world.VirtualMiniports()) {
    if (miniport == config.upperBinding) m_out << ", virtual miniport " << Narrow(miniport);
  }
  m_out << "\n";
  return true;
}

bool NetwedgeBench::AddStack(const std::string& name) {
  Card* card = FindCard(name);
  if (card == nullptr) return Error("no card named " + name);
  if (card->stack) return Error("a stack is bound over " + name + " already");
  card->stack = std::make_unique<ntemu::UpperProtocol>(m_world, u"\\Device\\netwedge_" + Widen(name),
                                                       [card](const UCHAR*, std::size_t) { ++card->up; });
  m_out << "stack " << name << ": " << (card->stack->bound() ? "bound" : "no virtual miniport to bind") << "\n";
  if (!card->stack->bound()) card->stack.reset();
  return true;
}

bool NetwedgeBench::Attach(const std::vector<std::string>& w) {
  if (FindClient(w[1]) != nullptr) return Error("a client named " + w[1] + " exists");
  TestClient::Decide decide;
  if (w.size() == 3 && !ParseVerdict(w[2], decide)) return Error("a verdict is pass, drop or hold, not " + w[2]);
  Client client{w[1], std::make_unique<TestClient>(std::move(decide)), false};
  client.driver->ResumeOnFlush(true);
  const NTSTATUS status = client.driver->Attach(m_world);
  client.attached = status == STATUS_SUCCESS;
  m_out << "attach " << w[1] << ": " << StatusText(status) << "\n";
  // Kept either way: netwedge may still hold its connection.
  m_clients.push_back(std::move(client));
  return true;
}

bool NetwedgeBench::SendFrame(const std::vector<std::string>& w) {
  unsigned long long type = 0;
  unsigned long long bytes = 0;
  const bool in = w[1] == "in";
  if ((!in && w[1] != "out") || !ParseNumber(w[3], type) || type > 0xFFFF || !ParseNumber(w[4], bytes) ||
      bytes > 9000) {
    return Error("frame takes in or out, a card, a frame type and up to 9000 payload bytes");
  }
  Card* card = FindCard(w[2]);
  if (card == nullptr) return Error("no card named " + w[2]);
  if (!card->stack) return Error("no stack over " + w[2] + " to take or send frames");
  const Counts before = Count();
  std::string status;
  if (in) {
    const auto frame = MakeFrame(card->address, kPeer, static_cast<USHORT>(type), bytes);
    card->adapter->IndicatePacket(frame.data(), frame.size());
  } else {
    const auto frame = MakeFrame(kPeer, card->address, static_cast<USHORT>(type), bytes);
    status = "; send " + StatusText(card->stack->Send(frame.data(), frame.size()));
  }
  m_out << Joined(w) << ": " << Went(before, Count()) << status << "\n";
  return true;
}

std::string NetwedgeBench::UnbindCard(Card& card) {
  std::map<std::string, int> flushes;
  for (Client& client : m_clients) flushes[client.name] = client.driver->flushes();
  // The stack above goes with the virtual miniport, once the frames it
  // sent are completed.
  const NDIS_STATUS status = m_world.UnbindAdapter(*card.adapter);
  card.adapter->WaitPacketsReturned();
  card.stack.reset();
  std::string text = "unbind " + card.name + ": " + StatusText(status);
  for (Client& client : m_clients) {
    if (client.driver->flushes() != flushes[client.name]) text += ", " + client.name + " told to give back what it holds";
  }
  return text;
}

bool NetwedgeBench::Unbind(const std::string& name) {
  Card* card = FindCard(name);
  if (card == nullptr) return Error("no card named " + name);
  m_out << UnbindCard(*card) << "\n";
  for (auto it = m_cards.begin(); it != m_cards.end(); ++it) {
    if (it->get() == card) {
      m_cards.erase(it);
      break;
    }
  }
  return true;
}

void NetwedgeBench::UnbindAll() {
  for (auto& card : m_cards) m_out << "unload: " << UnbindCard(*card) << "\n";
  m_cards.clear();
}

void NetwedgeBench::ReportClients() {
  for (Client& client : m_clients) {
    m_out << "client " << client.name << ": ";
    if (!client.attached) {
      m_out << "never attached\n";
      continue;
    }
    m_out << (client.driver->connected() ? "still attached" : "detached") << ", released "
          << client.driver->releases() << " time(s)\n";
  }
}

}  // namespace driverrunner
