/*
 * DRHALO_HOST_API marks what the host library exports. Hosts that link the
 * static library on Windows define DRHALO_HOST_STATIC (the CMake target
 * drhalo::host_static does so for them).
 */
#ifndef DRHALO_HOST_EXPORT_H
#define DRHALO_HOST_EXPORT_H

#if defined(_WIN32)
#  if defined(DRHALO_HOST_STATIC)
#    define DRHALO_HOST_API
#  elif defined(DRHALO_HOST_BUILDING)
#    define DRHALO_HOST_API __declspec(dllexport)
#  else
#    define DRHALO_HOST_API __declspec(dllimport)
#  endif
#else
#  define DRHALO_HOST_API __attribute__((visibility("default")))
#endif

#endif
