# Where the pieces that other programs load are installed: the folders that
# GdkPixbuf, Qt and GIMP look in, under this project's prefix, and the
# search path from there to the project's libraries.

# A folder of another package's, given by that package as an absolute path,
# as a path under this project's install prefix: the system's own folder
# when installing to the system's prefix, the same layout under any other.
function(halo_under_prefix out absolute package_prefix)
  file(RELATIVE_PATH relative "${package_prefix}" "${absolute}")
  if(relative MATCHES "^\\.\\./")
    message(FATAL_ERROR "${absolute} is not under ${package_prefix}")
  endif()
  set(${out} "${relative}" PARENT_SCOPE)
endfunction()

# The install RPATH that finds the shared host library in the library folder
# from a module installed in `folder` (relative to the prefix); none where
# the library folder is the system's, which the linker searches anyway.
function(halo_rpath_to_libdir target folder)
  if(NOT HALO_SYSTEM_LIBDIR)
    file(RELATIVE_PATH to_libdir "${CMAKE_INSTALL_PREFIX}/${folder}" "${CMAKE_INSTALL_FULL_LIBDIR}")
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${to_libdir}")
  endif()
endfunction()
