// The state of the module Sonvar.so apart from how the loader enters it: the COM server object,
// the one class factory of SonvarizerX, the answers of the four exports, and registration.
// server/Sonvar.cpp makes one of these when the library is loaded and deletes it at unload; the
// tests also make their own over in-memory type libraries, to reach the initialization failures.
#pragma once

#include <string>

#include "platform/Activation.h"
#include "platform/ComObj.h"

class TSonvarModule {
public:
    // Module load: the COM server object over ATypeLib (may be null; the server takes its own
    // reference), then the factory of AComClass for CLSID_SonvarizerX, multi-instance, apartment
    // threading. A load cannot be refused, so a failure is recorded (InitError), written to
    // standard error, and the module then serves no class. AModule is the module's handle, used
    // by registration to find its file.
    TSonvarModule(HMODULE AModule, ITypeLib* ATypeLib, const TComClass& AComClass);
    TSonvarModule(const TSonvarModule&) = delete;
    TSonvarModule& operator=(const TSonvarModule&) = delete;
    // Module unload: the factory, then the server object.
    ~TSonvarModule();

    // Empty when the module set up its factory; else the reason it did not.
    const std::string& InitError() const noexcept { return FInitError; }
    TComServer* Server() const noexcept { return FServer; }
    TComObjectFactory* Factory() const noexcept { return FFactory; }

    // DllGetClassObject: the factory's interface, E_NOINTERFACE, or CLASS_E_CLASSNOTAVAILABLE
    // (with the initialization failure as error information when there is one). *AObj is null on
    // every failure; E_INVALIDARG for null identifiers, E_POINTER for a null AObj.
    HRESULT GetClassObject(const CLSID* AClassID, const IID* AIID, void** AObj);
    // DllCanUnloadNow: S_OK when no object, server lock or factory reference is left.
    HRESULT CanUnloadNow() const noexcept;
    // DllRegisterServer: the type library, then the class's eight keys, as one registry
    // transaction: E_FAIL at the first step that fails (the reason, naming the registry file, as
    // error information), and then nothing of it is written.
    HRESULT RegisterServer();
    // DllUnregisterServer: the type library (result not examined), then the class's keys, children
    // first, a missing key or one with others' subkeys left as it is; one transaction as well.
    // E_FAIL, with the reason as error information, when the library's attributes cannot be read
    // or the registry itself cannot be changed (malformed, unwritable).
    HRESULT UnregisterServer();

private:
    HMODULE FModule;
    TComServer* FServer = nullptr;
    TComObjectFactory* FFactory = nullptr;
    std::string FInitError;
};
