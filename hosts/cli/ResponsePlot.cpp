/*
 * Turns a response curve into text, either as CSV rows or as a complete SVG drawing. The curve
 * holds gains alone, so both forms work out a point's frequency from its index and the sample
 * rate. The SVG is appended to one string in painting order, from background and grid through
 * markers to the curve and frame, with later shapes covering earlier ones. Two local mappings
 * place the data: a logarithmic one for frequency and a linear, clamped one for gain.
 */
#include "hosts/cli/ResponsePlot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "SND/Sonvaral.h"

namespace {

// AFormat must consume exactly one double. Results longer than 63 characters are cut off, not
// overrun.
std::string Fmt(const char* AFormat, double AValue) {
    char text[64];
    std::snprintf(text, sizeof text, AFormat, AValue);
    return text;
}

// Whole thousands lose their decimal: 2000 gives "2k", 1500 gives "1.5k" and 50 stays "50". The
// small tolerance absorbs rounding from the division.
std::string HzLabel(double AHz) {
    if (AHz >= 1000.0) {
        double k = AHz / 1000.0;
        return (std::fabs(k - std::round(k)) < 1e-9 ? Fmt("%.0f", k) : Fmt("%.1f", k)) + "k";
    }
    return Fmt("%.0f", AHz);
}

}  // namespace

// An empty curve still gives the header row. SampleRate must be the rate the curve was computed
// at, or the frequencies are wrong.
std::string ResponseCsv(const TResponse& AResponse) {
    std::string text = "frequency_hz,gain_db\n";
    const int32_t count = int32_t(AResponse.Curve.size());
    for (int32_t i = 0; i < count; ++i)
        text += Fmt("%.3f", ResponseCurveFrequency(i, AResponse.SampleRate)) + "," +
                Fmt("%.3f", AResponse.Curve[size_t(i)]) + "\n";
    return text;
}

