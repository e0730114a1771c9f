// Each misuse that the real kernel would stop the system for is reported
// with its kind, and the call does no damage.
#include <functional>
#include <thread>

#include "drivers/ntemu/testing/kernel_test.h"

namespace ntemu {
namespace {

constexpr ULONG kTag = PoolTag("Test");
constexpr ULONG kOtherTag = PoolTag("Othr");

class MisuseChecks : public testing::KernelTest {};

struct MisuseCase {
  const char* name;
  MisuseKind expected;
  std::function<void()> act;
};

TEST_F(MisuseChecks, EachMisuseIsReportedWithItsKind) {
  static KSPIN_LOCK lock;
  static ERESOURCE resource;
  const MisuseCase cases[] = {
      {"double free", MisuseKind::PoolFreedTwice,
       [] {
         void* block = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
         ExFreePoolWithTag(block, kTag);
         ExFreePoolWithTag(block, kTag);
       }},
      {"free with another tag", MisuseKind::PoolWrongTag,
       [] {
         void* block = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
         ExFreePoolWithTag(block, kOtherTag);
         ExFreePoolWithTag(block, kTag);
       }},
      {"contiguous memory freed as pool", MisuseKind::PoolWrongTag,
       [] {
         void* block = MmAllocateContiguousMemory(128, PHYSICAL_ADDRESS{});
         ExFreePool(block);
         MmFreeContiguousMemory(block);
       }},
      {"paged pool at DISPATCH_LEVEL", MisuseKind::WrongIrql,
       [] {
         KIRQL old = KeRaiseIrqlToDpcLevel();
         EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, 8, kTag), nullptr);
         KeLowerIrql(old);
       }},
      {"registry at DISPATCH_LEVEL", MisuseKind::WrongIrql,
       [] {
         KIRQL old = KeRaiseIrqlToDpcLevel();
         UNICODE_STRING name;
         RtlInitUnicodeString(&name, u"\\Registry\\Machine\\Software");
         OBJECT_ATTRIBUTES attributes;
         InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
         HANDLE key = nullptr;
         EXPECT_FALSE(NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes)));
         KeLowerIrql(old);
       }},
      {"raise below the current IRQL", MisuseKind::WrongIrql,
       [] {
         KIRQL old = KeRaiseIrqlToDpcLevel();
         KIRQL ignored = 0;
         KeRaiseIrql(APC_LEVEL, &ignored);
         KeLowerIrql(old);
       }},
      {"release a lock not held", MisuseKind::LockNotHeld,
       [] {
         KeInitializeSpinLock(&lock);
         KIRQL old = KeRaiseIrqlToDpcLevel();
         KeReleaseSpinLock(&lock, old);
       }},
      {"acquire a held lock again", MisuseKind::LockRecursion,
       [] {
         KeInitializeSpinLock(&lock);
         KIRQL old = 0;
         KeAcquireSpinLock(&lock, &old);
         KeAcquireSpinLockAtDpcLevel(&lock);
         KeReleaseSpinLock(&lock, old);
       }},
      {"lower the IRQL with a lock held", MisuseKind::LockHeldOnExit,
       [] {
         KeInitializeSpinLock(&lock);
         KIRQL old = 0;
         KeAcquireSpinLock(&lock, &old);
         KeLowerIrql(PASSIVE_LEVEL);
         KeRaiseIrql(DISPATCH_LEVEL, &old);
         KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
       }},
      {"lock released by another thread", MisuseKind::LockOtherOwner,
       [] {
         KeInitializeSpinLock(&lock);
         KIRQL old = 0;
         KeAcquireSpinLock(&lock, &old);
         std::thread other([] {
           KIRQL otherOld = KeRaiseIrqlToDpcLevel();
           KeReleaseSpinLockFromDpcLevel(&lock);
           KeLowerIrql(otherOld);
         });
         other.join();
         KeReleaseSpinLock(&lock, old);
       }},
      {"resource outside a critical region", MisuseKind::ResourceMisuse,
       [] {
         ExInitializeResourceLite(&resource);
         ExAcquireResourceSharedLite(&resource, kTrue);
         ExReleaseResourceLite(&resource);
         ExDeleteResourceLite(&resource);
       }},
      {"fast mutex taken again by its holder", MisuseKind::ResourceMisuse,
       [] {
         static FAST_MUTEX mutex;
         ExInitializeFastMutex(&mutex);
         ExAcquireFastMutex(&mutex);
         EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
         ExAcquireFastMutex(&mutex);
         ExReleaseFastMutex(&mutex);
       }},
      {"close a handle twice", MisuseKind::BadHandle,
       [] {
         UNICODE_STRING name;
         RtlInitUnicodeString(&name, u"\\Registry\\Machine");
         OBJECT_ATTRIBUTES attributes;
         InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
         HANDLE key = nullptr;
         ASSERT_EQ(ZwCreateKey(&key, KEY_READ, &attributes, 0, nullptr, 0, nullptr), STATUS_SUCCESS);
         ZwClose(key);
         ZwClose(key);
       }},
      {"DPC that returns holding a lock", MisuseKind::LockHeldOnExit,
       [] {
         KeInitializeSpinLock(&lock);
         static KDPC dpc;
         KeInitializeDpc(
             &dpc, [](KDPC*, PVOID, PVOID, PVOID) { KeAcquireSpinLockAtDpcLevel(&lock); }, nullptr);
         KeInsertQueueDpc(&dpc, nullptr, nullptr);
         KeFlushQueuedDpcs();
       }},
  };
  for (const MisuseCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectMisuses();
    c.act();
    EXPECT_TRUE(testing::OneMisuseOf(TakeMisuses(), c.expected));
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  }
}

TEST_F(MisuseChecks, LeaksAreFoundByTheBalanceCheck) {
  ExpectMisuses();
  void* block = ExAllocatePoolWithTag(PagedPool, 24, kTag);
  ASSERT_NE(block, nullptr);
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, u"\\Device\\leftover");
  ASSERT_EQ(IoCreateSymbolicLink(&link, &link), STATUS_SUCCESS);
  EXPECT_FALSE(kernel().CheckBalanced());
  auto misuses = TakeMisuses();
  ASSERT_EQ(misuses.size(), 2u);
  EXPECT_EQ(misuses[0].kind, MisuseKind::PoolLeaked);
  EXPECT_NE(misuses[0].message.find("\"Test\""), std::string::npos) << misuses[0].message;
  EXPECT_EQ(misuses[1].kind, MisuseKind::LinkLeaked);
  EXPECT_TRUE(kernel().CheckBalanced());
}

TEST_F(MisuseChecks, PoolIsTaggedCountedAndNotZeroed) {
  auto* block = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTag));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block[0], 0xA5);
  EXPECT_EQ(kernel().OutstandingBlocks(kTag), 1u);
  kernel().FailAllocations(kTag, 1);
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 16, kTag), nullptr);
  void* other = ExAllocatePoolWithTag(NonPagedPool, 16, kTag);
  EXPECT_NE(other, nullptr);
  ExFreePool(other);
  ExFreePoolWithTag(block, kTag);
  EXPECT_EQ(kernel().OutstandingBlocks(), 0u);
}

}  // namespace
}  // namespace ntemu
