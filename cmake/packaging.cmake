# The release: the licence and the change log in every install component,
# and one Debian package per component that has content in this build
# (`cpack -G DEB` in the build folder, after a build with
# -DCMAKE_INSTALL_PREFIX=/usr). Included last, after every folder's install
# rules, so that it sees every component.

# Each component's package: name, section, the components it depends on,
# and its description (a one-line summary, then the rest). A component's
# folder may set HALO_PACKAGE_<component>_DEBIAN_DEPENDS: the Debian
# packages it needs beyond the libraries that dpkg-shlibdeps finds.
set(HALO_PACKAGE_COMPONENTS tool runtime dev python gdkpixbuf qt5 qt6 mime gimp vips)

set(HALO_PACKAGE_tool_NAME halocut)
set(HALO_PACKAGE_tool_SECTION graphics)
set(HALO_PACKAGE_tool_DEPENDS runtime)
set(HALO_PACKAGE_tool_DESCRIPTION "convert Dr. Halo CUT images to and from PNG
halocut describes, checks and converts Dr. Halo CUT images with their PAL
palette files, to and from PNG and PPM, through the CUT filter module. Its
outputs appear only whole and never replace a file unasked.")

set(HALO_PACKAGE_runtime_NAME libdrhalo)
set(HALO_PACKAGE_runtime_SECTION libs)
set(HALO_PACKAGE_runtime_DEPENDS)
set(HALO_PACKAGE_runtime_DESCRIPTION "Dr. Halo CUT format filter module and its libraries
The filter module libdrhalo.so reads and writes Dr. Halo CUT images and
their PAL palette files for an imaging toolkit's file layer, on the KOVA
kernel library libkova.so, which this package holds too, with the host
library through which other programs use the filter.")

set(HALO_PACKAGE_dev_NAME libdrhalo-dev)
set(HALO_PACKAGE_dev_SECTION libdevel)
set(HALO_PACKAGE_dev_DEPENDS runtime)
set(HALO_PACKAGE_dev_DESCRIPTION "Dr. Halo CUT format filter: development files
The headers of the KOVA kernel and of the host library, the static
libraries, and the pkg-config and CMake packages (find_package(drhalo)),
for programs that use the Dr. Halo CUT filter module.")

set(HALO_PACKAGE_python_NAME python3-halocut)
set(HALO_PACKAGE_python_SECTION python)
set(HALO_PACKAGE_python_DEPENDS runtime)
set(HALO_PACKAGE_python_DESCRIPTION "Dr. Halo CUT images in Python and Pillow
The Python 3 package halocut reads and writes Dr. Halo CUT images with
their PAL palette files through the CUT filter module, and registers the
format with Pillow.")

set(HALO_PACKAGE_gdkpixbuf_NAME gdk-pixbuf-loader-cut)
set(HALO_PACKAGE_gdkpixbuf_SECTION graphics)
set(HALO_PACKAGE_gdkpixbuf_DEPENDS runtime)
set(HALO_PACKAGE_gdkpixbuf_DESCRIPTION "Dr. Halo CUT image loader for GdkPixbuf
A GdkPixbuf loader through which GTK programs open Dr. Halo CUT images by
the CUT filter module, with their PAL palette files where GdkPixbuf gives
the loader the file itself.")

foreach(qt 5 6)
  set(HALO_PACKAGE_qt${qt}_NAME qt${qt}-image-formats-plugin-cut)
  set(HALO_PACKAGE_qt${qt}_SECTION graphics)
  set(HALO_PACKAGE_qt${qt}_DEPENDS runtime)
  set(HALO_PACKAGE_qt${qt}_DESCRIPTION "Dr. Halo CUT image format plugin for Qt ${qt}
A Qt ${qt} image format plugin through which Qt programs read and write Dr.
Halo CUT images, with their PAL palette files, by the CUT filter module.")
endforeach()

set(HALO_PACKAGE_gimp_NAME gimp-plugin-cut)
set(HALO_PACKAGE_gimp_SECTION graphics)
set(HALO_PACKAGE_gimp_DEPENDS runtime)
set(HALO_PACKAGE_gimp_DESCRIPTION "Dr. Halo CUT image plug-in for GIMP
The file-cut plug-in through which GIMP 2.10 opens Dr. Halo CUT images as
indexed images with the colours of their PAL palette files, and exports
indexed, grey and RGB images of up to 256 colours as CUT files with their
PAL files beside them, by the CUT filter module.")

set(HALO_PACKAGE_vips_NAME libvips-module-cut)
set(HALO_PACKAGE_vips_SECTION graphics)
set(HALO_PACKAGE_vips_DEPENDS runtime)
set(HALO_PACKAGE_vips_DESCRIPTION "Dr. Halo CUT image loader and saver for libvips
A libvips module through which the vips tools, and every program built on
libvips, read Dr. Halo CUT images with their PAL palette files (cutload,
streaming row by row) and write them (cutsave), by the CUT filter module.")

set(HALO_PACKAGE_mime_NAME cut-mime-info)
set(HALO_PACKAGE_mime_SECTION graphics)
set(HALO_PACKAGE_mime_DEPENDS)
set(HALO_PACKAGE_mime_DESCRIPTION "MIME type of Dr. Halo CUT images
The shared MIME-info entry for Dr. Halo CUT images (image/x-halo-cut), so
that desktops know them by their name (the format has no magic number).")

get_cmake_property(halo_installed_components COMPONENTS)
set(HALO_PACKAGED_COMPONENTS)
foreach(component IN LISTS halo_installed_components)
  if(NOT component IN_LIST HALO_PACKAGE_COMPONENTS)
    message(WARNING "Install component '${component}' has no package: add it to cmake/packaging.cmake")
  else()
    list(APPEND HALO_PACKAGED_COMPONENTS ${component})
  endif()
endforeach()

# The licence and the change log in every package, where Debian keeps them:
# share/doc/PACKAGE/copyright in Debian's machine-readable form, and the
# change log as Debian's (changelog.gz) beside the project's own.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE halo_license)
string(REGEX REPLACE "^MIT License\n\n" "" halo_license_terms "${halo_license}")
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" halo_copyright_line "${halo_license}")
set(HALO_COPYRIGHT_HOLDER "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^Copyright[^\n]*\n\n" "" halo_license_terms "${halo_license_terms}")
string(REGEX REPLACE "\n+$" "" halo_license_terms "${halo_license_terms}")
string(REGEX REPLACE "\n\n" "\n.\n" halo_license_terms "${halo_license_terms}")
string(REGEX REPLACE "\n" "\n " halo_license_terms "${halo_license_terms}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/packaging/copyright CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}

Files: *
Copyright: ${HALO_COPYRIGHT_HOLDER}
License: Expat

License: Expat
 ${halo_license_terms}
")

# Debian's change log from CHANGELOG.md: an entry for each version that had
# packages, with that version's items.
set(HALO_FIRST_PACKAGED_VERSION 1.1.0)
set(HALO_PACKAGE_MAINTAINER "The halocut developers <halocut@example.org>" CACHE STRING
  "The Maintainer of the Debian packages")
file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md halo_changelog_lines)
set(halo_debian_changelog "")
set(halo_entry_open OFF)
set(HALO_RELEASE_DATE "")
foreach(line IN LISTS halo_changelog_lines)
  if(line MATCHES "^## \\[([0-9.]+)\\] - ([0-9-]+)$")
    set(version ${CMAKE_MATCH_1})
    if(version VERSION_LESS HALO_FIRST_PACKAGED_VERSION)
      break()
    endif()
    execute_process(COMMAND date -u -R -d "${CMAKE_MATCH_2} 00:00:00" OUTPUT_VARIABLE date
      OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    if(version STREQUAL PROJECT_VERSION)
      set(HALO_RELEASE_DATE ${CMAKE_MATCH_2})
    endif()
    if(halo_entry_open)
      string(APPEND halo_debian_changelog "\n -- ${HALO_PACKAGE_MAINTAINER}  ${halo_entry_date}\n\n")
    endif()
    string(APPEND halo_debian_changelog "PACKAGE (${version}) unstable; urgency=medium\n\n")
    set(halo_entry_date ${date})
    set(halo_entry_open ON)
  elseif(halo_entry_open AND line MATCHES "^- (.*)$")
    string(APPEND halo_debian_changelog "  * ${CMAKE_MATCH_1}\n")
  elseif(halo_entry_open AND line MATCHES "^  +(.*)$")
    string(APPEND halo_debian_changelog "    ${CMAKE_MATCH_1}\n")
  endif()
endforeach()
if(halo_entry_open)
  string(APPEND halo_debian_changelog "\n -- ${HALO_PACKAGE_MAINTAINER}  ${halo_entry_date}\n")
endif()
if(NOT HALO_RELEASE_DATE)
  message(WARNING "CHANGELOG.md has no entry for version ${PROJECT_VERSION}")
endif()

string(REPLACE "PACKAGE" "${PROJECT_NAME}" halo_debian_changelog "${halo_debian_changelog}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog CONTENT "${halo_debian_changelog}")
# gzip -n: the same sources give the same bytes.
execute_process(COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/packaging/changelog COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
foreach(component IN LISTS HALO_PACKAGED_COMPONENTS)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
    ${PROJECT_SOURCE_DIR}/CHANGELOG.md
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${HALO_PACKAGE_${component}_NAME} COMPONENT ${component})
endforeach()

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "${HALO_COPYRIGHT_HOLDER}")
set(CPACK_PACKAGE_CONTACT "${HALO_PACKAGE_MAINTAINER}")
# Each package's summary is the first line of its own description; CPack
# would put the project's description above it.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${HALO_PACKAGED_COMPONENTS})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${HALO_PACKAGE_MAINTAINER}")
# Dependencies on Debian's libraries from dpkg-shlibdeps; on the project's
# own libraries, which no installed package provides yet, by the package
# that holds them, at exactly this version.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
foreach(component IN LISTS HALO_PACKAGED_COMPONENTS)
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${HALO_PACKAGE_${component}_NAME})
  set(CPACK_DEBIAN_${upper}_PACKAGE_SECTION ${HALO_PACKAGE_${component}_SECTION})
  set(CPACK_DEBIAN_${upper}_DESCRIPTION "${HALO_PACKAGE_${component}_DESCRIPTION}")
  if(DEFINED HALO_PACKAGE_${component}_DEBIAN_DEPENDS)
    set(CPACK_DEBIAN_${upper}_PACKAGE_DEPENDS "${HALO_PACKAGE_${component}_DEBIAN_DEPENDS}")
  endif()
  set(CPACK_COMPONENT_${upper}_DEPENDS)
  foreach(dependency IN LISTS HALO_PACKAGE_${component}_DEPENDS)
    if(dependency IN_LIST HALO_PACKAGED_COMPONENTS)
      list(APPEND CPACK_COMPONENT_${upper}_DEPENDS ${dependency})
    endif()
  endforeach()
endforeach()
# libkova.so.1 is a public library: a shlibs file for the packages built
# against it, and the ldconfig trigger that refreshes the linker's cache.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/deb/triggers)
# The Python package compiles its modules at install and removes their cache
# before removal, as Debian's Python packages do.
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/cmake/deb/python/postinst ${PROJECT_SOURCE_DIR}/cmake/deb/python/prerm)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb/drop_ldconfig_scripts.cmake)
include(CPack)
