// The registry's contents in memory, and their REGEDIT4 text form: the part of the file-backed
// registry (platform/Registry.h) that neither locks nor touches files. Hidden inside
// libsonvar_ole.so; its tests and the fuzz target compile it in.
//
// Time and memory are linear in the text: the image keeps the file's bytes and indexes them
// (32 bytes per key and per value) instead of copying every name and value into a tree, and the
// writer streams the canonical text to a sink without building it first.
//
// Order: keys are kept in the canonical order, the depth-first walk of the tree with siblings in
// case-blind order, which is the order of full paths compared with '\' below every other
// character. A key's parents are always present (the root first of all).
#ifndef SONVAR_PLATFORM_REGISTRYIMAGE_H
#define SONVAR_PLATFORM_REGISTRYIMAGE_H

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ComTypes.h"

namespace sonvar::registry_detail {

// One value: its name as spelled ("" for the default) and its data in the text form that
// follows "=" in the file ("\"text\"", "dword:...", "hex:..." possibly over several lines).
struct TRegValue {
    std::string_view Name;
    std::string_view Raw;
};

struct TRegKey {
    std::string_view Path;  // components joined by '\', as first spelled; "" for the root
    uint32_t Depth = 0;     // number of components
    uint32_t First = 0;     // values: Values[First, First + Count) unless Own >= 0
    uint32_t Count = 0;
    int32_t Own = -1;       // else OwnValues[Own], once a change touched the key
};

// Where the canonical text goes: Append is called with consecutive pieces.
class TTextSink {
public:
    virtual void Append(std::string_view APiece) = 0;

protected:
    ~TTextSink() = default;
};

class TRegImage {
public:
    // Takes the file's bytes and parses them: ERROR_SUCCESS, or ERROR_BADDB for malformed text
    // (the image is then empty). May throw std::bad_alloc.
    LONG Load(std::string AText);

    // Index of the key with this path ("A\B", case-blind; "" is the root), or -1.
    ptrdiff_t Find(std::string_view APath) const;
    // Creates APath and its missing parents; ACreated says whether anything was new.
    void Create(std::string_view APath, bool& ACreated);
    // True when the key at AIndex has a subkey.
    bool HasChildren(size_t AIndex) const;
    // Removes the key at AIndex with its values (it must have no subkeys).
    void Erase(size_t AIndex);
    // A value of the key at AIndex: false when there is none; else its type and bytes.
    bool Query(size_t AIndex, std::string_view AName, DWORD& AType, std::string& AData) const;
    // Sets a value (the first spelling of its name stays); nothing changes when it holds these
    // bytes already.
    void Set(size_t AIndex, std::string_view AName, DWORD AType, std::string_view AData);

    // Whether a change since Load altered the contents.
    bool Dirty() const noexcept { return FDirty; }
    // The canonical text.
    void Write(TTextSink& ASink) const;
    std::string Text() const;

private:
    std::string_view Keep(std::string AText);
    const TRegValue* ValuesOf(const TRegKey& AKey, size_t& ACount) const;
    std::vector<TRegValue>& OwnValuesOf(TRegKey& AKey);
    LONG Normalize();

    std::string FText;                // the file's bytes; names and values point into it
    std::deque<std::string> FStrings; // text made since (decoded names, new paths and values)
    std::vector<TRegKey> FKeys;
    std::vector<TRegValue> FValues;
    std::vector<std::vector<TRegValue>> FOwnValues;
    bool FDirty = false;
};

} // namespace sonvar::registry_detail

#endif
