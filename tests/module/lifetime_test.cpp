// Instance lifetime: the destroy rule of export 2 and slot 0 reached
// through every base of the module, counted by a module whose destructor
// and deallocation are observed.
#include <gtest/gtest.h>

#include <new>

#include "CorvidRemoteModule.h"
#include "module/CorvidRemoteModuleCheckModule.h"

namespace {

// Destructor runs and memory releases are counted apart because one can happen without the other,
// as slot 0 with flag 0 shows (1 and 0). The counts live outside the object so that they can still
// be read once it is gone.
int destructions = 0;
int deallocations = 0;

class CountingModule : public CCorvidRemoteModuleCheckModule {
public:
    ~CountingModule() override { ++destructions; }
    // The virtual destructor makes a delete through a base pointer pick this overload too. The
    // class has no operator new of its own, so the memory comes from the global one and must go
    // back to the global delete.
    static void operator delete(void* memory)
    {
        ++deallocations;
        ::operator delete(memory);
    }
};

class Lifetime : public ::testing::Test {
protected:
    void SetUp() override
    {
        destructions = 0;
        deallocations = 0;
        // Taken before each test, so instances that already exist do not disturb the later
        // comparisons.
        baseline = CCheckModule::InstanceCount();
    }
    // Exactly one of each: 0 would mean a leak, 2 a second deletion.
    void ExpectFreedOnce()
    {
        EXPECT_EQ(destructions, 1);
        EXPECT_EQ(deallocations, 1);
        EXPECT_EQ(CCheckModule::InstanceCount(), baseline);
    }
    LONG baseline = 0;
};

// The parameter type converts a derived pointer to its CCheckModule part first; the
// reinterpret_cast then keeps that address unchanged.
CorvidModule* AsHandle(CCheckModule* module)
{
    return reinterpret_cast<CorvidModule*>(module);
}

TEST_F(Lifetime, OneCreateAndOneDestroyFreeTheObject)
{
    auto* module = new CountingModule;
    EXPECT_EQ(CCheckModule::InstanceCount(), baseline + 1);
    EXPECT_EQ(module->GetRefCount(), 0);
    DestroyInstanceOfModule(AsHandle(module));
    ExpectFreedOnce();
}

TEST_F(Lifetime, EachExtraAddRefDefersDeletionByOneDestroy)
{
    for (int extra = 1; extra <= 3; ++extra) {
        SCOPED_TRACE(extra);
        // SetUp runs once per test, not per round, so the counters must be cleared here for
        // ExpectFreedOnce to see 1.
        destructions = deallocations = 0;
        auto* module = new CountingModule;
        for (int i = 0; i < extra; ++i)
            module->AddRef();
        // With extra = 3 the count reads 2, 1, 0 after these destroys and the object still lives
        // at 0; only the fourth destroy, below, frees it.
        for (int i = 0; i < extra; ++i) {
            DestroyInstanceOfModule(AsHandle(module));
            EXPECT_EQ(destructions, 0) << "deleted while the host still holds a reference";
            EXPECT_EQ(module->GetRefCount(), extra - i - 1);
        }
        DestroyInstanceOfModule(AsHandle(module));
        ExpectFreedOnce();
    }
}

TEST_F(Lifetime, DestroyOfNullDoesNothing)
{
    DestroyInstanceOfModule(nullptr);
    EXPECT_EQ(destructions, 0);
    EXPECT_EQ(CCheckModule::InstanceCount(), baseline);
}

TEST_F(Lifetime, CreateInstanceBuildsTheConcreteModule)
{
    CorvidModule* handle = CreateInstanceOfModule();
    ASSERT_NE(handle, nullptr);
    auto* module = reinterpret_cast<CCheckModule*>(handle);
    EXPECT_NE(dynamic_cast<CCorvidRemoteModuleCheckModule*>(module), nullptr);
    EXPECT_EQ(CCheckModule::InstanceCount(), baseline + 1);
    DestroyInstanceOfModule(handle);
    EXPECT_EQ(CCheckModule::InstanceCount(), baseline);
}

// Slot 0 of each secondary base frees the whole module once.
TEST_F(Lifetime, DeletingThroughEveryBaseFreesTheWholeModule)
{
    using Destroy = void (*)(CountingModule*);
    // The module holds two ThreadParam parts, so a direct cast to ThreadParam would be ambiguous:
    // one entry goes through CCheckModule, the other through WorkerParam.
    const std::pair<const char*, Destroy> bases[] = {
        {"IModule", [](CountingModule* m) { static_cast<IModule*>(m)->DeletingDestructor(1); }},
        {"IVigiloHolder", [](CountingModule* m) { static_cast<IVigiloHolder*>(m)->DeletingDestructor(1); }},
        {"CReporter", [](CountingModule* m) { static_cast<ModuleExtensions::CReporter*>(m)->DeletingDestructor(1); }},
        {"framework ThreadParam",
         [](CountingModule* m) { static_cast<ThreadParam*>(static_cast<CCheckModule*>(m))->DeletingDestructor(1); }},
        {"module ThreadParam", [](CountingModule* m) { m->WorkerParam()->DeletingDestructor(1); }},
    };
    for (const auto& [name, destroy] : bases) {
        SCOPED_TRACE(name);
        destructions = deallocations = 0;
        destroy(new CountingModule);
        ExpectFreedOnce();
    }
}

TEST_F(Lifetime, SlotZeroWithoutTheFreeFlagOnlyDestroys)
{
    // This memory is not from the heap, so flag 0 must end the object without releasing it. The
    // buffer needs the class's alignment for placement new.
    alignas(CountingModule) unsigned char storage[sizeof(CountingModule)];
    auto* module = new (storage) CountingModule;
    module->DeletingDestructor(0);
    EXPECT_EQ(destructions, 1);
    EXPECT_EQ(deallocations, 0);
    EXPECT_EQ(CCheckModule::InstanceCount(), baseline);
}

TEST_F(Lifetime, BothThreadParamPartsCastBackToTheModule)
{
    auto* module = new CountingModule;
    ThreadParam* frameworkPart = static_cast<CCheckModule*>(module);
    ThreadParam* modulePart = module->WorkerParam();
    EXPECT_NE(static_cast<void*>(frameworkPart), static_cast<void*>(modulePart));
    // Only a run-time cast works from both parts; a static_cast would take either pointer for the
    // framework part and give a wrong address for the other.
    EXPECT_EQ(dynamic_cast<CCheckModule*>(frameworkPart), module);
    EXPECT_EQ(dynamic_cast<CCheckModule*>(modulePart), module);
    DestroyInstanceOfModule(AsHandle(module));
    ExpectFreedOnce();
}

TEST_F(Lifetime, HolderListStartsEmpty)
{
    auto* module = new CountingModule;
    EXPECT_EQ(module->GetItemCount(), 0);
    // With no items, index 0 is already past the end; it and a negative index both give null.
    EXPECT_EQ(module->GetItem(0), nullptr);
    EXPECT_EQ(module->GetItem(-1), nullptr);
    EXPECT_EQ(module->Channel(), -1);
    DestroyInstanceOfModule(AsHandle(module));
}

}  // namespace
