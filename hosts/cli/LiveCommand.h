// `sonvar live`: a cleaned live microphone through the user's PipeWire. Writes (or removes) a
// filter-chain drop-in that runs the LADSPA plugin with a profile's settings on one source.
#pragma once

#include <string>

struct TLiveOptions {
    std::string Profile;  // empty: the engine's defaults
    std::string Source;   // node.name of the microphone; empty: PipeWire's default source
    bool List = false;    // list the sources instead
    bool Remove = false;  // take the drop-in out instead
};

// Raises ECliError: Usage for options that exclude each other, Profile for an unreadable
// profile, Input when PipeWire or the source cannot be found, Output when the drop-in cannot
// be written or removed.
void RunLive(const TLiveOptions& AOptions);
