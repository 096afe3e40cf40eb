#include "platform/Classes.h"

#include <algorithm>

#include "platform/SysUtils.h"

TComponent::TComponent(TComponent* AOwner) {
    if (AOwner) {
        AOwner->Insert(this);
        // What a designing owner creates is designing from the start, before any derived
        // constructor runs (the engine's closing Rebuild then does nothing).
        if (AOwner->FComponentState.Contains(csDesigning)) FComponentState.Include(csDesigning);
    }
}

TComponent::~TComponent() {
    FComponentState.Include(csDestroying);
    // Each owned component removes itself from FComponents as it goes.
    while (!FComponents.empty()) delete FComponents.back();
    if (FOwner) FOwner->Remove(this);
}

TComponent* TComponent::Components(int32_t AIndex) const {
    if (AIndex < 0 || AIndex >= ComponentCount()) throw ERangeError();
    return FComponents[size_t(AIndex)];
}

void TComponent::Loaded() { FComponentState.Exclude(csLoading); }

void TComponent::BeginLoading() {
    FComponentState.Include(csLoading);
    for (TComponent* c : FComponents) c->BeginLoading();
}

void TComponent::EndLoading() {
    // Loaded may create or free owned components; walk a snapshot.
    const std::vector<TComponent*> owned = FComponents;
    for (TComponent* c : owned)
        if (std::find(FComponents.begin(), FComponents.end(), c) != FComponents.end() &&
            c->FComponentState.Contains(csLoading))
            c->EndLoading();
    if (FComponentState.Contains(csLoading)) Loaded();
}

void TComponent::SetDesigning(bool AValue, bool ASetChildren) {
    if (AValue)
        FComponentState.Include(csDesigning);
    else
        FComponentState.Exclude(csDesigning);
    if (ASetChildren)
        for (TComponent* c : FComponents) c->SetDesigning(AValue, true);
}

void TComponent::Insert(TComponent* AComponent) {
    FComponents.push_back(AComponent);
    AComponent->FOwner = this;
}

void TComponent::Remove(TComponent* AComponent) noexcept {
    auto it = std::find(FComponents.begin(), FComponents.end(), AComponent);
    if (it != FComponents.end()) FComponents.erase(it);
    AComponent->FOwner = nullptr;
}
