// The engine's response curve as CSV (frequency, dB) or as an SVG plot.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TResponse {
    std::vector<float> Curve;  // dB at the engine's 512 log-spaced points
    int32_t SampleRate = 0;
    int32_t CutoffLo = 0;
    int32_t CutoffHi = 0;
};

// Frequency of curve point AIndex of ACount: log-spaced from 30 Hz toward half the rate,
// the last point just below it.
double CurveFrequency(int32_t AIndex, int32_t ACount, int32_t ASampleRate);

std::string ResponseCsv(const TResponse& AResponse);
std::string ResponseSvg(const TResponse& AResponse);
