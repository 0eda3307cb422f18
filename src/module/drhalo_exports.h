/*
 * The four exports of the CUT filter module, by name and ordinal:
 * 1 fltInfo, 2 fltLoad, 3 fltSave, 4 KOVA_Load. Nothing else is exported.
 * The records they take are described in host_records.h.
 */
#ifndef DRHALO_EXPORTS_H
#define DRHALO_EXPORTS_H

#include "host_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#  define DRHALO_EXPORT
#else
#  define DRHALO_EXPORT __attribute__((visibility("default")))
#endif

/* Probes the host's open file (InfoRequest). RESULT_SUCCESS with the FileInfo
 * filled, or RESULT_INVALID_FILE with the FileInfo untouched. The handle stays
 * the host's. Exceptions from the kernel pass to the caller. */
DRHALO_EXPORT ResultCode fltInfo(void* infoRequest);

/* Loads the CUT file named by the LoadRequest: the companion palette into the
 * bitmap, then each row, top row first, through the row callback. Never lets
 * an exception out: any becomes RESULT_INVALID_FILE. */
DRHALO_EXPORT ResultCode fltLoad(void* loadRequest);

/* Saves the bitmap of the SaveRequest as a CUT file and its companion PAL
 * file through the three save callbacks. Exceptions pass to the caller. */
DRHALO_EXPORT ResultCode fltSave(void* saveRequest);

/* Forwards to the kernel's module-load hook with this export's own address in
 * place of the first argument; returns the kernel's result unchanged. */
DRHALO_EXPORT intptr_t KOVA_Load(const void* self, uintptr_t argument2, uintptr_t argument3, uintptr_t argument4);

#ifdef __cplusplus
}
#endif

#endif
