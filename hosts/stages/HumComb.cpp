#include "hosts/stages/HumComb.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/SysUtils.h"

namespace {

// Four harmonics side by side: GCC's vector extension, which becomes two SSE2 operations or
// one AVX2 operation per line; each lane is the same IEEE double arithmetic either way, so the
// result does not depend on the machine.
typedef double TLanes __attribute__((vector_size(32)));
constexpr int32_t LaneCount = 4;

// One sample through the bank: y = x - 2 Re(sum c), then c := w (c + g y), and out = AScale y.
// ASum holds 2 Re(sum c) of the current state and is left holding it for the next sample.
__attribute__((always_inline)) inline void RunBank(TLanes* __restrict ARe, TLanes* __restrict AIm,
                                                   const TLanes* __restrict AWr, const TLanes* __restrict AWi,
                                                   int32_t AGroups, double AGain, double AScale, double& ASum,
                                                   float* AData, int32_t ACount) {
    double sum = ASum;
    for (int32_t i = 0; i < ACount; ++i) {
        double x = double(AData[i]);
        if (!std::isfinite(x)) x = 0.0;
        const double y = x - sum;
        AData[i] = float(AScale * y);
        const double gy = AGain * y;
        const TLanes add = {gy, gy, gy, gy};
        TLanes acc0 = {0.0, 0.0, 0.0, 0.0};
        TLanes acc1 = acc0;
        int32_t k = 0;
        for (; k + 1 < AGroups; k += 2) {
            const TLanes tr0 = ARe[k] + add, ti0 = AIm[k];
            const TLanes tr1 = ARe[k + 1] + add, ti1 = AIm[k + 1];
            const TLanes re0 = AWr[k] * tr0 - AWi[k] * ti0;
            const TLanes re1 = AWr[k + 1] * tr1 - AWi[k + 1] * ti1;
            AIm[k] = AWi[k] * tr0 + AWr[k] * ti0;
            AIm[k + 1] = AWi[k + 1] * tr1 + AWr[k + 1] * ti1;
            ARe[k] = re0;
            ARe[k + 1] = re1;
            acc0 += re0;
            acc1 += re1;
        }
        if (k < AGroups) {
            const TLanes tr = ARe[k] + add, ti = AIm[k];
            const TLanes re = AWr[k] * tr - AWi[k] * ti;
            AIm[k] = AWi[k] * tr + AWr[k] * ti;
            ARe[k] = re;
            acc0 += re;
        }
        const TLanes acc = acc0 + acc1;
        sum = 2.0 * ((acc[0] + acc[1]) + (acc[2] + acc[3]));
    }
    ASum = sum;
}

void RunBankPlain(TLanes* ARe, TLanes* AIm, const TLanes* AWr, const TLanes* AWi, int32_t AGroups, double AGain,
                  double AScale, double& ASum, float* AData, int32_t ACount) {
    RunBank(ARe, AIm, AWr, AWi, AGroups, AGain, AScale, ASum, AData, ACount);
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) void RunBankAvx2(TLanes* ARe, TLanes* AIm, const TLanes* AWr, const TLanes* AWi,
                                                 int32_t AGroups, double AGain, double AScale, double& ASum,
                                                 float* AData, int32_t ACount) {
    RunBank(ARe, AIm, AWr, AWi, AGroups, AGain, AScale, ASum, AData, ACount);
}
bool HaveAvx2() {
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}
#endif

}  // namespace

struct THumComb::TBank {
    int32_t Groups = 0;     // groups allocated
    int32_t Active = 0;     // groups in use
    std::unique_ptr<TLanes[]> Re, Im, Wr, Wi;
    double Sum = 0.0;
};

THumComb::THumComb(int32_t ASampleRate, double ALowestMainsHz, double AWidthHz)
    : FSampleRate(ASampleRate), FLowestMainsHz(ALowestMainsHz), FBank(std::make_unique<TBank>()) {
    if (ASampleRate < 1000)
        throw Exception("the mains comb needs a sample rate of at least 1000 Hz, not " + std::to_string(ASampleRate));
    if (!(ALowestMainsHz >= 1.0 && ALowestMainsHz <= 1000.0))
        throw Exception("the mains frequency must be from 1 to 1000 Hz");
    if (!(AWidthHz >= 0.1 && AWidthHz <= 20.0)) throw Exception("the notch width must be from 0.1 to 20 Hz");
    FWidth = M_PI * AWidthHz / double(ASampleRate);
    const int32_t most = int32_t(TopFraction * ASampleRate / ALowestMainsHz);
    TBank& b = *FBank;
    b.Groups = std::max<int32_t>(1, (most + LaneCount - 1) / LaneCount);
    b.Re = std::make_unique<TLanes[]>(size_t(b.Groups));
    b.Im = std::make_unique<TLanes[]>(size_t(b.Groups));
    b.Wr = std::make_unique<TLanes[]>(size_t(b.Groups));
    b.Wi = std::make_unique<TLanes[]>(size_t(b.Groups));
    Tune(0.0, 0.0);
}

THumComb::~THumComb() = default;

void THumComb::Tune(double AMainsHz, double ATopHz) noexcept {
    TBank& b = *FBank;
    FMainsHz = AMainsHz > 0.0 ? std::max(AMainsHz, FLowestMainsHz) : 0.0;
    const double top = std::min(ATopHz, TopFraction * FSampleRate);
    FCount = FMainsHz > 0.0 && top >= FMainsHz ? int32_t(top / FMainsHz) : 0;
    FCount = std::min(FCount, b.Groups * LaneCount);
    b.Active = (FCount + LaneCount - 1) / LaneCount;
    // Away from the notches every resonator pair adds -g to the loop's real part, so the loop
    // alone would lift the band by 1 / (1 - g K); the output is scaled by c = 1 - g K to undo
    // it. The notch's half width in radians is then g / c, which is set to the width asked for.
    FGain = FWidth / (1.0 + FWidth * FCount);
    FScale = 1.0 - FGain * FCount;
    // Unused lanes rotate by 0: their state stays 0 and adds nothing to the estimate.
    for (int32_t k = 0; k < b.Groups * LaneCount; ++k) {
        const double w = 2.0 * M_PI * FMainsHz * double(k + 1) / double(FSampleRate);
        const bool used = k < FCount;
        b.Wr[k / LaneCount][k % LaneCount] = used ? std::cos(w) : 0.0;
        b.Wi[k / LaneCount][k % LaneCount] = used ? std::sin(w) : 0.0;
    }
    Reset();
}

void THumComb::Reset() noexcept {
    TBank& b = *FBank;
    const TLanes zero = {0.0, 0.0, 0.0, 0.0};
    std::fill(b.Re.get(), b.Re.get() + b.Groups, zero);
    std::fill(b.Im.get(), b.Im.get() + b.Groups, zero);
    b.Sum = 0.0;
}

void THumComb::Process(float* AData, int32_t ACount) noexcept {
    TBank& b = *FBank;
    if (b.Active == 0 || ACount <= 0) return;
#if defined(__x86_64__) || defined(__i386__)
    if (HaveAvx2()) {
        RunBankAvx2(b.Re.get(), b.Im.get(), b.Wr.get(), b.Wi.get(), b.Active, FGain, FScale, b.Sum, AData, ACount);
        return;
    }
#endif
    RunBankPlain(b.Re.get(), b.Im.get(), b.Wr.get(), b.Wi.get(), b.Active, FGain, FScale, b.Sum, AData, ACount);
}
