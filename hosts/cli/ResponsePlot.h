// The engine's response curve as CSV (frequency, dB) or as an SVG plot.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TResponse {
    std::vector<float> Curve;  // dB at the engine's points (ResponseCurveFrequency)
    int32_t SampleRate = 0;
    int32_t CutoffLo = 0;
    int32_t CutoffHi = 0;
};

std::string ResponseCsv(const TResponse& AResponse);
std::string ResponseSvg(const TResponse& AResponse);
