// Shared array and complex types of the engine.
//
// The arrays behave like the class library's dynamic arrays: growing zero-fills the new
// elements, shrinking keeps the leading ones, and every indexed access is range-checked
// (ERangeError). Hot loops call CheckRange once and then work on Data().
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <type_traits>

#include "platform/SysUtils.h"

struct TComplex {
    float Re;
    float Im;
};
static_assert(sizeof(TComplex) == 2 * sizeof(float), "TComplex must be two packed floats");
static_assert(offsetof(TComplex, Im) == sizeof(float), "TComplex.Im must follow Re");

template <typename T>
class TDynArray {
    static_assert(std::is_trivially_copyable_v<T>, "elements are moved with memcpy");

public:
    explicit TDynArray(int32_t ALength = 0) { SetLength(ALength); }
    TDynArray(std::initializer_list<T> AValues) {
        SetLength(static_cast<int32_t>(AValues.size()));
        if (FLength > 0) std::memcpy(FData.get(), AValues.begin(), sizeof(T) * AValues.size());
    }
    TDynArray(const TDynArray& AOther) { *this = AOther; }
    TDynArray(TDynArray&& AOther) noexcept
        : FData(std::move(AOther.FData)), FLength(AOther.FLength), FCapacity(AOther.FCapacity) {
        AOther.FLength = AOther.FCapacity = 0;
    }
    TDynArray& operator=(const TDynArray& AOther) {
        if (this == &AOther) return *this;
        Reallocate(AOther.FLength, false);
        FLength = AOther.FLength;
        if (FLength > 0) std::memcpy(FData.get(), AOther.FData.get(), sizeof(T) * FLength);
        return *this;
    }
    TDynArray& operator=(TDynArray&& AOther) noexcept {
        FData = std::move(AOther.FData);
        FLength = AOther.FLength;
        FCapacity = AOther.FCapacity;
        AOther.FLength = AOther.FCapacity = 0;
        return *this;
    }

    int32_t Length() const noexcept { return FLength; }
    bool Empty() const noexcept { return FLength == 0; }

    // Grows zero-filled, shrinks keeping the front; a negative length is a range error.
    // Shrinking and growing back within the capacity never allocates.
    void SetLength(int32_t ANewLength) {
        if (ANewLength < 0) throw ERangeError();
        if (ANewLength <= FLength) {
            FLength = ANewLength;
            return;
        }
        if (ANewLength > FCapacity) Reallocate(ANewLength, true);
        std::memset(static_cast<void*>(FData.get() + FLength), 0, sizeof(T) * size_t(ANewLength - FLength));
        FLength = ANewLength;
    }

    T& operator[](int32_t AIndex) {
        if (AIndex < 0 || AIndex >= FLength) throw ERangeError();
        return FData[AIndex];
    }
    const T& operator[](int32_t AIndex) const {
        if (AIndex < 0 || AIndex >= FLength) throw ERangeError();
        return FData[AIndex];
    }

    // Raises ERangeError unless [AStart, AStart + ACount) lies inside the array.
    void CheckRange(int64_t AStart, int64_t ACount) const {
        if (AStart < 0 || ACount < 0 || AStart + ACount > FLength) throw ERangeError();
    }

    T* Data() noexcept { return FData.get(); }
    const T* Data() const noexcept { return FData.get(); }

    // Sets every element to zero without changing the length.
    void Clear() noexcept {
        if (FLength > 0) std::memset(static_cast<void*>(FData.get()), 0, sizeof(T) * FLength);
    }

private:
    void Reallocate(int32_t ACapacity, bool AKeep) {
        if (ACapacity <= FCapacity) return;
        std::unique_ptr<T[]> fresh(new (std::nothrow) T[static_cast<size_t>(ACapacity)]);
        if (!fresh) throw EOutOfMemory();
        // The length never exceeds the capacity; saying so spares g++ a false overflow warning.
        if (AKeep && FLength > 0) std::memcpy(fresh.get(), FData.get(), sizeof(T) * size_t(std::min(FLength, ACapacity)));
        FData = std::move(fresh);
        FCapacity = ACapacity;
    }

    std::unique_ptr<T[]> FData;
    int32_t FLength = 0;
    int32_t FCapacity = 0;
};

using TSingleArray = TDynArray<float>;
using TComplexArray = TDynArray<TComplex>;
using TIntegerArray = TDynArray<int32_t>;

// Products and sums are formed in double and each part is rounded once to float.
inline TComplex ComplexMul(TComplex a, TComplex b) {
    return TComplex{float(double(a.Re) * b.Re - double(a.Im) * b.Im),
                    float(double(a.Im) * b.Re + double(a.Re) * b.Im)};
}

inline TComplex ComplexAdd(TComplex a, TComplex b) {
    return TComplex{float(double(a.Re) + b.Re), float(double(a.Im) + b.Im)};
}
