#!/usr/bin/env bash
# The Wine suites of Sonvar.dll, one case per call (CTest runs each):
#   wine-suite.sh CASE WIN32_BUILD HOST_BUILD SOURCE
# Every Wine command runs headless in the build's private prefix, with a timeout, so no dialog
# or hung process can hold a run.
set -euo pipefail
case_name=$1 build=$(cd "$2" && pwd) host=$(cd "$3" && pwd) src=$(cd "$4" && pwd)
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win32
unset DISPLAY WAYLAND_DISPLAY
for tool in wine wineserver; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: scripts/install-deps.sh installs it" >&2; exit 1; }
done
w() { timeout --kill-after=10 120 wine "$@"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
# The module is registered from a folder whose path has a space, as Windows users keep it.
moddir="$build/wine dir/Sonvar module"
winpath() { w winepath -w "$1" 2>/dev/null | tr -d '\r'; }
clsid='{D0A84CD5-74FE-4287-BDD1-32F4CE3F8E05}' libid='{8683D9BC-5220-44F1-A458-CBE2E4827EC2}'
iid='{392DA2A7-A9BD-42C9-9531-806ACF1D1B6E}'
query() { w reg query "$@" 2>/dev/null | tr -d '\r'; }
register() { mkdir -p "$moddir" && cp "$build/Sonvar.dll" "$moddir/" && (cd "$moddir" && w regsvr32 /s Sonvar.dll); }

case "$case_name" in
prefix)
  # One prefix per build, made once and reused by every case of every run.
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    rm -rf "$WINEPREFIX"
    timeout --kill-after=10 300 wineboot -i
    timeout 60 wineserver -w
  fi
  ;;
stop)
  timeout 60 wineserver -k || true
  ;;
regsvr32)
  for round in 1 2; do
    register || fail "regsvr32, round $round"
    out=$(query "HKCR\\CLSID\\$clsid" /s)
    inproc=$(query "HKCR\\CLSID\\$clsid\\InprocServer32" /ve | sed -n 's/.*REG_SZ *//p')
    short=$(cd "$moddir" && w cmd /c 'for %I in (Sonvar.dll) do @echo %~sfI' | tr -d '\r')
    [ -n "$short" ] && [ "$inproc" = "$short" ] || fail "InprocServer32 is '$inproc', the short path is '$short'"
    case "$inproc" in *" "*) fail "InprocServer32 has a space: $inproc";; esac
    for want in "SonvarizerX Object" "ThreadingModel    REG_SZ    Apartment" "Sonvar.SonvarizerX" "$libid" "    1.0"; do
      grep -qF -- "$want" <<<"$out" || fail "CLSID\\$clsid lacks '$want': $out"
    done
    [ "$(grep -c '^HKEY_CLASSES_ROOT' <<<"$out")" = 5 ] || fail "the class has other keys than its five: $out"
    query "HKCR\\Sonvar.SonvarizerX" /ve | grep -qF "SonvarizerX Object" || fail "ProgID key"
    query "HKCR\\Sonvar.SonvarizerX\\Clsid" /ve | grep -qF "$clsid" || fail "ProgID's Clsid"
    tl=$(query "HKCR\\TypeLib\\$libid" /s)
    grep -qF "Sonvar Library" <<<"$tl" || fail "the type library's version key: $tl"
    grep -qF "Sonvar.dll" <<<"$tl" || fail "the type library's win32 path: $tl"
    query "HKCR\\Interface\\$iid\\TypeLib" /ve | grep -qF "$libid" || fail "the interface's type library"
  done
  for round in 1 2; do
    (cd "$moddir" && w regsvr32 /s /u Sonvar.dll) || fail "regsvr32 /u, round $round"
    for key in "HKCR\\CLSID\\$clsid" "HKCR\\Sonvar.SonvarizerX" "HKCR\\TypeLib\\$libid" "HKCR\\Interface\\$iid"; do
      if query "$key" >/dev/null; then fail "$key is left after unregistration"; fi
    done
  done
  ;;
vbscript)
  register || fail "regsvr32"
  cp "$src/examples/telephone.ini" "$build/wine dir/telephone.ini"
  out=$(w cscript //nologo "$(winpath "$src/tests/win32/Profile.vbs")" "$(winpath "$build/wine dir/telephone.ini")" | tr -d '\r')
  echo "$out"
  want=$'defaults 12000 128\nset 16000 256\nafter LoadProfile and Reset 16000 256\nerror 8000FFFF | Sonvar.SonvarizerX | SamplesPerSec is 0; it must be at least 1'
  [ "$out" = "$want" ] || fail "the script printed something else; wanted:"$'\n'"$want"
  ;;
client)
  register || fail "regsvr32"
  # The filter path alone (telephone) and with the dynamics stage (podcast).
  for profile in telephone podcast; do
    cp "$src/examples/$profile.ini" "$build/wine dir/$profile.ini"
    rm -f "$build/client.f32" "$build/linux.f32"
    w "$build/tests/win32/ComClient.exe" "$(winpath "$build/wine dir/$profile.ini")" "$(winpath "$build/client.f32")" ||
      fail "the client's checks with $profile.ini"
    "$host/tests/win32/sonvar_reference_blocks" "$host/Sonvar.so" "$src/examples/$profile.ini" "$build/linux.f32" ||
      fail "the Linux reference with $profile.ini"
    cmp "$build/client.f32" "$build/linux.f32" || fail "Process under Windows differs from Linux with $profile.ini"
    echo "Process with $profile.ini: $(stat -c %s "$build/client.f32") bytes, identical to the Linux build's"
  done
  # The README's C++ host.
  line=$(w "$build/tests/win32/WindowsHost.exe" "$(winpath "$build/wine dir/telephone.ini")" | tr -d '\r')
  echo "$line"
  grep -Eq '^1 kHz tone after the filter: -?[0-9]+\.[0-9] dBFS$' <<<"$line" || fail "the C++ host printed: $line"
  ;;
