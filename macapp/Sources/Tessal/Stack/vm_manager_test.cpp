/*
 * Tests how VMManager bounds the VM's CPU count and memory by the machine it runs on. It checks
 * the cap and option lists derived from a MacInfo, and the values it stores to and reads from the
 * settings file. Each case builds a manager through the fixture, so the caps come from the fixed
 * machine it was given.
 */
#include "Stack/vm_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Core/settings_file.h"
#include "tests/support/app/fake_places.h"
#include "tests/support/app/fake_scheduler.h"

namespace tessal::app {
namespace {

MacInfo machine(int cores, double memoryGiB) {
  MacInfo info;
  info.cpuCores = cores;
  info.physicalMemoryGB = memoryGiB;
  return info;
}

class VMSettingsTest : public ::testing::Test {
 protected:
  // Builds a manager over the fake places, the shared settings file and the fake scheduler, with a
  // machine lambda that always returns this info. Two managers made from one fixture therefore
  // share stored values but not caps.
  VMManager make(MacInfo info) {
    return VMManager({fake.places(), settings, scheduler, ProcessTable::system(), [info] { return info; }});
  }
  testing::FakePlaces fake;
  // Declared after fake on purpose: members are built in declaration order, and this initializer
  // already calls fake.places().
  SettingsFile settings{fake.places().preferencesFile()};
  testing::FakeScheduler scheduler;
};

TEST_F(VMSettingsTest, CapsAndOptionsFollowTheMachine) {
  auto big = make(machine(8, 16));
  // On 8 cores and 16 GiB, CPU options run in steps of 2 up to 6, and memory options run in steps
  // of 2048 MB up to 8192.
  EXPECT_EQ(big.cpuOptions(), (std::vector<int>{2, 4, 6}));
  EXPECT_EQ(big.memoryOptionsMB(), (std::vector<int>{2048, 4096, 6144, 8192}));
  auto small = make(machine(4, 8));
  EXPECT_EQ(small.cpuOptions(), (std::vector<int>{2}));
  EXPECT_EQ(small.memoryOptionsMB(), (std::vector<int>{2048, 4096}));
  EXPECT_EQ(VMManager::cpuCap(machine(3, 8)), 2);
  EXPECT_EQ(VMManager::memoryCapMB(machine(4, 7.9)), 4096);  // half is 3 GiB: not above 3072
}

TEST_F(VMSettingsTest, StoredValuesReadWithinTheCaps) {
  auto vm = make(machine(8, 16));
  // With nothing stored, the defaults are 2 CPUs and 4096 MB.
  EXPECT_EQ(vm.configuredCPUs(), 2);
  EXPECT_EQ(vm.configuredMemoryMB(), 4096);

  // The setter clamps before it writes: 64 is stored as 6, the cap on 8 cores.
  ASSERT_TRUE(vm.setCPUs(64));
  EXPECT_EQ(settings.integer("tessal.vm.cpus"), 6);
  // Zero is accepted, and it reads back as 1, the lower bound.
  ASSERT_TRUE(vm.setCPUs(0));
  EXPECT_EQ(vm.configuredCPUs(), 1);
  ASSERT_TRUE(vm.setMemoryMB(1024));
  EXPECT_EQ(settings.integer("tessal.vm.memoryMB"), 2048);
  // Writing the key directly skips the setter, so this shows that reads clamp too: 65536 reads as
  // 8192.
  ASSERT_TRUE(settings.set("tessal.vm.memoryMB", int64_t{65536}));
  EXPECT_EQ(vm.configuredMemoryMB(), 8192);
  // Read on a smaller machine, the same stored values meet its caps.
  ASSERT_TRUE(settings.set("tessal.vm.cpus", int64_t{6}));
  // The 6 CPUs and 65536 MB already stored read as 2 and 4096 under the caps of 4 cores and 8 GiB.
  auto small = make(machine(4, 8));
  EXPECT_EQ(small.configuredCPUs(), 2);
  EXPECT_EQ(small.configuredMemoryMB(), 4096);

}

}  // namespace
}  // namespace tessal::app
