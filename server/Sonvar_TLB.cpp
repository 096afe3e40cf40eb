/*
 * Builds the in-memory description of the Sonvar type library once and hands out a reference to
 * it. Small helpers produce the function and parameter records, and the builder assembles them
 * into a dual interface and a coclass. The entries refer to one another by position, so the order
 * in which imports and types are appended matters. Slots and DISPIDs repeat by hand what
 * ISonvarizerX declares, so the two must change together.
 */
#include "server/Sonvar_TLB.h"

namespace {

// A property's get and put are two records with the same name and AMemId, told apart by AKind and
// ASlot.
FuncInfoDesc Member(const char* AName, MEMBERID AMemId, INVOKEKIND AKind, int16_t ASlot,
                    std::vector<ParamInfoDesc> AParams) {
    FuncInfoDesc f;
    f.Name = AName;
    f.MemId = AMemId;
    f.InvKind = AKind;
    f.FuncKind = FUNC_PUREVIRTUAL;
    f.CallConv = CC_STDCALL;
    f.VtblSlot = ASlot;
    f.Return = ElemTypeDesc::Base(VT_HRESULT);
    f.Params = std::move(AParams);
    return f;
}

// A property get names its value "Value"; a put stores no name for it.
ParamInfoDesc GetValue(VARTYPE AVt) {
    // The function itself returns an HRESULT, so the value travels through a pointer; FRETVAL
    // marks it as the result a script sees.
    return ParamInfoDesc{"Value", ElemTypeDesc::Ptr(ElemTypeDesc::Base(AVt)), PARAMFLAG_FOUT | PARAMFLAG_FRETVAL};
}
ParamInfoDesc PutValue(VARTYPE AVt) { return ParamInfoDesc{"", ElemTypeDesc::Base(AVt), PARAMFLAG_FIN}; }

TypeLibDesc MakeSonvarTypeLibDesc() {
    TypeLibDesc lib;
    lib.Name = "Sonvar";
    lib.HelpString = "Sonvar Library";
    lib.HelpContext = 0;
    lib.Guid = LIBID_Sonvar;
    lib.MajorVer = Sonvar_MajorVersion;
    lib.MinorVer = Sonvar_MinorVersion;
    lib.Lcid = 0;
    lib.SysKind = SYS_WIN32;
    lib.LibFlags = 0;
    lib.Imports.push_back(ImportLibDesc{"stdole2.tlb", LIBID_stdole, STDOLE2_MAJORVERNUM, STDOLE2_MINORVERNUM,
                                        STDOLE2_LCID});

    TypeInfoDesc intf;
    intf.Kind = TKIND_INTERFACE;
    intf.Name = "ISonvarizerX";
    intf.Guid = IID_ISonvarizerX;
    intf.HelpString = "Dispatch interface for SonvarizerX Object";
    intf.HelpContext = 0;
    intf.MajorVer = 1;
    intf.MinorVer = 0;
    intf.TypeFlags = TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE;
    intf.ImplTypes.push_back(ImplTypeDesc{TypeRefDesc::Imported(0, IID_IDispatch), 0});
    // Slots start at 7 because IUnknown takes three and IDispatch four. SamplesPerSecond, for
    // example, is DISPID 1 with its get in slot 7 and its put in slot 8.
    intf.Funcs = {
        Member("SamplesPerSecond", 1, INVOKE_PROPERTYGET, 7, {GetValue(VT_I4)}),
        Member("SamplesPerSecond", 1, INVOKE_PROPERTYPUT, 8, {PutValue(VT_I4)}),
        Member("SamplesPerBlock", 2, INVOKE_PROPERTYGET, 9, {GetValue(VT_I4)}),
        Member("SamplesPerBlock", 2, INVOKE_PROPERTYPUT, 10, {PutValue(VT_I4)}),
        Member("LoadProfile", 3, INVOKE_FUNC, 11,
               {ParamInfoDesc{"AFileName", ElemTypeDesc::Base(VT_BSTR), PARAMFLAG_FIN}}),
        Member("Reset", 4, INVOKE_FUNC, 12, {}),
        Member("Process", 5, INVOKE_FUNC, 13,
               {ParamInfoDesc{"AData", ElemTypeDesc::Ptr(ElemTypeDesc::Base(VT_R4)), PARAMFLAG_FIN}}),
    };
    lib.Types.push_back(std::move(intf));

    TypeInfoDesc coclass;
    coclass.Kind = TKIND_COCLASS;
    coclass.Name = "SonvarizerX";
    coclass.Guid = CLSID_SonvarizerX;
    coclass.HelpString = "SonvarizerX Object";
    coclass.HelpContext = 0;
    coclass.MajorVer = 1;
    coclass.MinorVer = 0;
    coclass.TypeFlags = TYPEFLAG_FCANCREATE;
    // Local(0) means the first entry of lib.Types, so the interface has to be appended before any
    // other type.
    coclass.ImplTypes.push_back(ImplTypeDesc{TypeRefDesc::Local(0), IMPLTYPEFLAG_FDEFAULT});
    lib.Types.push_back(std::move(coclass));
    return lib;
}

}  // namespace

const TTypeLibDesc& SonvarTypeLibDesc() {
    // Built on first use, so a module constructor may ask for it before other globals exist.
    static const TypeLibDesc desc = MakeSonvarTypeLibDesc();
    return desc;
}
