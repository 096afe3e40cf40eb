/* Dumps profile files as the system's profile-string service reads them, in the form of the
 * golden dumps of tests/data/ini: one "[section]" line per section, one "key=value" line per key
 * (each value fetched with GetPrivateProfileStringA and a 2048-byte buffer, as TIniFile fetches
 * it), control bytes, bytes above 126 and the backslash written as \xNN. Sections and keys are
 * those the service enumerates, in its order, each name once (the first spelling).
 *
 * usage: ProfileDump.exe FILE  (writes the dump to standard output) */
#include <windows.h>
#include <stdio.h>
#include <string.h>

static void Escaped(const char* s) {
    for (const unsigned char* p = (const unsigned char*)s; *p; ++p) {
        if (*p < 0x20 || *p > 0x7E || *p == '\\') printf("\\x%02X", *p);
        else putchar(*p);
    }
}

/* Whether name appears, without regard to case, among the zero-separated names before end. */
static int SeenBefore(const char* list, const char* end) {
    for (const char* p = list; p < end; p += strlen(p) + 1)
        if (lstrcmpiA(p, end) == 0) return 1;
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 2) { fprintf(stderr, "usage: %s FILE\n", argv[0]); return 2; }
    static char sections[1 << 16], keys[1 << 16], value[2048];
    char path[MAX_PATH];
    if (!GetFullPathNameA(argv[1], MAX_PATH, path, NULL)) return 1;
    GetPrivateProfileSectionNamesA(sections, sizeof sections, path);
    for (const char* s = sections; *s; s += strlen(s) + 1) {
        if (SeenBefore(sections, s)) continue;
        putchar('[');
        Escaped(s);
        printf("]\n");
        GetPrivateProfileStringA(s, NULL, "", keys, sizeof keys, path);
        for (const char* k = keys; *k; k += strlen(k) + 1) {
            if (SeenBefore(keys, k)) continue;
            GetPrivateProfileStringA(s, k, "", value, sizeof value, path);
            Escaped(k);
            putchar('=');
            Escaped(value);
            putchar('\n');
        }
    }
    return 0;
}
