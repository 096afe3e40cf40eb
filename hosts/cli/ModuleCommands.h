// Everything of `sonvar` that goes through the module: the automation objects behind
// `process`, and `register`, `unregister` and `info`.
#pragma once

#include <string>

#include "hosts/cli/StreamProcessor.h"

struct TModuleOptions {
    bool ByProgId = false;  // activate by ProgID through the registry
    std::string Path;       // empty: Sonvar.so beside the executable
};

// The module's file: AOptions.Path, or Sonvar.so in the executable's folder.
std::string ModulePath(const TModuleOptions& AOptions);

// Makes one ISonvarizerX object per call, through the module's DllGetClassObject or by ProgID.
// The module is loaded at the first call and stays loaded.
TStreamProcessorFactory ModuleProcessorFactory(const TModuleOptions& AOptions);

// DllRegisterServer (ARegister) or DllUnregisterServer of the module.
void RunRegister(const TModuleOptions& AOptions, bool ARegister);

// The module's type library as IDL-like text on standard output, and its registration.
void RunInfo(const TModuleOptions& AOptions);
