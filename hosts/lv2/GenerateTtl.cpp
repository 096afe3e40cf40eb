// Writes the LV2 bundle's description from the shared control table:
//   sonvar_lv2_ttl BUNDLE_DIR BINARY_NAME  ->  BUNDLE_DIR/manifest.ttl, BUNDLE_DIR/sonvar.ttl
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "hosts/lv2/Lv2Ports.h"
#include "hosts/plugin/PluginControls.h"

using namespace sonvarplugin;
using namespace sonvarlv2;

namespace {

// Turtle decimals: enough digits to give the float back, always with a point.
std::string Number(float AValue) {
    // Nine significant digits identify a float exactly, so 0.1f is written as 0.100000001 and
    // parses back to the same value.
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", double(AValue));
    std::string s = text;
    // -40 prints as "-40" and becomes "-40.0". Text with an exponent is left alone, since ".0"
    // after the exponent would not be a valid Turtle number.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

// Both files start with this block because Turtle prefixes hold just within the document that
// declares them.
const char* const Prefixes =
    "@prefix doap:   <http://usefulinc.com/ns/doap#> .\n"
    "@prefix foaf:   <http://xmlns.com/foaf/0.1/> .\n"
    "@prefix lv2:    <http://lv2plug.in/ns/lv2core#> .\n"
    "@prefix pprops: <http://lv2plug.in/ns/ext/port-props#> .\n"
    "@prefix rdf:    <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
    "@prefix rdfs:   <http://www.w3.org/2000/01/rdf-schema#> .\n"
    "@prefix units:  <http://lv2plug.in/ns/extensions/units#> .\n"
    "@prefix work:   <http://lv2plug.in/ns/ext/worker#> .\n\n";

// The host reads this small file first and follows seeAlso to the full description. Both file
// names are relative, so they resolve inside the bundle. ABinary goes in unescaped and must
// already be valid inside angle brackets.
std::string Manifest(const std::string& ABinary) {
    std::ostringstream t;
    t << Prefixes << "<" << PluginUri << ">\n    a lv2:Plugin ;\n    lv2:binary <" << ABinary
      << "> ;\n    rdfs:seeAlso <sonvar.ttl> .\n";
    return t.str();
}

// An on/off switch. One that is off by default is lv2:toggled. One that is on by default is an
// integer 0/1 with named values instead: GStreamer's lv2 element gives every toggled port the
// default false whatever the description says, which would leave its filter path off and the
// plugin bypassed; for an enumeration it takes the description's default.
std::string Switch(int ADefault) {
    // The text ends in a semicolon with the port's bracket still open; the caller closes it.
    std::ostringstream t;
    if (ADefault == 0)
        t << "        lv2:portProperty lv2:toggled ;\n";
    else
        t << "        lv2:portProperty lv2:integer , lv2:enumeration ;\n"
          << "        lv2:scalePoint [ rdfs:label \"off\" ; rdf:value 0 ] , [ rdfs:label \"on\" ; rdf:value 1 ] ;\n";
    t << "        lv2:default " << ADefault << " ;\n        lv2:minimum 0 ;\n        lv2:maximum 1 ;\n";
    return t.str();
}

// Returns one bracketed port without a separator, which Plugin adds. With AEnabled set, AInfo is
// not read.
std::string ControlPort(uint32_t AIndex, const TControlInfo& AInfo, bool AEnabled) {
    std::ostringstream t;
    t << "    [\n        a lv2:InputPort , lv2:ControlPort ;\n        lv2:index " << AIndex << " ;\n";
    // Tested before the table row is used: Bypass is a toggle with default 0, while this port
    // carries its negation, so its default is 1.
    if (AEnabled) {
        // Bypass, as the host's standard switch: 1 processes, 0 passes the input delayed by
        // the same latency.
        t << "        lv2:symbol \"" << EnabledSymbol << "\" ;\n        lv2:name \"Enabled\" ;\n"
          << "        lv2:designation lv2:enabled ;\n" << Switch(1) << "    ]";
        return t.str();
    }
    t << "        lv2:symbol \"" << AInfo.Symbol << "\" ;\n        lv2:name \"" << AInfo.Name << "\" ;\n";
    if (AInfo.Toggled) {
        t << Switch(AInfo.Default > 0.5f ? 1 : 0) << "    ]";
        return t.str();
    }
    // Written without a point, so that Turtle reads integers. The int casts lose nothing as long
    // as the integer rows of the table hold whole numbers, such as 10, 9000 and 300.
    if (AInfo.Integer) {
        t << "        lv2:portProperty lv2:integer" << (AInfo.Logarithmic ? " , pprops:logarithmic" : "") << " ;\n"
          << "        lv2:default " << int(AInfo.Default) << " ;\n        lv2:minimum " << int(AInfo.Min)
          << " ;\n        lv2:maximum " << int(AInfo.Max) << " ;\n";
    } else {
        // A logarithmic range needs a minimum above zero; Compression starts at 0.1.
        if (AInfo.Logarithmic) t << "        lv2:portProperty pprops:logarithmic ;\n";
        t << "        lv2:default " << Number(AInfo.Default) << " ;\n        lv2:minimum " << Number(AInfo.Min)
          << " ;\n        lv2:maximum " << Number(AInfo.Max) << " ;\n";
    }
    if (AInfo.Unit == TUnit::Hz) t << "        units:unit units:hz ;\n";
    if (AInfo.Unit == TUnit::Db) t << "        units:unit units:db ;\n";
    t << "    ]";
    return t.str();
}

std::string Plugin() {
    std::ostringstream t;
    t << Prefixes << "<" << PluginUri << ">\n"
      << "    a lv2:Plugin , lv2:FilterPlugin , doap:Project ;\n"
      << "    doap:name \"Sonvar voice cleaner\" ;\n"
      << "    rdfs:comment \"Band-pass, 7-band equalizer and dynamics for speech, by FFT overlap-add.\" ;\n"
      << "    doap:maintainer [ foaf:name \"Sonvar developers\" ] ;\n"
      << "    lv2:minorVersion 0 ;\n    lv2:microVersion 1 ;\n"
      << "    lv2:optionalFeature lv2:hardRTCapable , work:schedule ;\n"
      << "    lv2:extensionData work:interface ;\n"
      << "    lv2:port\n"
      << "    [\n        a lv2:InputPort , lv2:AudioPort ;\n        lv2:index " << PortInput
      << " ;\n        lv2:symbol \"Input\" ;\n        lv2:name \"Input\" ;\n    ] , [\n"
      << "        a lv2:OutputPort , lv2:AudioPort ;\n        lv2:index " << PortOutput
      << " ;\n        lv2:symbol \"Output\" ;\n        lv2:name \"Output\" ;\n    ] ,\n";
    // The index must match the plugin's own port array: control c sits at 2 + c, so Bypass, the
    // 15th control, is port 16. The comma can follow each control because the latency port comes
    // after the last one.
    for (int c = 0; c < ControlCount; ++c)
        t << ControlPort(FirstControl + uint32_t(c), ControlTable[c], c == CtlBypass) << " ,\n";
    t << "    [\n        a lv2:OutputPort , lv2:ControlPort ;\n        lv2:index " << PortLatency << " ;\n"
      << "        lv2:symbol \"latency\" ;\n        lv2:name \"Latency\" ;\n"
      << "        lv2:designation lv2:latency ;\n        lv2:portProperty lv2:reportsLatency , lv2:integer ;\n"
      << "        lv2:minimum 0 ;\n        lv2:maximum 1048576 ;\n        units:unit units:frame ;\n    ] .\n";
    return t.str();
}

bool Write(const std::string& APath, const std::string& AText) {
    std::ofstream out(APath, std::ios::binary | std::ios::trunc);
    out << AText;
    // Closing flushes the buffer, so a full disk shows up in the stream state tested next. A
    // failed open is caught by the same test.
    out.close();
    if (!out) std::fprintf(stderr, "sonvar_lv2_ttl: cannot write %s\n", APath.c_str());
    return bool(out);
}

}  // namespace

// Exits with 2 for wrong usage, 1 when a file cannot be written and 0 when both are. The bundle
// directory must exist already, as opening a file does not create it.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: sonvar_lv2_ttl BUNDLE_DIR BINARY_NAME\n");
        return 2;
    }
    const std::string dir = argv[1];
    // The manifest goes first; if it fails, sonvar.ttl is not attempted. If the second write
    // fails, the new manifest stays in place.
    return Write(dir + "/manifest.ttl", Manifest(argv[2])) && Write(dir + "/sonvar.ttl", Plugin()) ? 0 : 1;
}
