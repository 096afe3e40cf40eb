/*
 * Exercises ownership and state flags in TComponent through a probe that logs its destruction and
 * its Loaded calls. Each test builds a small tree by passing an owner to the constructor, then
 * deletes parts of it or switches loading or designing on the root. The log shows the order of
 * calls, and ComponentState shows how far a change reached.
 */
#include "platform/Classes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/SysUtils.h"

namespace {

// Records destruction and Loaded calls in a shared log.
class TProbe : public TComponent {
public:
    TProbe(TComponent* AOwner, std::string AName, std::vector<std::string>& ALog)
        : TComponent(AOwner), FName(std::move(AName)), FLog(ALog) {}
    ~TProbe() override { FLog.push_back("free " + FName); }
    void Loaded() override {
        TComponent::Loaded();
        FLog.push_back("loaded " + FName + (ComponentState().Contains(csLoading) ? " still loading" : ""));
    }

private:
    std::string FName;
    // Held by reference, and written to by the destructor, so a test declares its log before a
    // root on the stack.
    std::vector<std::string>& FLog;
};

}  // namespace

TEST(Classes, OwnerFreesWhatItOwns) {
    std::vector<std::string> log;
    auto* root = new TProbe(nullptr, "root", log);
    auto* a = new TProbe(root, "a", log);
    new TProbe(root, "b", log);
    new TProbe(a, "a1", log);
    EXPECT_EQ(root->ComponentCount(), 2);
    EXPECT_EQ(root->Components(0), a);
    EXPECT_EQ(a->Owner(), root);
    // Two components give the valid indexes 0 and 1, so 2 and -1 lie just outside either end.
    EXPECT_THROW(root->Components(2), ERangeError);
    EXPECT_THROW(root->Components(-1), ERangeError);
    delete root;
    // The root's own destructor body logs before its base frees what it owns. The base goes from
    // last to first: b, then a, whose base in turn frees a1.
    EXPECT_EQ(log, (std::vector<std::string>{"free root", "free b", "free a", "free a1"}));
}

TEST(Classes, FreedFirstLeavesItsOwner) {
    std::vector<std::string> log;
    TProbe root(nullptr, "root", log);
    auto* a = new TProbe(&root, "a", log);
    auto* b = new TProbe(&root, "b", log);
    // Deleting an owned component takes it off its owner's list, so b moves from index 1 to 0.
    delete a;
    ASSERT_EQ(root.ComponentCount(), 1);
    EXPECT_EQ(root.Components(0), b);
    // root's destructor frees b once; the sanitizer build would see a second free.
}

TEST(Classes, LoadingState) {
    std::vector<std::string> log;
    TProbe root(nullptr, "root", log);
    auto* child = new TProbe(&root, "child", log);
    EXPECT_TRUE(root.ComponentState().Empty());
    root.BeginLoading();
    EXPECT_TRUE(root.ComponentState().Contains(csLoading));
    EXPECT_TRUE(child->ComponentState().Contains(csLoading));
    root.EndLoading();
    EXPECT_FALSE(root.ComponentState().Contains(csLoading));
    EXPECT_FALSE(child->ComponentState().Contains(csLoading));
    // Owned components first; the base Loaded has left the loading state before the override goes on.
    EXPECT_EQ(log, (std::vector<std::string>{"loaded child", "loaded root"}));
    root.EndLoading();  // not loading: nothing happens
    EXPECT_EQ(log.size(), 2u);
}

TEST(Classes, DesigningState) {
    std::vector<std::string> log;
    TProbe root(nullptr, "root", log);
    auto* child = new TProbe(&root, "child", log);
    // The second argument, false, keeps the change to the root; left out, as below, the change
    // reaches owned components as well.
    root.SetDesigning(true, false);
    EXPECT_TRUE(root.ComponentState().Contains(csDesigning));
    EXPECT_FALSE(child->ComponentState().Contains(csDesigning));
    root.SetDesigning(true);
    EXPECT_TRUE(child->ComponentState().Contains(csDesigning));
    root.SetDesigning(false);
    EXPECT_FALSE(root.ComponentState().Contains(csDesigning));
    EXPECT_FALSE(child->ComponentState().Contains(csDesigning));

    // A component created under a designing owner is designing from its construction on.
    root.SetDesigning(true);
    auto* late = new TProbe(&root, "late", log);
    EXPECT_TRUE(late->ComponentState().Contains(csDesigning));
    root.SetDesigning(false);
    auto* plain = new TProbe(&root, "plain", log);
    // A component takes the owner's state at the time of its construction, so earlier designing
    // leaves no trace.
    EXPECT_FALSE(plain->ComponentState().Contains(csDesigning));
}