pe)
  # A PE32 DLL for i386 with the four exports by name and ordinal, and nothing to load beside it
  # but Windows's own DLLs.
  dump=$(i686-w64-mingw32-objdump -p "$build/Sonvar.dll")
  grep -q "file format pei-i386" <<<"$dump" || fail "not a PE32 image for i386"
  grep -q "^Magic[[:space:]]*010b[[:space:]]*(PE32)" <<<"$dump" || fail "not PE32"
  grep -Eq "^[[:space:]]+DLL$" <<<"$dump" || fail "not a DLL"
  grep -q "Ordinal Base.*1" <<<"$dump" || fail "ordinal base"
  exports=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" | grep -o '\[ *[0-9]*\] [A-Za-z]*' | tr -d '[]' | sort -k2)
  want=$'3 DllCanUnloadNow\n4 DllGetClassObject\n2 DllRegisterServer\n1 DllUnregisterServer'
  got=$(awk '{print $1 + 1, $2}' <<<"$exports")
  [ "$got" = "$want" ] || fail "exports and ordinals: $got"
  echo "exports: $(tr '\n' ' ' <<<"$got")"
  dlls=$(grep "DLL Name:" <<<"$dump" | awk '{print toupper($3)}' | sort | tr '\n' ' ')
  [ "$dlls" = "ADVAPI32.DLL KERNEL32.DLL MSVCRT.DLL OLE32.DLL OLEAUT32.DLL USER32.DLL " ] || fail "imports $dlls"
  ;;
typelib)
  # Our library (the build's file and the module's resource) and widl's, through Wine's oleaut32.
  # Names are also looked up through ITypeLib::IsName and FindName with the system's hash.
  dumper="$build/tests/win32/TypeLibDump.exe"
  names=(Sonvar ISonvarizerX SonvarizerX SamplesPerSecond SamplesPerBlock LoadProfile Reset Process Value AData
         AFileName samplesperblock Nothing)
  w "$dumper" "$(winpath "$host/Sonvar.tlb")" "${names[@]}" | tr -d '\r' >"$build/ours.dump"
  w "$dumper" "$(winpath "$build/Sonvar.dll")" "${names[@]}" | tr -d '\r' >"$build/module.dump"
  w "$dumper" "$(winpath "$build/tests/win32/widl/Sonvar.tlb")" "${names[@]}" | tr -d '\r' >"$build/widl.dump"
  grep -q "^lookup Process: IsName=0x0 found=1" "$build/ours.dump" || fail "a member's name is not found by its hash"
  for f in widl ours module; do
    grep -q "^type\[0\]: typekind=4 cFuncs=14 cVars=0 cImplTypes=1 cbSizeVft=28 " "$build/$f.dump" ||
      fail "$f: the dual interface's dispatch view does not list its 14 functions"
    grep -q "^type\[0\].dualview: typekind=3 cFuncs=7 cVars=0 cImplTypes=1 cbSizeVft=56 " "$build/$f.dump" ||
      fail "$f: the interface view is not the 14-slot table"
  done
  diff -u "$build/widl.dump" "$build/ours.dump" || fail "our Sonvar.tlb reads otherwise than widl's"
  diff -u "$build/widl.dump" "$build/module.dump" || fail "the module's library reads otherwise than widl's"
  python3 "$src/tests/win32/msft-fields.py" "$host/Sonvar.tlb" "$build/tests/win32/widl/Sonvar.tlb" \
    --expect "$src/tests/win32/typelib-differences.txt" || fail "stored fields differ beyond the listed ones"
  ;;
profiles)
  # Every fixture through the system's profile-string service; where it differs from our Linux
  # service, profile-differences.txt says so and profiles/<fixture>.dump holds the Windows answer.
  listed=$(grep -E '^[a-z0-9_]+ ' "$src/tests/win32/profile-differences.txt" | awk '{print $1}' | sort -u)
  mkdir -p "$build/profiles"
  for ini in "$src"/tests/data/ini/*.ini; do
    name=$(basename "$ini" .ini)
    w "$build/tests/win32/ProfileDump.exe" "$(winpath "$ini")" | tr -d '\r' >"$build/profiles/$name.dump"
    want="$src/tests/data/ini/$name.dump"
    grep -qx "$name" <<<"$listed" && want="$src/tests/win32/profiles/$name.dump"
    diff -u "$want" "$build/profiles/$name.dump" || fail "$name.ini reads otherwise on Windows than $want says"
  done
  for name in $listed; do
    [ -f "$src/tests/data/ini/$name.ini" ] || fail "profile-differences.txt lists $name, which is no fixture"
    if diff -q "$src/tests/data/ini/$name.dump" "$build/profiles/$name.dump" >/dev/null; then
      fail "$name reads the same on both systems now: take it out of profile-differences.txt"
    fi
  done
  ;;
*)
  fail "unknown case $case_name"
  ;;
esac
