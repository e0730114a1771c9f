// What netwedge meets in a kdrun script, in the emulated NDIS: the cards NDIS
// offers it, a protocol stack over a card's virtual miniport, and client
// drivers attached through its control device (the doubles of
// drivers/netwedge/testing), with the frames each end has seen. Its
// commands (see script_runner.h):
//
//   card <name>                               NDIS offers a card; the bind status
//   stack <card>                              a protocol stack binds over the card's virtual miniport
//   attach <client> [pass|drop|hold]          a client attaches through the control device; its status
//   verdict <client> pass|drop|hold           what the client answers for the frames after
//   frame in|out <card> <type> <bytes>        a frame from the wire (in) or the stack (out) of a
//                                             card with a stack: where it went
//   resume <client>                           the client resumes the frames it holds: where they went
//   unbind <card>                             NDIS unbinds the card
//
// Clients give back the frames they hold when netwedge sends its flush
// notice, as the platform's clients do.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "drivers/netwedge/testing/test_client.h"
#include "drivers/ntemu/ndis_world.h"

namespace driverrunner {

class NetwedgeBench {
 public:
  NetwedgeBench(ntemu::NdisWorld& world, std::ostream& out);
  // Drops the stacks and unbinds the cards that are left.
  ~NetwedgeBench();
  NetwedgeBench(const NetwedgeBench&) = delete;
  NetwedgeBench& operator=(const NetwedgeBench&) = delete;

  // True for the bench's commands.
  static bool Knows(const std::string& command);
  // Runs one of its commands; false on a script error (the message written).
  bool Run(const std::vector<std::string>& words);
  // What the system does before a packet driver unloads: every binding
  // goes, and the stack over it (each written as "unload: unbind ...").
  void UnbindAll();
  // After the unload: whether each client was detached and released.
  void ReportClients();

 private:
  struct Card;
  struct Client {
    std::string name;
    std::unique_ptr<netwedge::testing::TestClient> driver;
    bool attached;
  };
  // What every end has seen so far.
  struct Counts {
    std::size_t up = 0;
    std::size_t wire = 0;
    std::map<std::string, std::size_t> held;
  };

  bool Error(const std::string& message);
  Card* FindCard(const std::string& name);
  Client* FindClient(const std::string& name);
  Counts Count();
  // Where the frames went between two counts: "up", "on the wire", "held by
  // <client>", joined; "dropped" when nowhere.
  std::string Went(const Counts& before, const Counts& after) const;
  bool AddCard(const std::string& name);
  bool AddStack(const std::string& name);
  bool Attach(const std::vector<std::string>& words);
  bool SendFrame(const std::vector<std::string>& words);
  // NDIS unbinds the card: what it answered, and which clients were told
  // to give back the frames they hold.
  std::string UnbindCard(Card& card);
  bool Unbind(const std::string& name);

  ntemu::NdisWorld& m_world;
  std::ostream& m_out;
  std::vector<std::unique_ptr<Card>> m_cards;
  std::vector<Client> m_clients;
};

}  // namespace driverrunner