std::string ResponseSvg(const TResponse& AResponse) {
    const double width = 900, height = 480;
    const double left = 70, right = 30, top = 50, bottom = 60;
    const double plotW = width - left - right, plotH = height - top - bottom;
    // A logarithmic axis cannot start at 0, so it starts at 30 Hz. The rate must exceed 60 Hz for
    // the axis to have a positive length.
    const double fLo = 30.0, fHi = AResponse.SampleRate / 2.0;
    const int32_t count = int32_t(AResponse.Curve.size());

    double peak = -1e9;
    for (float v : AResponse.Curve) peak = std::max(peak, double(v));
    // The top is the peak rounded up to a multiple of 10, at least 10: a peak of 12.3 dB gives 20
    // and a bottom of -70. An empty curve falls back to 10 and -80.
    const double dbTop = std::max(10.0, std::ceil(peak / 10.0) * 10.0);
    const double dbBottom = dbTop - 90.0;

    // Equal ratios take equal widths. At 48000 Hz the axis spans 30 to 24000, and 300 Hz lands
    // near x = 345.6. The result is not clamped, so markers are checked or clamped before they get
    // here.
    auto x = [&](double f) { return left + plotW * std::log(f / fLo) / std::log(fHi / fLo); };
    // SVG's y grows downwards, so dbTop maps to 50 and dbBottom to 420.
    auto y = [&](double db) { return top + plotH * (dbTop - std::clamp(db, dbBottom, dbTop)) / (dbTop - dbBottom); };

    std::string s;
    s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Fmt("%.0f", width) + "\" height=\"" +
         Fmt("%.0f", height) + "\" viewBox=\"0 0 " + Fmt("%.0f", width) + " " + Fmt("%.0f", height) +
         "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    s += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    s += "<text x=\"" + Fmt("%.0f", left) + "\" y=\"28\" font-size=\"16\">Sonvar response at " +
         std::to_string(AResponse.SampleRate) + " Hz: band-pass " + std::to_string(AResponse.CutoffLo) + " to " +
         std::to_string(AResponse.CutoffHi) + " Hz</text>\n";

    // Grid: every 10 dB, and 1-2-5 steps of frequency.
    s += "<g stroke=\"#dddddd\" stroke-width=\"1\">\n";
    for (double db = dbBottom; db <= dbTop + 1e-9; db += 10.0)
        s += "<line x1=\"" + Fmt("%.1f", left) + "\" y1=\"" + Fmt("%.1f", y(db)) + "\" x2=\"" +
             Fmt("%.1f", left + plotW) + "\" y2=\"" + Fmt("%.1f", y(db)) + "\"/>\n";
    // Collected once because both the grid lines and the labels use them. At 48000 Hz they run 50,
    // 100, 200, 500 and so on up to 20000.
    std::vector<double> ticks;
    for (double decade = 10.0; decade <= fHi; decade *= 10.0)
        for (double m : {1.0, 2.0, 5.0})
            if (decade * m >= fLo && decade * m <= fHi) ticks.push_back(decade * m);
    for (double f : ticks)
        s += "<line x1=\"" + Fmt("%.1f", x(f)) + "\" y1=\"" + Fmt("%.1f", top) + "\" x2=\"" + Fmt("%.1f", x(f)) +
             "\" y2=\"" + Fmt("%.1f", top + plotH) + "\"/>\n";
    s += "</g>\n<g fill=\"#444444\">\n";
    for (double db = dbBottom; db <= dbTop + 1e-9; db += 10.0)
        s += "<text x=\"" + Fmt("%.1f", left - 8) + "\" y=\"" + Fmt("%.1f", y(db) + 4) + "\" text-anchor=\"end\">" +
             Fmt("%.0f", db) + "</text>\n";
    for (double f : ticks)
        s += "<text x=\"" + Fmt("%.1f", x(f)) + "\" y=\"" + Fmt("%.1f", top + plotH + 18) +
             "\" text-anchor=\"middle\">" + HzLabel(f) + "</text>\n";
    s += "<text x=\"" + Fmt("%.1f", left + plotW / 2) + "\" y=\"" + Fmt("%.1f", height - 12) +
         "\" text-anchor=\"middle\">frequency (Hz)</text>\n";
    s += "<text transform=\"translate(18 " + Fmt("%.1f", top + plotH / 2) +
         ") rotate(-90)\" text-anchor=\"middle\">gain (dB)</text>\n";
    s += "</g>\n";

    // Band centres (dotted) and the two cutoffs (dashed).
    s += "<g stroke=\"#3a7d44\" stroke-width=\"1\" stroke-dasharray=\"2 3\" fill=\"#3a7d44\">\n";
    // A centre outside the axis is left out, unlike a cutoff, which is moved to the nearest edge.
    for (double f : SonvarBandCentres) {
        if (f < fLo || f > fHi) continue;
        s += "<line x1=\"" + Fmt("%.1f", x(f)) + "\" y1=\"" + Fmt("%.1f", top) + "\" x2=\"" + Fmt("%.1f", x(f)) +
             "\" y2=\"" + Fmt("%.1f", top + plotH) + "\"/>\n";
        s += "<text x=\"" + Fmt("%.1f", x(f) + 3) + "\" y=\"" + Fmt("%.1f", top + 12) + "\" stroke=\"none\">" +
             HzLabel(f) + "</text>\n";
    }
    s += "</g>\n<g stroke=\"#c0392b\" stroke-width=\"1.5\" stroke-dasharray=\"6 4\" fill=\"#c0392b\">\n";
    const char* names[] = {"CutoffLo", "CutoffHi"};
    const int32_t cutoffs[] = {AResponse.CutoffLo, AResponse.CutoffHi};
    for (int k = 0; k < 2; ++k) {
        // Without the clamp a cutoff of 0 would put log(0) into the coordinates. The line is drawn
        // at the edge, while the label still gives the real value.
        double f = std::clamp(double(cutoffs[k]), fLo, fHi);
        s += "<line x1=\"" + Fmt("%.1f", x(f)) + "\" y1=\"" + Fmt("%.1f", top) + "\" x2=\"" + Fmt("%.1f", x(f)) +
             "\" y2=\"" + Fmt("%.1f", top + plotH) + "\"/>\n";
        // Labels near the right edge go to the left of their line.
        const bool leftOfLine = x(f) > left + plotW - 130;
        // The second label sits 14 units above the first, so the two stay readable when the
        // cutoffs are close together.
        s += "<text x=\"" + Fmt("%.1f", x(f) + (leftOfLine ? -3 : 3)) + "\" y=\"" + Fmt("%.1f", top + plotH - 8 - 14 * k) +
             "\" stroke=\"none\"" + (leftOfLine ? " text-anchor=\"end\"" : "") + ">" + names[k] + " " +
             std::to_string(cutoffs[k]) + " Hz</text>\n";
    }
    s += "</g>\n";

    // The curve, held at the bottom of the plot where it falls below it.
    s += "<polyline fill=\"none\" stroke=\"#1f4e9c\" stroke-width=\"2\" points=\"";
    for (int32_t i = 0; i < count; ++i) {
        double f = ResponseCurveFrequency(i, AResponse.SampleRate);
        s += Fmt("%.1f", x(f)) + "," + Fmt("%.1f", y(AResponse.Curve[size_t(i)])) + (i + 1 < count ? " " : "");
    }
    s += "\"/>\n";
    // Drawn after the curve so that the border stays visible where the curve runs along it.
    s += "<rect x=\"" + Fmt("%.1f", left) + "\" y=\"" + Fmt("%.1f", top) + "\" width=\"" + Fmt("%.1f", plotW) +
         "\" height=\"" + Fmt("%.1f", plotH) + "\" fill=\"none\" stroke=\"#444444\"/>\n";
    s += "</svg>\n";
    return s;
}
