// netwedge's roads under load: frames indicated by the card and sent by the
// stack at the same time, each third one held by a client and resumed from
// another thread, in a second run every one deferred to the packet DPCs. Every frame
// arrives once, every send completes once, and every packet object and
// indicated packet comes back. Run under ThreadSanitizer (label tsan).
#include <atomic>
#include <thread>

#include "drivers/netwedge/testing/netwedge_fixture.h"

namespace netwedge::testing {
namespace {

constexpr int kFrames = 1500;

class NetwedgeUnderLoad : public NetwedgeTest {
 protected:
  void RunLoad();
};

class NetwedgeDeferredUnderLoad : public NetwedgeUnderLoad {
 protected:
  // Above any thread's whole stack: every frame goes to the DPC.
  std::vector<std::pair<const WCHAR*, ULONG>> Parameters() const override { return {{u"MinStackSize", 0x40000000}}; }
};

void NetwedgeUnderLoad::RunLoad() {
  ntemu::EmulatedAdapter& card = AddCard();
  ntemu::UpperProtocol& stack = Stack();
  TestClient& client = Attached();
  std::atomic<int> decided{0};
  client.SetDecide([&](NetwedgePacket*, bool) { return ++decided % 3 == 0 ? Verdict::Hold : Verdict::Pass; });
  std::atomic<bool> producing{true};
  std::thread resumer([&] {
    while (producing || client.Held() != 0) {
      client.ResumeHeld();
      std::this_thread::yield();
    }
  });
  const Frame in = MakeFrame({0x02, 0, 0, 0, 0, 0x01}, {0x02, 0, 0, 0, 0, 0x02}, 0x0800, 100);
  const Frame out = MakeFrame({0x02, 0, 0, 0, 0, 0x02}, {0x02, 0, 0, 0, 0, 0x01}, 0x0800, 200);
  std::thread receiver([&] {
    for (int i = 0; i < kFrames; ++i) card.IndicatePacket(in.data(), in.size());
  });
  std::thread sender([&] {
    for (int i = 0; i < kFrames; ++i) stack.Send(out.data(), out.size());
  });
  receiver.join();
  sender.join();
  KeFlushQueuedDpcs();
  producing = false;
  resumer.join();
  KeFlushQueuedDpcs();
  EXPECT_TRUE(stack.WaitSendsComplete());
  EXPECT_TRUE(card.WaitPacketsReturned());
  EXPECT_EQ(Above().size(), static_cast<std::size_t>(kFrames));
  EXPECT_EQ(Wire().size(), static_cast<std::size_t>(kFrames));
  EXPECT_EQ(stack.Completions().size(), static_cast<std::size_t>(kFrames));
}

TEST_F(NetwedgeUnderLoad, EveryFrameArrivesOnceAndEveryObjectComesBack) { RunLoad(); }

TEST_F(NetwedgeDeferredUnderLoad, DeferredFramesArriveOnceToo) { RunLoad(); }

}  // namespace
}  // namespace netwedge::testing
