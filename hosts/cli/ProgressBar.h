// The progress bar on standard error: drawn only on a terminal, not before 300 ms, at most
// ten times a second. One thread draws it.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

class TProgressBar {
public:
    explicit TProgressBar(bool AEnabled) : FEnabled(AEnabled && isatty(STDERR_FILENO)) {}
    ~TProgressBar() { Clear(); }
    TProgressBar(const TProgressBar&) = delete;
    TProgressBar& operator=(const TProgressBar&) = delete;

    void Show(double AFraction) {
        if (!FEnabled) return;
        auto now = std::chrono::steady_clock::now();
        // Short files finish before the bar would be worth drawing.
        if (now - FStart < std::chrono::milliseconds(300) || now - FLast < std::chrono::milliseconds(100)) return;
        FLast = now;
        const int width = 40;
        const double fraction = std::clamp(AFraction, 0.0, 1.0);
        const int filled = int(fraction * width);
        std::string bar(size_t(filled), '#');
        bar.append(size_t(width - filled), '.');
        std::fprintf(stderr, "\r[%s] %3d%%", bar.c_str(), int(fraction * 100.0));
        std::fflush(stderr);
        FDrawn = true;
    }
    // Takes the bar off the line, so that a message can be printed in its place.
    void Clear() {
        if (FDrawn) std::fprintf(stderr, "\r\033[K");
        FDrawn = false;
    }

private:
    bool FEnabled;
    bool FDrawn = false;
    std::chrono::steady_clock::time_point FStart = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point FLast{};
};
