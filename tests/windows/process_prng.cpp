// bcryptprimitives.dll for Wine 8.0, which has none: its one function that
// mypy's compiled parser imports, ProcessPrng, drawn from bcrypt's system
// generator. Only run_suite.sh uses it, inside its throw-away Wine prefix;
// Windows itself ships the real library.
#include <windows.h>
// bcrypt.h needs windows.h first.
#include <bcrypt.h>

#include <algorithm>
#include <climits>

extern "C" __declspec(dllexport) BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T size) {
    while (size > 0) {
        const ULONG chunk = static_cast<ULONG>(std::min<SIZE_T>(size, ULONG_MAX));
        if (!BCRYPT_SUCCESS(
                BCryptGenRandom(nullptr, data, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            return FALSE;
        }
        data += chunk;
        size -= chunk;
    }
    return TRUE;
}
