// TComponent: the part of the class library's component base that the engine leans on.
//
// - An owner destroys the components it owns (last inserted first); a component destroyed on its
//   own first leaves its owner's list, so nothing is freed twice.
// - ComponentState holds csLoading while a component is being read from a stream and csDesigning
//   in design mode; components consult it to defer work (the engine's Rebuild does). A component
//   created with a designing owner starts in design mode.
// - BeginLoading/EndLoading stand in for the stream reader: EndLoading calls the virtual Loaded,
//   whose base version leaves the loading state.
// There is no stream format and no published-property machinery.
#pragma once

#include <cstdint>
#include <vector>

enum TComponentStateItem : uint32_t {
    csLoading = 1u << 0,
    csReading = 1u << 1,
    csWriting = 1u << 2,
    csDestroying = 1u << 3,
    csDesigning = 1u << 4,
};

// A set of TComponentStateItem values.
class TComponentState {
public:
    constexpr TComponentState() = default;
    constexpr bool Contains(TComponentStateItem AItem) const noexcept { return (FBits & AItem) != 0; }
    constexpr void Include(TComponentStateItem AItem) noexcept { FBits |= AItem; }
    constexpr void Exclude(TComponentStateItem AItem) noexcept { FBits &= ~uint32_t(AItem); }
    constexpr bool Empty() const noexcept { return FBits == 0; }

private:
    uint32_t FBits = 0;
};

class TComponent {
public:
    // AOwner, when given, takes ownership: it destroys this component with itself.
    explicit TComponent(TComponent* AOwner);
    virtual ~TComponent();

    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    TComponent* Owner() const noexcept { return FOwner; }
    int32_t ComponentCount() const noexcept { return int32_t(FComponents.size()); }
    TComponent* Components(int32_t AIndex) const;  // ERangeError outside 0 .. ComponentCount - 1
    TComponentState ComponentState() const noexcept { return FComponentState; }

    // Called once the component's streamed properties have all been read; leaves csLoading.
    // Overrides call the inherited version first.
    virtual void Loaded();

    // Enters the loading state (and that of every owned component), as a stream reader does
    // before it assigns the first property.
    void BeginLoading();
    // Ends it: Loaded on every owned component that is loading, then on this one.
    void EndLoading();

    // Design mode on or off, for this component and, with ASetChildren, for what it owns.
    void SetDesigning(bool AValue, bool ASetChildren = true);

private:
    void Insert(TComponent* AComponent);
    void Remove(TComponent* AComponent) noexcept;

    TComponent* FOwner = nullptr;
    std::vector<TComponent*> FComponents;
    TComponentState FComponentState;
};
